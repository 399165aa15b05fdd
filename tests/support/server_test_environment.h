#pragma once

#include "config/preferences_store.h"
#include "platform/default_route.h"
#include "platform/network_interfaces.h"
#include "services/settings_service.h"
#include "utils/network_utility.h"

#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

// Interfaces as a test lists them.
class FakeNetworkInterfaces final : public NetworkInterfaceSource
{
public:
    QList<InterfaceAddresses> list;
    QList<InterfaceAddresses> interfaces() const override { return list; }
};

// The default route's addresses as a test scripts them.
class FakeDefaultRoute final : public DefaultRouteSource
{
public:
    QStringList addresses;
    QCoro::Task<QStringList> defaultRouteAddresses() override;
};

// A port that nothing on 127.0.0.1 or 0.0.0.0 listens on right now.
quint16 findFreePort();

// A fresh, isolated world for one server test: its own preferences file and temporary
// directory, a network with one private interface, and a port range of one free port.
class ServerTestEnvironment final
{
public:
    ServerTestEnvironment();
    ~ServerTestEnvironment();

    QString tempDir() const { return m_dir.path(); }
    quint16 initialPort() const { return m_initialPort; }

    QTemporaryDir m_dir;
    PreferencesStore store;
    SettingsService settings;
    FakeNetworkInterfaces interfaces;
    FakeDefaultRoute defaultRoute;
    NetworkUtility network;

private:
    quint16 m_initialPort;
};

// Sends raw bytes to 127.0.0.1:port and collects everything until the server closes
// (or timeoutMs passes), running the event loop meanwhile. closedByPeer tells which.
QByteArray exchangeRaw(quint16 port, const QByteArray &request, int timeoutMs = 5000, bool *closedByPeer = nullptr);

struct RawResponse
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;
    QByteArray header(const QByteArray &lowerCaseName) const;
};
RawResponse parseRawResponse(const QByteArray &bytes);
RawResponse httpGet(quint16 port, const QByteArray &target, const QList<QByteArray> &extraHeaderLines = {},
                    const QByteArray &method = "GET");
