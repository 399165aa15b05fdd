#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <qcoro/qcorotask.h>

class WebServerService;

// Runs the core without a window: prints what a person at the terminal needs (the address,
// its QR code, pairing codes) on standard output and takes one command per line on
// standard input. Everything else goes to the log on standard error.
class HeadlessRunner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HeadlessRunner)

public:
    explicit HeadlessRunner(WebServerService &server, QObject *parent = nullptr);
    ~HeadlessRunner() override;

    // Stops the server and ends the event loop; used by "quit", SIGINT and SIGTERM.
    QCoro::Task<> shutdown();

private:
    void onStdinReadable();
    void handleCommand(const QString &line);
    void onSignal();

    WebServerService &m_server;
    std::unique_ptr<QSocketNotifier> m_stdinNotifier;
    std::unique_ptr<QSocketNotifier> m_signalNotifier;
    QByteArray m_pending;
    bool m_shuttingDown = false;
};
