/*
 * Wires the local web server together and routes its traffic. The constructor takes each
 * collaborator from the Environment or from its process-wide instance, builds the HTTP listener,
 * the WebSocket connection manager and the pairing handler, and hooks verification rejections and
 * discovery disconnects back into this object. initialize waits for the network config, starts the
 * HTTP side and then installs _handleHttpRequest, which sends upgrades to admitSocket and
 * everything else to the HTTP manager. Each admitted socket is tracked in m_sockets, registered,
 * wired to the routers and then handed to verification. Rejected or expired connections get a
 * disconnect message and are closed shortly after.
 */
#include "services/web_server_service.h"

#include "config/network_config.h"
#include "services/crypto_service_pairing.h"
#include "services/crypto_service.h"
#include "services/discovery_service.h"
#include "services/file_transfer_wiring.h"
#include "services/download_token_manager.h"
#include "services/message_store_service.h"
#include "services/settings_service.h"
#include "services/trusted_device_service.h"
#include "services/web_server/connection_verification_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/http_server_manager.h"
#include "services/web_server/message_handler_service.h"
#include "services/web_server/pairing_message_handler.h"
#include "services/web_server/receive_backlog.h"
#include "services/web_server/websocket_channel.h"
#include "services/web_server/websocket_connection_manager.h"
#include "utils/json_text.h"
#include "utils/network_utility.h"
#include "utils/path_manager.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <qcoro/qcorotimer.h>

Q_LOGGING_CATEGORY(lcWebServerService, "WebServerService")

using JsonText::Json;

namespace {

// Set by instance() or setInstance; the destructor clears it only while it still points at the
// object being destroyed.
WebServerService *s_instance = nullptr;
// Upper bound on the wait in initialize, polled in 10 ms steps, so at most 1000 sleeps.
constexpr int configWaitLimitMs = 10000;

// The "deviceInfo" query parameter: decoded as any URL query, then percent-decoded once
// more, and it must hold a JSON object.
std::optional<Json> deviceInfoFromUrl(const QUrl &url)
{
    QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    // Turns '+' into %20 while the query is still encoded, so a '+' comes out as a space once
    // decoded: a+b becomes a%20b, then "a b".
    query.replace('+', "%20");
    const QUrlQuery items(QString::fromUtf8(query));
    if (!items.hasQueryItem(QStringLiteral("deviceInfo")))
        return std::nullopt;
    // The value is decoded by QUrlQuery and then again here, so JSON that was percent-encoded
    // before going into the query still comes out whole: %257B becomes %7B, then {.
    const QString once = items.queryItemValue(QStringLiteral("deviceInfo"), QUrl::FullyDecoded);
    const QString twice = QUrl::fromPercentEncoding(once.toUtf8());
    const Json info = JsonText::parse(twice);
    // Arrays, scalars and unparsable text all yield nullopt, so callers only ever see a missing
    // value or an object.
    if (!info.is_object()) {
        qCWarning(lcWebServerService, "Failed to parse device info from URL: not a JSON object");
        return std::nullopt;
    }
    return info;
}

} // namespace

// A collaborator left null in the Environment falls back to its process-wide instance. Settings,
// network and the temp dir always come from the Environment. The connection manager and pairing
// handler are built in the body because they capture this.
WebServerService::WebServerService(const Environment &environment, bool autoStart, QObject *parent)
    : QObject(parent)
    , m_deviceManager(environment.deviceManager ? *environment.deviceManager : DeviceManagerService::instance())
    , m_verificationService(environment.verificationService ? *environment.verificationService
                                                            : ConnectionVerificationService::instance())
    , m_discovery(environment.discovery ? *environment.discovery : DiscoveryService::instance())
    , m_timers(environment.timers ? *environment.timers : TimerSource::system())
    , m_httpManager(std::make_unique<HttpServerManager>(environment.settings, environment.network,
                                                        environment.userTempDir))
{
    // The server id is looked up each time it is needed, so the connection manager sees the device
    // id as it stands then, not as it was at construction.
    const auto serverIdLookup = [this] { return getDeviceId(); };
    m_connectionManager = std::make_unique<WebSocketConnectionManager>(m_deviceManager, m_discovery, m_timers,
                                                                        serverIdLookup);
    // Runs when a connection closes and clears its verification, pairing and dispatcher state.
    // m_pairingMessages is read at call time, so creating it just below is fine as long as no
    // connection closes during construction.
    m_connectionManager->setVerificationCleanup([this](const QString &connectionId) {
        m_verificationService.cleanupVerificationForConnection(connectionId);
        m_pairingMessages->forgetConnection(connectionId);
        // There is no dispatcher to notify until installMessageHandler has run.
        if (m_messageHandler)
            m_messageHandler->connectionClosed(connectionId);
    });
    m_pairingMessages = std::make_unique<PairingMessageHandler>(PairingMessageHandler::Collaborators{
        *m_connectionManager, m_verificationService, m_deviceManager,
        environment.trustedDevices ? *environment.trustedDevices : TrustedDeviceService::instance(),
        environment.crypto ? *environment.crypto : CryptoServicePairing::instance(), m_discovery, m_timers});
    // Verification reports rejected or expired connection ids here. The destructor resets this and
    // the discovery disconnector, so neither calls back into a destroyed object.
    m_verificationService.setRejectionHandler(
        [this](const QStringList &connectionIds) { _handleRejectedConnections(connectionIds); });
    m_discovery.setDisconnector([this](const QString &deviceId) { disConnectionByDeviceId(deviceId); });
    // While the receive backlog is full, every open socket stops reading, and all of them resume
    // when it drains. admitSocket applies the current state to new sockets.
    connect(&ReceiveBacklog::instance(), &ReceiveBacklog::fullChanged, this, [this](bool full) {
        for (WebSocketChannel *socket : std::as_const(m_sockets))
            socket->setReadingHeld(full);
    });

    connect(m_httpManager.get(), &HttpServerManager::serverStateChanged, this, &WebServerService::serverStateChanged);
    // Deferred to the event loop so the caller can finish wiring first, as instance() does when it
    // installs the dispatcher.
    if (autoStart)
        QTimer::singleShot(0, this, [this] { _autoStartServer(); });
}

WebServerService::~WebServerService()
{
    // Detaches the dispatcher first, which cuts its signals and clears the routers. It then
    // unhooks the callbacks the constructor installed, and aborts the sockets last.
    installMessageHandler(nullptr);
    m_verificationService.setRejectionHandler(nullptr);
    m_discovery.setDisconnector(nullptr);
    closeAllSockets();
    if (s_instance == this)
        s_instance = nullptr;
}

WebServerService &WebServerService::instance()
{
    // A service passed to setInstance earlier is returned as is, and the static graph is then
    // never built.
    if (!s_instance) {
        // These are function-local statics. If s_instance is later cleared, this block runs again:
        // the same objects are reused, not rebuilt, and the wiring below is repeated on them.
        static WebServerService service({SettingsService::instance(), NetworkUtility::instance(),
                                         QStandardPaths::writableLocation(QStandardPaths::TempLocation)});
        s_instance = &service;
        // The process-wide dispatcher; the file-transfer side joins it through its inbox.
        MessageStoreService::instance().setServerIdProvider([] { return s_instance ? s_instance->getDeviceId() : QString(); });
        static MessageHandlerService dispatcher(MessageHandlerService::Collaborators{
            service.connectionManager(), nullptr, service.verificationService(),
            [] { return service.getDeviceId(); }, service.pairingMessageHandler(), CryptoService::instance(),
            MessageStoreService::instance()});
        MessageHandlerService::setInstance(&dispatcher);
        service.installMessageHandler(&dispatcher);
        service.connectionManager().setTokenInvalidator(
            [](const QString &deviceId) { DownloadTokenManager::instance().invalidateTokensForDevice(deviceId); });
        attachFileTransfers(service, dispatcher);
    }
    return *s_instance;
}

void WebServerService::setInstance(WebServerService *service)
{
    s_instance = service;
}

QString WebServerService::getDeviceId() const
{
    return m_deviceManager.serverDeviceIdOrUnknown();
}

void WebServerService::setMessageRouters(TextRouter text, BinaryRouter binary)
{
    m_textRouter = std::move(text);
    m_binaryRouter = std::move(binary);
}

void WebServerService::installMessageHandler(MessageHandlerService *handler)
{
    // Cuts every signal connection from the old dispatcher to this object, so its messages and
    // destroyed signals stop arriving.
    if (m_messageHandler)
        m_messageHandler->disconnect(this);
    m_messageHandler = handler;
    if (!handler) {
        setMessageRouters({}, {});
        return;
    }
    setMessageRouters(
        [handler = QPointer<MessageHandlerService>(handler)](WebSocketChannel *socket, const QByteArray &text) {
            if (handler)
                handler->handleWebSocketMessage(socket, text);
        },
        [handler = QPointer<MessageHandlerService>(handler)](WebSocketChannel *socket, const QByteArray &data) {
            if (handler)
                handler->handleWebSocketBinaryMessage(socket, data);
        });
    connect(handler, &MessageHandlerService::messages, this, &WebServerService::messages);
    // Once the dispatcher is destroyed, text frames fall back to the pairing-only path in
    // routeText.
    connect(handler, &QObject::destroyed, this, [this] {
        m_messageHandler = nullptr;
        setMessageRouters({}, {});
    });
}

std::optional<QString> WebServerService::sendToDevice(const QString &deviceId, const Json &message)
{
    // Without a dispatcher nothing can be sealed, so the error text is returned and nothing is
    // sent.
    if (!m_messageHandler)
        return QStringLiteral("End-to-end encryption required: no message dispatcher is running.");
    return m_messageHandler->sendToDevice(deviceId, message);
}

QCoro::Task<> WebServerService::_autoStartServer()
{
    // initialize has already recorded its own error, so a failure reaches the error handler under
    // both prefixes.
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
    // If the config has not appeared within the limit, the HTTP side is not started and the
    // config's not-initialized text becomes the error.
    std::optional<QString> error = NetworkConfig::instance() ? co_await m_httpManager->initialize()
                                                             : std::optional<QString>(NetworkConfig::notInitializedText);
    if (error) {
        m_errorHandler.handleError(QStringLiteral("Failed to initialize WebServerService: ") + *error);
        co_return error;
    }
    // The request handler is installed only after the HTTP side has started.
    m_httpManager->setRequestHandler(
        [this](HttpConnection *connection, const HttpRequest &request) { _handleHttpRequest(connection, request); });
    qCInfo(lcWebServerService, "WebServerService initialized successfully");
    co_return std::nullopt;
}

QCoro::Task<> WebServerService::stop()
{
    // The connection manager drops its bookkeeping first, then the sockets are aborted, and the
    // HTTP listener is awaited last.
    m_connectionManager->cleanup();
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
    // Unlike stop, this also disposes verification and runs synchronously, without awaiting the
    // HTTP side.
    m_verificationService.dispose();
    m_connectionManager->cleanup();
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

void WebServerService::disConnectionByDeviceId(const QString &deviceId)
{
    m_connectionManager->disconnectByDeviceId(deviceId);
}

std::optional<QString> WebServerService::_getConnectionIp(WebSocketChannel *channel) const
{
    return m_connectionManager->getConnectionAddress(channel);
}

void WebServerService::_handleHttpRequest(HttpConnection *connection, const HttpRequest &request)
{
    if (request.isWebSocketUpgrade())
        _handleWebSocketUpgrade(connection, request);
    else
        m_httpManager->handleHttpRequest(connection, request);
}

void WebServerService::_handleWebSocketUpgrade(HttpConnection *connection, const HttpRequest &request)
{
    // The channel takes over the raw socket from the HTTP connection. It is parented to this
    // service, so it is freed with the service if nothing deletes it sooner.
    auto *channel = new WebSocketChannel(connection->takeSocket(), request, this);
    if (channel->isValid()) {
        admitSocket(channel);
        return;
    }
    // Refused: the channel has answered and ends with its socket.
    connect(channel, &WebSocketChannel::disconnected, channel, &QObject::deleteLater);
    if (channel->state() == QAbstractSocket::UnconnectedState)
        channel->deleteLater();
}

void WebServerService::admitSocket(WebSocketChannel *socket)
{
    // Caps each incoming message at 64 × 1024 × 1024 = 67,108,864 bytes.
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageBytes);
    // Reads the backlog state now, because fullChanged only reports changes made after this point.
    socket->setReadingHeld(ReceiveBacklog::instance().isFull());
    m_sockets.insert(socket);

    // Read before registration so it can go with the verification request at the end. Missing or
    // malformed info is passed on as nullopt.
    const std::optional<Json> deviceInfo = deviceInfoFromUrl(socket->requestUrl());
    const QString connectionId = m_connectionManager->handleNewConnection(socket);

    connect(socket, &WebSocketChannel::textMessageReceived, this,
            [this, socket](const QByteArray &text) { routeText(socket, text); });
    connect(socket, &WebSocketChannel::binaryMessageReceived, this, [this, socket](const QByteArray &data) {
        if (m_binaryRouter)
            m_binaryRouter(socket, data);
    });
    connect(socket, &WebSocketChannel::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        // A remote close also raises errorOccurred. It is skipped here so the disconnection is
        // handled only once, from disconnected.
        if (socket->error() == QAbstractSocket::RemoteHostClosedError)
            return; // the end of the stream follows as "disconnected"
        qCWarning(lcWebServerService).noquote() << "WebSocket error:" << socket->errorString();
        m_connectionManager->handleDisconnection(socket);
    });
    connect(socket, &WebSocketChannel::disconnected, this, [this, socket] {
        m_connectionManager->handleDisconnection(socket);
        m_sockets.remove(socket);
        // Deletion is deferred because the socket is still emitting this signal.
        socket->deleteLater();
    });
    Q_EMIT webSocketConnected(socket);

    // Verification starts last, after every signal is connected, so frames and closes that arrive
    // during verification are already handled.
    m_verificationService.requestVerification(
        socket, connectionId, [this](WebSocketChannel *channel) { return _getConnectionIp(channel); }, deviceInfo);
}

void WebServerService::routeText(WebSocketChannel *socket, const QByteArray &text)
{
    // An installed dispatcher sees every frame, pairing ones included. The fallback below handles
    // only pairing objects and drops everything else.
    if (m_textRouter) {
        m_textRouter(socket, text);
        return;
    }
    const Json message = JsonText::parse(text);
    if (!message.is_object() || !m_pairingMessages->handlePairingMessage(socket, message))
        qCDebug(lcWebServerService, "No dispatcher for this frame; dropped");
}

void WebServerService::_handleRejectedConnections(const QStringList &connectionIds)
{
    QList<WebSocketChannel *> sockets;
    // Ids are matched against live connections, so ids without a socket are counted in the log but
    // skipped. With 3 ids and 2 live sockets, it logs "Closing 2 of 3".
    for (WebSocketChannel *socket : m_connectionManager->allConnections()) {
        const std::optional<QString> id = m_connectionManager->getConnectionId(socket);
        if (id && connectionIds.contains(*id))
            sockets.append(socket);
    }
    qCInfo(lcWebServerService) << "Closing" << sockets.size() << "of" << connectionIds.size()
                               << "rejected or expired connections";
    for (WebSocketChannel *socket : sockets) {
        const QString connectionId = m_connectionManager->getConnectionId(socket).value_or(QString());
        // A still-pending verification request means the connection was rejected; without one, it
        // is reported as timed out.
        const QString reason = m_verificationService.hasVerificationRequest(connectionId)
            ? QStringLiteral("verification_rejected")
            : QStringLiteral("verification_timeout");
        const QString message =
            WebSocketConnectionManager::disconnectMessage(reason, getDeviceId(), m_timers.nowUtcIso());
        // When the message was queued, the close waits rejectedCloseDelayMs (100 ms) so the
        // message can go out first, and the QPointer covers the socket being deleted meanwhile.
        // When it was not queued, the socket closes at once.
        const bool sent = socket->state() == QAbstractSocket::ConnectedState && socket->sendTextMessage(message) > 0;
        if (sent) {
            QPointer<WebSocketChannel> pointer(socket);
            m_timers.singleShot(rejectedCloseDelayMs, this, [pointer, reason] {
                if (pointer)
                    pointer->close(QWebSocketProtocol::CloseCodeNormal, reason);
            });
        } else {
            qCWarning(lcWebServerService).noquote() << "Could not tell" << connectionId << "why it is closed";
            socket->close(QWebSocketProtocol::CloseCodeNormal, reason);
        }
        // The connection manager forgets the socket immediately, before the delayed close lands.
        m_connectionManager->handleDisconnection(socket);
    }
    qCInfo(lcWebServerService) << "Closed" << sockets.size() << "connections";
}

void WebServerService::closeAllSockets()
{
    // m_sockets is emptied first. Each socket's signals to this object are cut before abort, so
    // the disconnected handler never runs for these sockets.
    const QSet<WebSocketChannel *> sockets = std::exchange(m_sockets, {});
    for (WebSocketChannel *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}
