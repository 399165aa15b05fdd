#pragma once

#include "models/server_state.h"
#include "services/web_server/server_error_handler.h"

#include <QObject>
#include <QSet>
#include <QWebSocketServer>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class HttpConnection;
class HttpServerManager;
class NetworkUtility;
class QWebSocket;
class SettingsService;
struct HttpRequest;

// The single entry point of the local web server: builds the server's services, starts by
// itself, routes requests to the WebSocket side or the HTTP listener, and offers the rest of
// the application start, stop, restart, state and sending.
class WebServerService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebServerService)

public:
    static constexpr qint64 maxIncomingMessageBytes = 64 * 1024 * 1024;

    struct Environment
    {
        SettingsService &settings;
        NetworkUtility &network;
        QString userTempDir;
    };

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
    int openWebSocketCount() const { return int(m_sockets.size()); }

Q_SIGNALS:
    void serverStateChanged(ServerState state);
    // A new WebSocket, on any path, after its upgrade.
    void webSocketConnected(QWebSocket *socket);

private:
    QCoro::Task<> _autoStartServer();
    void _handleHttpRequest(HttpConnection *connection, const HttpRequest &request);
    void _handleWebSocketUpgrade(HttpConnection *connection);
    void onWebSocketReady();
    void closeAllSockets();

    ServerErrorHandler m_errorHandler;
    std::unique_ptr<HttpServerManager> m_httpManager;
    QWebSocketServer m_webSocketServer;
    QSet<QWebSocket *> m_sockets;
};
