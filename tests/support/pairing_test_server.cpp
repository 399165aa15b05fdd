/*
 * Builds the server graph declared in the header, starts it synchronously on construction and
 * stops and disposes it on destruction.
 */
#include "pairing_test_server.h"

#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

PairingTestServer::PairingTestServer()
{
    dialog.setPresenter(&presenter);
    server = std::make_unique<WebServerService>(
        WebServerService::Environment{env.settings, env.network, env.tempDir(), &devices, &verification, &discovery,
                                      &trusted, &pairingCrypto, &timers},
        false);
    // Runs the event loop until initialization finishes; a reported error ends the whole test
    // process.
    const std::optional<QString> error = QCoro::waitFor(server->initialize());
    if (error)
        qFatal("test server did not start: %s", qPrintable(*error));
}

PairingTestServer::~PairingTestServer()
{
    // The server is stopped before it is disposed and released.
    QCoro::waitFor(server->stop());
    server->dispose();
    server.reset();
}

void PairingTestServer::settle(int ms)
{
    // A local loop that quits after ms milliseconds, letting queued events run meanwhile.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
