#pragma once

#include "models/server_state.h"
#include "services/web_server/server_error_handler.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class ConnectionVerificationService;
class DeviceManagerService;
class DiscoveryService;
class HttpConnection;
class HttpServerManager;
class MessageHandlerService;
class NetworkUtility;
class PairingCrypto;
class PairingMessageHandler;
class WebSocketChannel;
class SettingsService;
class TimerSource;
class TrustedDeviceService;
class WebSocketConnectionManager;
struct HttpRequest;

// The single entry point of the local web server: builds the server's services, starts by
// itself, routes requests to the WebSocket side or the HTTP listener, admits new WebSockets
// (registration, listening, verification), closes the ones pairing rejects or that time
// out, and offers the rest of the application start, stop, restart, state and sending.
class WebServerService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebServerService)

public:
    static constexpr qint64 maxIncomingMessageBytes = 64 * 1024 * 1024;
    static constexpr int rejectedCloseDelayMs = 100;

    struct Environment
    {
        SettingsService &settings;
        NetworkUtility &network;
        QString userTempDir;
        // The process-wide services unless a test hands in its own.
        DeviceManagerService *deviceManager = nullptr;
        ConnectionVerificationService *verificationService = nullptr;
        DiscoveryService *discovery = nullptr;
        TrustedDeviceService *trustedDevices = nullptr;
        PairingCrypto *crypto = nullptr;
        TimerSource *timers = nullptr;
    };

    // Receives every frame of every registered socket, in arrival order: the dispatcher.
    using TextRouter = std::function<void(WebSocketChannel *, const QByteArray &)>; // UTF-8
    using BinaryRouter = std::function<void(WebSocketChannel *, const QByteArray &)>;

    // Builds the graph and schedules the automatic start on the event loop.
    explicit WebServerService(const Environment &environment, bool autoStart = true, QObject *parent = nullptr);
    ~WebServerService() override;

    static WebServerService &instance();
    static void setInstance(WebServerService *service);

    QCoro::Task<std::optional<QString>> initialize();
    QCoro::Task<> stop();
    QCoro::Task<std::optional<QString>> restart();
    void dispose();

    bool isRunning() const;
    int port() const;
    std::optional<QString> serverIp() const;
    ServerState serverState() const;
    std::optional<QString> lastErrorMessage() const { return m_errorHandler.lastErrorMessage(); }
    std::optional<QString> lastErrorDetails() const { return m_errorHandler.lastErrorDetails(); }
    HttpServerManager &httpManager() { return *m_httpManager; }
    WebSocketConnectionManager &connectionManager() { return *m_connectionManager; }
    ConnectionVerificationService &verificationService() { return m_verificationService; }
    DeviceManagerService &deviceManager() { return m_deviceManager; }
    PairingMessageHandler &pairingMessageHandler() { return *m_pairingMessages; }
    int openWebSocketCount() const { return int(m_sockets.size()); }

    // The server id lookup: the desktop's device id, or "unknown_server_device".
    QString getDeviceId() const;
    void disConnectionByDeviceId(const QString &deviceId);
    std::optional<QString> _getConnectionIp(WebSocketChannel *channel) const;

    // Until a dispatcher is installed, pairing messages are handled here and the rest dropped.
    void setMessageRouters(TextRouter text, BinaryRouter binary);
    // Makes `handler` the dispatcher of every frame, of sendToDevice and of `messages`, and
    // tells it when a connection ends. The facade does not own it.
    void installMessageHandler(MessageHandlerService *handler);
    MessageHandlerService *messageHandler() const { return m_messageHandler; }

    // Seals the message for the device's admitted connections (see MessageHandlerService);
    // the error text when nothing could be sent sealed.
    std::optional<QString> sendToDevice(const QString &deviceId, const nlohmann::ordered_json &message);

Q_SIGNALS:
    void serverStateChanged(ServerState state);
    // A new WebSocket, on any path, after it is registered and before it is verified.
    void webSocketConnected(WebSocketChannel *socket);
    // Every application message the dispatcher accepted.
    void messages(const nlohmann::ordered_json &message);

private:
    QCoro::Task<> _autoStartServer();
    void _handleHttpRequest(HttpConnection *connection, const HttpRequest &request);
    void _handleWebSocketUpgrade(HttpConnection *connection, const HttpRequest &request);
    void _handleRejectedConnections(const QStringList &connectionIds);
    void admitSocket(WebSocketChannel *socket);
    void routeText(WebSocketChannel *socket, const QByteArray &text);
    void closeAllSockets();

    ServerErrorHandler m_errorHandler;
    DeviceManagerService &m_deviceManager;
    ConnectionVerificationService &m_verificationService;
    DiscoveryService &m_discovery;
    TimerSource &m_timers;
    std::unique_ptr<HttpServerManager> m_httpManager;
    std::unique_ptr<WebSocketConnectionManager> m_connectionManager;
    std::unique_ptr<PairingMessageHandler> m_pairingMessages;
    QSet<WebSocketChannel *> m_sockets;
    TextRouter m_textRouter;
    BinaryRouter m_binaryRouter;
    MessageHandlerService *m_messageHandler = nullptr;
};
