#pragma once

#include "fake_timer_source.h"
#include "server_test_environment.h"
#include "services/crypto_service.h"
#include "services/crypto_service_pairing.h"
#include "services/discovery_service.h"
#include "services/trusted_device_service.h"
#include "services/verification_dialog_service.h"
#include "services/verification_presenter.h"
#include "services/web_server/connection_verification_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server_service.h"

#include <QStringList>
#include <memory>

// What the desktop user would see of pairing: every call the dialog service makes.
class RecordingPresenter final : public VerificationPresenter
{
public:
    void showVerificationDialog(const QString &code, int pendingCount, const QList<VerificationRequest> &devices) override
    {
        shownCodes.append(code);
        count = pendingCount;
        this->devices = devices;
        open = true;
        calls.append(QStringLiteral("show"));
    }
    void updatePendingConnectionsCount(int pendingCount) override
    {
        count = pendingCount;
        calls.append(QStringLiteral("count"));
    }
    void updatePendingDevices(const QList<VerificationRequest> &pending) override
    {
        devices = pending;
        calls.append(QStringLiteral("devices"));
    }
    void closeVerificationDialog() override
    {
        open = false;
        calls.append(QStringLiteral("close"));
    }

    QString lastCode() const { return shownCodes.value(shownCodes.size() - 1); }

    QStringList shownCodes;
    QStringList calls;
    QList<VerificationRequest> devices;
    int count = 0;
    bool open = false;
};

// A complete server graph on a real listener (127.0.0.1, a free port) with its own
// preferences, keys and a clock that the test moves.
class PairingTestServer
{
public:
    PairingTestServer();
    ~PairingTestServer();

    quint16 port() const { return quint16(server->port()); }
    // Lets queued events (deferred dialog updates, socket traffic) run for a moment.
    static void settle(int ms = 50);

    ServerTestEnvironment env;
    FakeTimerSource timers;
    DiscoveryService discovery{timers};
    DeviceManagerService devices{env.store, discovery, timers};
    CryptoService crypto{env.store};
    CryptoServicePairing pairingCrypto{crypto};
    TrustedDeviceService trusted{env.store, pairingCrypto, timers};
    VerificationDialogService dialog;
    RecordingPresenter presenter;
    ConnectionVerificationService verification{{env.settings, devices, trusted, pairingCrypto, dialog, timers}};
    std::unique_ptr<WebServerService> server;
};
