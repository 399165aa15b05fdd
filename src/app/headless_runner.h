#pragma once

#include "services/verification_presenter.h"

#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <qcoro/qcorotask.h>

class TransferPrinter;
class VerificationDialogService;
class WebServerService;

// Runs the core without a window: prints what a person at the terminal needs (the address,
// its QR code, pairing codes) on standard output and takes one command per line on
// standard input. Everything else goes to the log on standard error. It is also the pairing
// dialog of a desktop without a window: the code and the waiting devices go to the terminal,
// and "reject" is its button. Transfers are printed with their progress and outcome.
class HeadlessRunner final : public QObject, public VerificationPresenter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HeadlessRunner)

public:
    HeadlessRunner(WebServerService &server, VerificationDialogService &dialog, QObject *parent = nullptr);
    ~HeadlessRunner() override;

    // Stops the server and ends the event loop; used by "quit", SIGINT and SIGTERM.
    QCoro::Task<> shutdown();

    void showVerificationDialog(const QString &code, int pendingCount,
                                const QList<VerificationRequest> &devices) override;
    void updatePendingConnectionsCount(int count) override;
    void updatePendingDevices(const QList<VerificationRequest> &devices) override;
    void closeVerificationDialog() override;

private:
    void printWaitingDevices(const QList<VerificationRequest> &devices);
    void printDevices();
    void sendText(const QString &deviceId, const QString &text);
    // A link for browsers, chunks over the socket for other devices.
    QCoro::Task<> sendFile(QString deviceId, QString path);
    void onStdinReadable();
    void handleCommand(const QString &line);
    void onSignal();

    WebServerService &m_server;
    VerificationDialogService &m_dialog;
    std::unique_ptr<QSocketNotifier> m_stdinNotifier;
    std::unique_ptr<QSocketNotifier> m_signalNotifier;
    std::unique_ptr<TransferPrinter> m_transfers;
    QByteArray m_pending;
    bool m_shuttingDown = false;
    qint64 m_lastTextId = 0;
};
