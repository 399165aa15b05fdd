#include "services/web_server_service.h"

#include "config/network_config.h"
#include "services/settings_service.h"
#include "services/web_server/http_server_manager.h"
#include "utils/network_utility.h"
#include "utils/path_manager.h"

#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>
#include <QWebSocket>
#include <qcoro/qcorotimer.h>

Q_LOGGING_CATEGORY(lcWebServerService, "WebServerService")

namespace {
WebServerService *s_instance = nullptr;
constexpr int configWaitLimitMs = 10000;
} // namespace

WebServerService::WebServerService(const Environment &environment, bool autoStart, QObject *parent)
    : QObject(parent)
    , m_httpManager(std::make_unique<HttpServerManager>(environment.settings, environment.network,
                                                        environment.userTempDir))
    , m_webSocketServer(QStringLiteral("Tessaly"), QWebSocketServer::NonSecureMode)
{
    connect(m_httpManager.get(), &HttpServerManager::serverStateChanged, this, &WebServerService::serverStateChanged);
    connect(&m_webSocketServer, &QWebSocketServer::newConnection, this, &WebServerService::onWebSocketReady);
    if (autoStart)
        QTimer::singleShot(0, this, [this] { _autoStartServer(); });
}

WebServerService::~WebServerService()
{
    closeAllSockets();
    if (s_instance == this)
        s_instance = nullptr;
}

WebServerService &WebServerService::instance()
{
    if (!s_instance) {
        static WebServerService service({SettingsService::instance(), NetworkUtility::instance(),
                                         QStandardPaths::writableLocation(QStandardPaths::TempLocation)});
        s_instance = &service;
    }
    return *s_instance;
}

void WebServerService::setInstance(WebServerService *service)
{
    s_instance = service;
}

QCoro::Task<> WebServerService::_autoStartServer()
{
    const std::optional<QString> error = co_await initialize();
    if (error) {
        qCCritical(lcWebServerService).noquote() << "WebServer auto-start failed:" << *error;
        m_errorHandler.handleError(QStringLiteral("Auto-start failed: ") + *error);
    } else {
        qCInfo(lcWebServerService, "WebServer auto-started successfully");
    }
}

QCoro::Task<std::optional<QString>> WebServerService::initialize()
{
    qCInfo(lcWebServerService, "Initializing WebServerService...");
    // The port range is read at bind time: wait for start-up to load it.
    for (int waited = 0; !NetworkConfig::instance() && waited < configWaitLimitMs; waited += 10)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    std::optional<QString> error = NetworkConfig::instance() ? co_await m_httpManager->initialize()
                                                             : std::optional<QString>(NetworkConfig::notInitializedText);
    if (error) {
        m_errorHandler.handleError(QStringLiteral("Failed to initialize WebServerService: ") + *error);
        co_return error;
    }
    m_httpManager->setRequestHandler(
        [this](HttpConnection *connection, const HttpRequest &request) { _handleHttpRequest(connection, request); });
    qCInfo(lcWebServerService, "WebServerService initialized successfully");
    co_return std::nullopt;
}

QCoro::Task<> WebServerService::stop()
{
    closeAllSockets();
    co_await m_httpManager->stop();
}

QCoro::Task<std::optional<QString>> WebServerService::restart()
{
    co_await stop();
    co_return co_await initialize();
}

void WebServerService::dispose()
{
    closeAllSockets();
    m_httpManager->dispose();
}

bool WebServerService::isRunning() const
{
    return m_httpManager->isRunning();
}

int WebServerService::port() const
{
    return m_httpManager->port();
}

std::optional<QString> WebServerService::serverIp() const
{
    return m_httpManager->serverIp();
}

ServerState WebServerService::serverState() const
{
    return m_httpManager->serverState();
}

void WebServerService::_handleHttpRequest(HttpConnection *connection, const HttpRequest &request)
{
    if (request.isWebSocketUpgrade())
        _handleWebSocketUpgrade(connection);
    else
        m_httpManager->handleHttpRequest(connection, request);
}

void WebServerService::_handleWebSocketUpgrade(HttpConnection *connection)
{
    // The WebSocket server reads the untouched request head itself.
    m_webSocketServer.handleConnection(connection->takeSocket());
}

void WebServerService::onWebSocketReady()
{
    while (m_webSocketServer.hasPendingConnections()) {
        QWebSocket *socket = m_webSocketServer.nextPendingConnection();
        socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageBytes);
        m_sockets.insert(socket);
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_sockets.remove(socket);
            socket->deleteLater();
        });
        Q_EMIT webSocketConnected(socket);
    }
}

void WebServerService::closeAllSockets()
{
    const QSet<QWebSocket *> sockets = std::exchange(m_sockets, {});
    for (QWebSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}
