/*
 * Tracks each open WebSocket in several tables kept in step: by channel, by connection id, by peer
 * address and by device, plus a list of all channels. handleNewConnection fills the connection and
 * address tables. The device tables are filled later by updateDeviceMapping and
 * registerDeviceConnection. handleDisconnection removes a channel from all of them, calls the
 * verification, transfer and token hooks, and reports a device offline when its last connection
 * ends. Each new connection schedules a check of its address after replacementDelayMs that keeps
 * only the newest connection from there.
 */
#include "services/web_server/websocket_connection_manager.h"

#include "services/discovery_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/websocket_channel.h"
#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcWebSocketConnectionManager, "WebSocketConnectionManager")

using JsonText::Json;

WebSocketConnectionManager::WebSocketConnectionManager(DeviceManagerService &devices, DiscoveryService &discovery,
                                                       TimerSource &timers, std::function<QString()> serverIdLookup,
                                                       QObject *parent)
    : QObject(parent)
    , m_devices(devices)
    , m_discovery(discovery)
    , m_timers(timers)
    , m_serverIdLookup(std::move(serverIdLookup))
{
}

WebSocketConnectionManager::~WebSocketConnectionManager() = default;

QString WebSocketConnectionManager::normalizeAddress(const QHostAddress &address, qint64 nowMs)
{
    if (address.isNull())
        return QStringLiteral("unknown_client_%1").arg(nowMs % 10000);
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toString();
    if (address == QHostAddress(QHostAddress::LocalHostIPv6))
        return QStringLiteral("127.0.0.1");
    const QString text = address.toString();
    const qsizetype mapped = text.lastIndexOf(QLatin1String("::ffff:"), -1, Qt::CaseInsensitive);
    return mapped >= 0 ? text.mid(mapped + 7) : text;
}

QString WebSocketConnectionManager::makeConnectionId(const QString &address, qint64 nowMs)
{
    QString flat = address;
    flat.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("web_%1_%2").arg(flat).arg(nowMs);
}

// protocolVersion is always "1.0"; senderId is left out when it is empty.
QString WebSocketConnectionManager::disconnectMessage(const QString &reason, const QString &senderId,
                                                      const QString &utcTimestamp)
{
    Json message = Json::object();
    message["type"] = "disconnect";
    message["reason"] = JsonText::toStd(reason);
    message["timestamp"] = JsonText::toStd(utcTimestamp);
    message["protocolVersion"] = "1.0";
    if (!senderId.isEmpty())
        message["senderId"] = JsonText::toStd(senderId);
    return JsonText::dump(message);
}

// Registers the channel in the id, address and all-connections tables, then schedules
// handleExistingConnection for its address after replacementDelayMs. Example: two sockets from one
// address at 5000 ms get ids ending in _5000 and _5001.
QString WebSocketConnectionManager::handleNewConnection(WebSocketChannel *channel)
{
    const qint64 now = m_timers.nowMs();
    const QString address = normalizeAddress(channel->peerAddress(), now);
    if (address.startsWith(QLatin1String("unknown_client_")))
        qCWarning(lcWebSocketConnectionManager, "无法读取客户端地址");
    // Two sockets from one address within one millisecond would share an id, and with it
    // their verification and admission; the next free millisecond keeps ids apart and in
    // arrival order.
    qint64 stamp = now;
    QString connectionId = makeConnectionId(address, stamp);
    while (m_socketsById.contains(connectionId))
        connectionId = makeConnectionId(address, ++stamp);

    m_connectionIds.insert(channel, connectionId);
    m_socketsById.insert(connectionId, channel);
    m_allConnections.append(channel);
    m_addressByConnection.insert(channel, address);
    // The address's list is created on first use; the contains check keeps a channel from being
    // listed twice.
    QList<WebSocketChannel *> &sameAddress = m_connectionsByAddress[address];
    if (!sameAddress.contains(channel))
        sameAddress.append(channel);
    qCInfo(lcWebSocketConnectionManager).noquote() << "New WebSocket connection from" << address << "id" << connectionId;

    m_timers.singleShot(replacementDelayMs, this, [this, address] { handleExistingConnection(address); });
    return connectionId;
}

// Gives nullopt once the channel has been cleaned up; handleDisconnection relies on this to run
// only once per channel.
std::optional<QString> WebSocketConnectionManager::getConnectionId(WebSocketChannel *channel) const
{
    const auto it = m_connectionIds.constFind(channel);
    return it == m_connectionIds.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

std::optional<QString> WebSocketConnectionManager::getConnectionAddress(WebSocketChannel *channel) const
{
    const auto it = m_addressByConnection.constFind(channel);
    return it == m_addressByConnection.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

WebSocketChannel *WebSocketConnectionManager::getSocketByConnectionId(const QString &connectionId) const
{
    return m_socketsById.value(connectionId, nullptr);
}

// Only links the connection to a device. registerDeviceConnection adds the channel to the device's
// list, and handleDisconnection needs both links to clean up the device.
void WebSocketConnectionManager::updateDeviceMapping(const QString &connectionId, const QString &deviceId)
{
    m_deviceByConnection.insert(connectionId, deviceId);
}

void WebSocketConnectionManager::registerDeviceConnection(const QString &deviceId, WebSocketChannel *channel)
{
    QList<WebSocketChannel *> &sockets = m_connectionsByDevice[deviceId];
    if (!sockets.contains(channel))
        sockets.append(channel);
}

void WebSocketConnectionManager::updateDeviceInfo(const QString &deviceId, const DeviceModel &device)
{
    m_devices.updateDeviceInfo(deviceId, device);
}

std::optional<DeviceModel> WebSocketConnectionManager::getDeviceInfo(const QString &deviceId) const
{
    return m_devices.getDeviceInfo(deviceId);
}

// Follows channel to connection id, then to device id, then to the device service's record; gives
// nullopt if any link is missing.
std::optional<DeviceModel> WebSocketConnectionManager::getDeviceInfoByWebSocket(WebSocketChannel *channel) const
{
    const std::optional<QString> connectionId = getConnectionId(channel);
    if (!connectionId)
        return std::nullopt;
    const auto device = m_deviceByConnection.constFind(*connectionId);
    if (device == m_deviceByConnection.constEnd())
        return std::nullopt;
    return m_devices.getDeviceInfo(*device);
}

std::optional<QList<WebSocketChannel *>> WebSocketConnectionManager::getDeviceConnections(const QString &deviceId) const
{
    const auto it = m_connectionsByDevice.constFind(deviceId);
    return it == m_connectionsByDevice.constEnd() ? std::nullopt : std::optional<QList<WebSocketChannel *>>(*it);
}

QList<DeviceModel> WebSocketConnectionManager::deviceInfoMap() const
{
    return m_devices.allDevices();
}

// Does nothing if this address has at most one connection. Otherwise it sorts them newest first
// and sends every connection but the first a server_disconnect.
void WebSocketConnectionManager::handleExistingConnection(const QString &address)
{
    const auto it = m_connectionsByAddress.constFind(address);
    if (it == m_connectionsByAddress.constEnd() || it->size() <= 1)
        return;
    qCInfo(lcWebSocketConnectionManager).noquote()
        << "Several connections from" << address << "- only the newest stays";
    // A copy is sorted because disconnectWithReason removes channels from the stored list.
    QList<WebSocketChannel *> sockets = *it;
    // Ids from one address sort by arrival when compared as text.
    std::sort(sockets.begin(), sockets.end(), [this](WebSocketChannel *a, WebSocketChannel *b) {
        return m_connectionIds.value(a) > m_connectionIds.value(b);
    });
    for (qsizetype i = 1; i < sockets.size(); ++i)
        disconnectWithReason(sockets[i], QStringLiteral("server_disconnect"));
}

// Sends the disconnect message only while the channel is connected and not closing; if it cannot
// be sent, returns without closing or cleaning up. Otherwise the close is scheduled closeDelayMs
// later so the message goes out first. The tables are cleaned at once, so a later cleanup call for
// this channel finds nothing.
void WebSocketConnectionManager::disconnectWithReason(WebSocketChannel *channel, const QString &reason)
{
    const QString senderId = m_serverIdLookup ? m_serverIdLookup() : QString();
    const QString message = disconnectMessage(reason, senderId, m_timers.nowUtcIso());
    if (channel->state() != QAbstractSocket::ConnectedState || channel->sendTextMessage(message) <= 0) {
        qCWarning(lcWebSocketConnectionManager).noquote() << "断开连接时出错: 无法发送断开消息";
        return;
    }
    qCInfo(lcWebSocketConnectionManager).noquote()
        << "Sent disconnect to" << getConnectionId(channel).value_or(QStringLiteral("?")) << "reason" << reason;
    // The QPointer becomes null if the channel is destroyed before the timer fires, and the close
    // is then skipped.
    QPointer<WebSocketChannel> socket(channel);
    m_timers.singleShot(closeDelayMs, this, [socket, reason] {
        if (socket)
            socket->close(QWebSocketProtocol::CloseCodeNormal, reason);
    });
    handleDisconnection(channel);
}

// Loops over the copy that getDeviceConnections returns, so handleDisconnection can edit
// m_connectionsByDevice during the loop.
void WebSocketConnectionManager::disconnectByDeviceId(const QString &deviceId)
{
    qCInfo(lcWebSocketConnectionManager).noquote() << "Disconnecting device" << deviceId;
    const auto sockets = getDeviceConnections(deviceId);
    if (!sockets || sockets->isEmpty()) {
        qCInfo(lcWebSocketConnectionManager).noquote() << "Device" << deviceId << "has no active connection";
        return;
    }
    for (WebSocketChannel *socket : *sockets)
        disconnectWithReason(socket, QStringLiteral("server_disconnect"));
}

// The device id is read before any table is cleared, because the hooks and the device bookkeeping
// below need it. A second call for the same channel finds no id and does nothing.
void WebSocketConnectionManager::handleDisconnection(WebSocketChannel *channel)
{
    const std::optional<QString> connectionId = getConnectionId(channel);
    const std::optional<QString> deviceId = connectionId && m_deviceByConnection.contains(*connectionId)
        ? std::optional<QString>(m_deviceByConnection.value(*connectionId))
        : std::nullopt;
    if (!connectionId)
        return; // already cleaned up, or never registered
    qCInfo(lcWebSocketConnectionManager).noquote() << "Connection ended:" << *connectionId;

    // The hooks run before the tables are cleared and get the ids they need as arguments.
    if (m_verificationCleanup)
        m_verificationCleanup(*connectionId);
    if (deviceId && m_transferCanceller)
        m_transferCanceller(*deviceId);

    m_allConnections.removeOne(channel);
    const std::optional<QString> address = getConnectionAddress(channel);
    m_addressByConnection.remove(channel);
    if (address) {
        auto sameAddress = m_connectionsByAddress.find(*address);
        if (sameAddress != m_connectionsByAddress.end()) {
            sameAddress->removeOne(channel);
            if (sameAddress->isEmpty())
                m_connectionsByAddress.erase(sameAddress);
        }
    }
    m_connectionIds.remove(channel);
    m_socketsById.remove(*connectionId);
    m_deviceByConnection.remove(*connectionId);

    // If other connections of the device remain, its display record is updated with their count.
    // If this was the last, its tokens are invalidated and its record goes to discovery marked
    // neither connected nor validated, with lastSeen set to local time.
    if (deviceId && m_connectionsByDevice.contains(*deviceId)) {
        QList<WebSocketChannel *> remaining = m_connectionsByDevice.value(*deviceId);
        remaining.removeOne(channel);
        if (!remaining.isEmpty()) {
            m_connectionsByDevice.insert(*deviceId, remaining);
            m_devices.updateDeviceDisplayName(*deviceId, int(remaining.size()));
        } else {
            m_connectionsByDevice.remove(*deviceId);
            if (m_tokenInvalidator)
                m_tokenInvalidator(*deviceId);
            const std::optional<DeviceModel> record = m_devices.getDeviceInfo(*deviceId);
            // The offline record is published only when the channel's address was still known.
            if (record && address) {
                Json offline = record->toJson();
                offline["isConnected"] = false;
                offline["isValidated"] = false;
                offline["lastSeen"] = JsonText::toStd(m_timers.nowLocalIso());
                m_discovery.addDevice(offline);
            }
            qCInfo(lcWebSocketConnectionManager).noquote() << "Device" << *deviceId << "has disconnected completely";
        }
        qCInfo(lcWebSocketConnectionManager).noquote()
            << "Device" << *deviceId << "has" << remaining.size() << "connections left";
    }
    qCInfo(lcWebSocketConnectionManager) << "Open connections:" << m_allConnections.size();
}

void WebSocketConnectionManager::cleanup()
{
    // The tables are emptied first: a socket may report its end while it is being closed,
    // and that end must find nothing to clean up.
    const QList<WebSocketChannel *> sockets = m_allConnections;
    m_allConnections.clear();
    m_connectionIds.clear();
    m_socketsById.clear();
    m_deviceByConnection.clear();
    m_connectionsByDevice.clear();
    m_connectionsByAddress.clear();
    m_addressByConnection.clear();
    // Channels are closed only after the tables are emptied, and they get no disconnect message
    // first.
    for (WebSocketChannel *socket : sockets)
        socket->close();
}
