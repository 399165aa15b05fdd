#pragma once

#include <QByteArray>
#include <QStringList>
#include <qcoro/qcorotask.h>

struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    QByteArray output;
};

// Runs an external program and collects its exit code and standard output.
class ProcessRunner
{
public:
    virtual ~ProcessRunner() = default;
    virtual QCoro::Task<ProcessResult> run(const QString &program, const QStringList &arguments, int timeoutMs) = 0;
};

class QProcessRunner final : public ProcessRunner
{
public:
    QCoro::Task<ProcessResult> run(const QString &program, const QStringList &arguments, int timeoutMs) override;
};
