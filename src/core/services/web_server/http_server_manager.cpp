/*
 * Runs the local web server. initialize drives _start through three steps in order: unpack the web
 * assets into a temp folder, find a local address, then bind a port. Each step runs only if the
 * one before it succeeded, and the outcome is published as a state. acceptPending wraps each
 * socket in an HttpConnection and sends its request either to an installed handler or to the
 * built-in routing. That routing sends /files/ to the download endpoint and serves everything else
 * from the unpacked web root, with byte-range support. stop closes the listener and deletes the
 * unpacked assets, and m_running makes repeated start or stop calls no-ops.
 */
#include "services/web_server/http_server_manager.h"

#include "config/network_config.h"
#include "services/settings_service.h"
#include "services/web_server/byte_range.h"
#include "services/web_server/file_download_endpoint.h"
#include "utils/file_tools.h"
#include "utils/network_utility.h"
#include "utils/safe_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>
#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcHttpServerManager, "HttpServerManager")

namespace {

// Added only to whole-file static responses; range replies and errors do not get these headers.
const HttpHeaders corsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Origin, Content-Type"},
};

QString portRangeText(int initialPort, int lastPort)
{
    return QStringLiteral("Unable to find available port. Tried port range: %1-%2. Possible causes:\n"
                          "1. All ports are occupied\n2. Firewall blocking port binding\n3. Insufficient permissions\n\n"
                          "Suggested solutions:\n- Close other applications occupying ports\n- Check firewall settings\n"
                          "- Restart application")
        .arg(initialPort)
        .arg(lastPort);
}

QString missingFilesText(const QStringList &files)
{
    return QStringLiteral("Missing critical web resource files: %1\n\nThis usually indicates incomplete application "
                          "installation or deleted resource files.\n\nSuggested solutions:\n- Reinstall the application\n"
                          "- Check application file integrity\n- Contact technical support")
        .arg(files.join(QStringLiteral(", ")));
}

} // namespace

// The packed web client sits in a static library; referencing it keeps the linker from
// dropping it.
static void initWebAssets()
{
    Q_INIT_RESOURCE(tessaly_web);
}

HttpServerManager::HttpServerManager(SettingsService &settings, NetworkUtility &network, QString userTempDir,
                                     QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(network)
    , m_userTempDir(std::move(userTempDir))
{
    initWebAssets();
}

HttpServerManager::~HttpServerManager() = default;

// Before a bind succeeds, this reports the configured initial port, or the default if there is no
// config; afterwards it reports the bound port.
int HttpServerManager::port() const
{
    if (m_port)
        return *m_port;
    const NetworkConfig *config = NetworkConfig::instance();
    return config ? config->initialPort() : NetworkConfig::defaultInitialPort;
}

void HttpServerManager::publish(ServerState state)
{
    m_state = state;
    Q_EMIT serverStateChanged(state);
}

// Returns nullopt on success or when already running, and the error text otherwise. The published
// state goes from starting to either running or error.
QCoro::Task<std::optional<QString>> HttpServerManager::initialize()
{
    if (m_running) {
        qCInfo(lcHttpServerManager, "HTTP server is already running, skipping initialization");
        co_return std::nullopt;
    }
    publish(ServerState::starting);
    // No operating system here asks the user before local-network access, so there is
    // nothing to provoke with an outside request.
    qCDebug(lcHttpServerManager, "跳过网络权限探测：此平台无需本地网络权限");
    const std::optional<QString> error = co_await _start();
    if (error) {
        qCCritical(lcHttpServerManager).noquote() << "HTTP server initialization failed:" << *error;
        m_running = false;
        publish(ServerState::error);
        co_return error;
    }
    m_running = true;
    publish(ServerState::running);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> HttpServerManager::_start()
{
    if (m_running) {
        qCInfo(lcHttpServerManager, "HTTP server is already running");
        co_return std::nullopt;
    }
    // Each later step is skipped once an error is set, so m_serverIp stays unset if the assets
    // fail.
    std::optional<QString> error = _prepareWebAssets();
    if (!error) {
        m_serverIp = co_await _findLocalIp();
        if (!m_serverIp)
            error = noAddressText;
    }
    if (!error)
        error = _bindPort();
    if (error) {
        qCCritical(lcHttpServerManager, "Failed to start HTTP server");
        m_running = false;
        co_return error;
    }
    qCInfo(lcHttpServerManager).noquote() << QStringLiteral("HTTP server listening on http://%1:%2").arg(*m_serverIp).arg(*m_port);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> HttpServerManager::_findLocalIp()
{
    const std::optional<QString> address = co_await m_network.findBestLocalIp();
    if (!address)
        qCWarning(lcHttpServerManager, "No suitable IP address found");
    co_return address;
}

std::optional<QString> HttpServerManager::_bindPort()
{
    const NetworkConfig *config = NetworkConfig::instance();
    if (!config)
        return NetworkConfig::notInitializedText;
    const int initialPort = config->initialPort();
    const int attempts = config->maxPortAttempts();
    // The saved port is tried first, then the range. For example, with initial 8080 and 10
    // attempts, a saved 8085 is tried first and then 8080 to 8089, which may include 8085 again.
    const int lastUsedPort = m_settings.serverPort().value_or(initialPort);

    auto server = std::make_unique<QTcpServer>();
    // The range check comes before the cast so that, for example, 70000 is rejected rather than
    // wrapping to 4464.
    bool bound = lastUsedPort > 0 && lastUsedPort <= 65535 && server->listen(QHostAddress::AnyIPv4, quint16(lastUsedPort));
    int port = lastUsedPort;
    for (int candidate = initialPort; !bound && candidate < initialPort + attempts; ++candidate) {
        if (candidate <= 0 || candidate > 65535)
            continue;
        bound = server->listen(QHostAddress::AnyIPv4, quint16(candidate));
        // port is overwritten on every attempt, but the loop ends as soon as one binds, so it
        // holds the bound port.
        port = candidate;
    }
    if (!bound)
        return portRangeText(initialPort, initialPort + attempts - 1);

    // The listener becomes a member only after a successful bind; on failure the unique_ptr frees
    // it.
    m_server = std::move(server);
    m_server->setMaxPendingConnections(128);
    connect(m_server.get(), &QTcpServer::newConnection, this, &HttpServerManager::acceptPending);
    m_port = port;
    // Saving the port makes the next start try it first.
    m_settings.setServerPort(port);
    return std::nullopt;
}

void HttpServerManager::setConnectionTimeouts(int headTimeoutMs, int stallTimeoutMs)
{
    // These apply only to connections accepted afterwards.
    m_headTimeoutMs = headTimeoutMs;
    m_stallTimeoutMs = stallTimeoutMs;
}

void HttpServerManager::acceptPending()
{
    // Drains the whole queue, since one newConnection signal may stand for several sockets.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        // Each connection deletes itself through deleteLater once it closes or times out.
        auto *connection = new HttpConnection(socket, m_headTimeoutMs, m_stallTimeoutMs, this);
        connect(connection, &HttpConnection::requestReceived, this,
                [this](HttpConnection *connection, const HttpRequest &request) {
                    // An installed handler replaces the built-in routing entirely.
                    if (m_requestHandler)
                        m_requestHandler(connection, request);
                    else
                        handleHttpRequest(connection, request);
                });
    }
}

std::optional<QString> HttpServerManager::_prepareWebAssets()
{
    // stop removes this folder recursively, and the next start rebuilds it.
    m_webRootPath = m_userTempDir + QStringLiteral("/web_assets");
    QDir().mkpath(m_webRootPath);

    // If the manifest cannot be opened, nothing is copied and the critical-file check below
    // decides the outcome.
    QFile manifestFile(m_assetBase + QStringLiteral("AssetManifest.json"));
    if (manifestFile.open(QIODevice::ReadOnly)) {
        // Parsing with exceptions off turns bad JSON into a discarded value, and the is_object
        // test in the loop then ends the loop at once.
        const auto manifest = nlohmann::ordered_json::parse(manifestFile.readAll().toStdString(), nullptr, false);
        const QString prefix = QStringLiteral("assets/web/");
        for (auto it = manifest.begin(); manifest.is_object() && it != manifest.end(); ++it) {
            const QString asset = QString::fromStdString(it.key());
            if (!asset.startsWith(prefix))
                continue;
            // The prefix is stripped, so "assets/web/main.js" becomes web_root/main.js.
            const QString target = m_webRootPath + QLatin1Char('/') + asset.mid(prefix.size());
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile source(m_assetBase + asset);
            // QFile::copy does not overwrite an existing target, so any old copy is removed first.
            QFile::remove(target);
            if (!source.copy(target))
                qCWarning(lcHttpServerManager).noquote()
                    << QStringLiteral("Failed to copy resource file: %1, error: %2").arg(asset, source.errorString());
            else
                QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                  | QFileDevice::ReadOther);
        }
    }

    QStringList missing;
    // Every missing file is collected before failing, so the error lists all of them at once.
    for (const QString &file : criticalFiles) {
        if (!QFileInfo::exists(m_webRootPath + QLatin1Char('/') + file)) {
            qCCritical(lcHttpServerManager).noquote() << "缺少关键文件:" << file;
            missing.append(file);
        }
    }
    if (!missing.isEmpty()) {
        const QString error = missingFilesText(missing);
        qCCritical(lcHttpServerManager).noquote() << "Web assets preparation failed:" << error;
        return error;
    }
    qCInfo(lcHttpServerManager, "Web assets preparation completed");
    return std::nullopt;
}

QCoro::Task<> HttpServerManager::stop()
{
    if (!m_running) {
        qCInfo(lcHttpServerManager, "HTTP server is not running, skipping stop operation");
        co_return;
    }
    publish(ServerState::stopping);
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_port.reset();
    // Deleting the unpacked assets here pairs with _prepareWebAssets recreating them on the next
    // start.
    if (!m_webRootPath.isEmpty())
        QDir(m_webRootPath).removeRecursively();
    m_running = false;
    publish(ServerState::stopped);
}

void HttpServerManager::dispose()
{
    // Only drops the listener; m_running and the published state are left unchanged.
    m_server.reset();
}

void HttpServerManager::handleHttpRequest(HttpConnection *connection, const HttpRequest &request)
{
    // Matches on the still-encoded path.
    if (request.rawPath().startsWith("/files/"))
        handleFileDownloadRequest(connection, request);
    else
        handleStaticFileRequest(connection, request);
}

void HttpServerManager::handleFileDownloadRequest(HttpConnection *connection, const HttpRequest &request)
{
    FileDownloadEndpoint::instance().handleFileDownloadRequest(*this, connection, request);
}

void HttpServerManager::handleStaticFileRequest(HttpConnection *connection, const HttpRequest &request)
{
    // "/" or an empty path maps to index.html; otherwise the leading slash is dropped, so
    // "/js/app.js" becomes "js/app.js". SafePath returns no file for anything it will not resolve
    // inside the web root, which gives a 404.
    const QString path = QUrl::fromPercentEncoding(request.rawPath());
    const QString relativeName = (path.isEmpty() || path == QLatin1String("/")) ? QStringLiteral("index.html") : path.mid(1);
    const std::optional<QString> file = SafePath::resolveFileInside(m_webRootPath, relativeName);
    if (!file) {
        nlohmann::ordered_json body = {{"error", "File not found"}, {"path", relativeName.toStdString()}};
        connection->respond(404, {{"Content-Type", "application/json; charset=utf-8"}},
                            QByteArray::fromStdString(body.dump()));
        return;
    }
    if (request.hasHeader("range")) {
        // No extra headers are passed, so range replies carry no Content-Type or CORS headers.
        _handleRangeRequest(connection, request, *file, {});
        return;
    }
    auto source = std::make_unique<QFile>(*file);
    if (!source->open(QIODevice::ReadOnly)) {
        connection->respond(500, {}, "Server error");
        return;
    }
    HttpHeaders headers = {{"Content-Type", FileTools::getContentType(relativeName).toUtf8()}};
    headers += corsHeaders;
    const qint64 size = source->size();
    connection->streamFile(200, headers, std::move(source), 0, size);
}

void HttpServerManager::_handleRangeRequest(HttpConnection *connection, const HttpRequest &request,
                                            const QString &filePath, HttpHeaders headers)
{
    auto source = std::make_unique<QFile>(filePath);
    if (!source->open(QIODevice::ReadOnly)) {
        qCCritical(lcHttpServerManager).noquote() << "Failed to handle range request:" << source->errorString();
        connection->respond(500, {}, "Error occurred while processing range request");
        return;
    }
    const qint64 fileLength = source->size();
    const std::optional<ByteRange> range = parseByteRange(request.header("range"), fileLength);
    if (!range) {
        connection->respond(416, {{"Content-Range", "bytes */" + QByteArray::number(fileLength)}}, {});
        return;
    }
    // The part's length replaces any length set for the whole file.
    headers.removeIf([](const auto &header) { return header.first.compare("content-length", Qt::CaseInsensitive) == 0; });
    // For example, "bytes 0-499/1000", with Content-Length taken from the range's own length.
    headers += {{"Content-Range", "bytes " + QByteArray::number(range->start) + '-' + QByteArray::number(range->end) + '/'
                                      + QByteArray::number(fileLength)},
                {"Content-Length", QByteArray::number(range->length())},
                {"Accept-Ranges", "bytes"}};
    const ByteRange served = *range;
    // The callback only logs a completed part; a failure is not logged here.
    connection->streamFile(206, headers, std::move(source), served.start, served.length(), [served, fileLength](bool ok) {
        if (ok)
            qCInfo(lcHttpServerManager, "Partial content download completed: byte range %lld-%lld/%lld",
                   served.start, served.end, fileLength);
    });
}
