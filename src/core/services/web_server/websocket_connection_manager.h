#pragma once

#include "models/device_model.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <functional>
#include <optional>

class DeviceManagerService;
class DiscoveryService;
class WebSocketChannel;
class TimerSource;

// Every open WebSocket: its connection id, the address it came from and, once the browser
// has introduced itself, its device. One live connection per address; a departing
// connection takes its verification, transfers, tokens and online state with it.
class WebSocketConnectionManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebSocketConnectionManager)

public:
    static constexpr int replacementDelayMs = 500;
    static constexpr int closeDelayMs = 100;

    using DeviceHook = std::function<void(const QString &deviceId)>;
    using ConnectionHook = std::function<void(const QString &connectionId)>;

    WebSocketConnectionManager(DeviceManagerService &devices, DiscoveryService &discovery, TimerSource &timers,
                               std::function<QString()> serverIdLookup, QObject *parent = nullptr);
    ~WebSocketConnectionManager() override;

    // Hooks of the services that hold state per connection or per device.
    void setVerificationCleanup(ConnectionHook hook) { m_verificationCleanup = std::move(hook); }
    void setTransferCanceller(DeviceHook hook) { m_transferCanceller = std::move(hook); }
    void setTokenInvalidator(DeviceHook hook) { m_tokenInvalidator = std::move(hook); }

    // Registers a socket and gives it a connection id; returns the id.
    QString handleNewConnection(WebSocketChannel *channel);
    std::optional<QString> getConnectionId(WebSocketChannel *channel) const;
    std::optional<QString> getConnectionAddress(WebSocketChannel *channel) const;
    WebSocketChannel *getSocketByConnectionId(const QString &connectionId) const;

    void updateDeviceMapping(const QString &connectionId, const QString &deviceId);
    void registerDeviceConnection(const QString &deviceId, WebSocketChannel *channel);
    void updateDeviceInfo(const QString &deviceId, const DeviceModel &device);
    std::optional<DeviceModel> getDeviceInfo(const QString &deviceId) const;
    std::optional<DeviceModel> getDeviceInfoByWebSocket(WebSocketChannel *channel) const;
    std::optional<QList<WebSocketChannel *>> getDeviceConnections(const QString &deviceId) const;
    QList<DeviceModel> deviceInfoMap() const;
    QList<WebSocketChannel *> allConnections() const { return m_allConnections; }

    // Tells the peer why, closes 100 ms later with code 1000, and cleans up at once.
    void disconnectWithReason(WebSocketChannel *channel, const QString &reason);
    void disconnectByDeviceId(const QString &deviceId);
    void handleDisconnection(WebSocketChannel *channel);
    void handleExistingConnection(const QString &address);
    // Closes every socket and forgets everything, without telling the peers why.
    void cleanup();

    // The key of the address tables: IPv4 as is, IPv4-mapped IPv6 as its IPv4 part,
    // IPv6 loopback as "127.0.0.1"; "unknown_client_{ms % 10000}" when there is none.
    static QString normalizeAddress(const QHostAddress &address, qint64 nowMs);
    // "web_" + the address with "." as "_" + "_" + milliseconds since the epoch.
    static QString makeConnectionId(const QString &address, qint64 nowMs);
    // The "disconnect" message.
    static QString disconnectMessage(const QString &reason, const QString &senderId, const QString &utcTimestamp);

private:
    DeviceManagerService &m_devices;
    DiscoveryService &m_discovery;
    TimerSource &m_timers;
    std::function<QString()> m_serverIdLookup;
    ConnectionHook m_verificationCleanup;
    DeviceHook m_transferCanceller;
    DeviceHook m_tokenInvalidator;

    QList<WebSocketChannel *> m_allConnections;
    QHash<WebSocketChannel *, QString> m_connectionIds;
    QHash<QString, WebSocketChannel *> m_socketsById;
    QHash<QString, QString> m_deviceByConnection;
    QHash<QString, QList<WebSocketChannel *>> m_connectionsByDevice;
    QHash<QString, QList<WebSocketChannel *>> m_connectionsByAddress;
    QHash<WebSocketChannel *, QString> m_addressByConnection;
};
