/*
 * Runs a program through coroutines so the caller's event loop keeps running, and gathers only
 * standard output.
 */
#include "platform/process_runner.h"

#include <QProcess>
#include <qcoro/qcoroprocess.h>

QCoro::Task<ProcessResult> QProcessRunner::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    ProcessResult result;
    process.start(program, arguments, QIODevice::ReadOnly);
    const bool started = co_await qCoro(process).waitForStarted(std::chrono::milliseconds(timeoutMs));
    if (!started)
        co_return result;
    result.started = true;
    // The timeout applies separately to starting and to finishing, so one call can take about
    // twice timeoutMs. On timeout the process is killed and waited on for up to one more second.
    if (!co_await qCoro(process).waitForFinished(std::chrono::milliseconds(timeoutMs))) {
        process.kill();
        process.waitForFinished(1000);
        co_return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    co_return result;
}
