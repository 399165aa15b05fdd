/*
 * Answers a file download on an HTTP connection. It splits the percent-encoded path into device
 * id, transfer id and file name, and checks the query token against the token manager for the
 * normalized peer address and against the path's transfer and device. It then resolves the name
 * inside the transfer's send directory and either hands a Range request to the server manager or
 * streams the whole file. handleFileDownloadRequest switches the wake lock on before serve runs.
 * Each error answer goes through the refuse lambda, which switches the lock off again; a streamed
 * answer switches it off in the stream's completion callback, or, for a range answer, when a
 * WakeLockRelease child of the connection is destroyed.
 */
#include "services/web_server/file_download_endpoint.h"

#include "platform/wake_lock.h"
#include "services/download_token_manager.h"
#include "services/web_server/http_connection.h"
#include "services/web_server/http_request.h"
#include "services/web_server/http_server_manager.h"
#include "utils/file_tools.h"
#include "utils/path_manager.h"
#include "utils/safe_path.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>
#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcFileDownloadEndpoint, "FileDownloadEndpoint")

namespace {

// Set by setInstance; while it is non-null, instance() returns it instead of the built-in static
// endpoint.
FileDownloadEndpoint *s_override = nullptr;

// Switches the wake lock off when its parent, the connection, goes away, however it ends.
class WakeLockRelease final : public QObject
{
public:
    WakeLockRelease(WakeLock &lock, QObject *parent) : QObject(parent), m_lock(lock) {}
    // Qt deletes the connection's children with it, so this runs when the range answer completes,
    // fails or is cut off alike.
    ~WakeLockRelease() override
    {
        m_lock.disable();
        qCInfo(lcFileDownloadEndpoint, "File download ended, screen auto-sleep restored");
    }

private:
    WakeLock &m_lock;
};

// Headers for the JSON error bodies; the plain-text refusals are sent with no headers.
const HttpHeaders jsonHeaders = {{"Content-Type", "application/json; charset=utf-8"}};

// ordered_json keeps the keys in insertion order, e.g. {"error":"IP_MISMATCH","message":"Download
// token IP address mismatch"}.
QByteArray errorBody(const char *code, const char *message)
{
    return QByteArray::fromStdString(nlohmann::ordered_json{{"error", code}, {"message", message}}.dump());
}

} // namespace

FileDownloadEndpoint::FileDownloadEndpoint(DownloadTokenManager &tokens, SendDirLookup sendDir, WakeLock &wakeLock)
    : m_tokens(tokens)
    , m_sendDir(std::move(sendDir))
    , m_wakeLock(wakeLock)
{
}

FileDownloadEndpoint &FileDownloadEndpoint::instance()
{
    if (s_override)
        return *s_override;
    static FileDownloadEndpoint endpoint(
        DownloadTokenManager::instance(),
        [](const QString &transferId) {
            // init() is called before every lookup, so the lookup does not depend on some earlier
            // caller having initialised the paths.
            PathManager::instance().init();
            return PathManager::instance().getSendFileDir(transferId);
        },
        WakeLock::instance());
    return endpoint;
}

void FileDownloadEndpoint::setInstance(FileDownloadEndpoint *endpoint)
{
    s_override = endpoint;
}

QString FileDownloadEndpoint::normalizedAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    // IPv6 loopback ::1 is reported as 127.0.0.1.
    if (address.isLoopback())
        return QStringLiteral("127.0.0.1");
    return address.toString();
}

QByteArray FileDownloadEndpoint::encodeUriComponent(const QString &text)
{
    // Unreserved characters and !'()* stay literal, e.g. "a b(1).txt" becomes "a%20b(1).txt".
    return QUrl::toPercentEncoding(text, "!'()*");
}

void FileDownloadEndpoint::handleFileDownloadRequest(HttpServerManager &server, HttpConnection *connection,
                                                     const HttpRequest &request)
{
    // The lock goes on before any check, so every path through serve must end by switching it off.
    m_wakeLock.enable();
    qCInfo(lcFileDownloadEndpoint, "下载开始，已开启屏幕常亮");
    serve(server, connection, request);
}

void FileDownloadEndpoint::serve(HttpServerManager &server, HttpConnection *connection, const HttpRequest &request)
{
    // Taken as a local so the lambdas below capture the lock itself, not the endpoint.
    WakeLock &wakeLock = m_wakeLock;
    // Every answer that is not a stream ends the request here.
    auto refuse = [&](int status, const HttpHeaders &headers, const QByteArray &body) {
        connection->respond(status, headers, body);
        wakeLock.disable();
    };

    // Splitting happens before decoding, so an encoded slash stays inside its segment. For
    // example, "/files/dev1/tr9/a%2Fb.txt" becomes ["files","dev1","tr9","a/b.txt"] once the
    // leading empty segment is dropped; the first segment is never read.
    QList<QByteArray> rawSegments = request.rawPath().split('/');
    if (!rawSegments.isEmpty() && rawSegments.first().isEmpty())
        rawSegments.removeFirst();
    QStringList segments;
    for (const QByteArray &segment : rawSegments)
        segments.append(QUrl::fromPercentEncoding(segment));
    // "/files/dev1/tr9" has only three segments, so it gets 400.
    if (segments.size() < 4) {
        refuse(400, {}, "Invalid file path");
        return;
    }
    const QString deviceId = segments.at(1);
    const QString transferId = segments.at(2);
    const QString fileName = segments.mid(3).join(QLatin1Char('/'));
    const QString clientIp = normalizedAddress(connection->peerAddress());
    const QUrlQuery query = request.query();
    // An absent token is refused here, while "?token=" with an empty value goes on to validation.
    const bool hasToken = query.hasQueryItem(QStringLiteral("token"));
    const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    qCInfo(lcFileDownloadEndpoint).noquote()
        << QStringLiteral("下载请求: deviceId=%1, transferId=%2, fileName=%3, clientIp=%4, token=%5")
               .arg(deviceId, transferId, fileName, clientIp,
                    hasToken ? DownloadTokenManager::shortToken(token) : QStringLiteral("null"));

    if (!hasToken) {
        qCWarning(lcFileDownloadEndpoint).noquote() << "下载请求缺少令牌, clientIp=" << clientIp;
        refuse(403, {}, "Forbidden: Download token required");
        return;
    }
    switch (m_tokens.validateToken(token, clientIp)) {
    case TokenValidationResult::notFound:
        qCWarning(lcFileDownloadEndpoint).noquote()
            << "令牌无效:" << DownloadTokenManager::shortToken(token) << "clientIp=" << clientIp;
        refuse(403, jsonHeaders, errorBody("TOKEN_NOT_FOUND", "Invalid or expired download token"));
        return;
    case TokenValidationResult::ipMismatch:
        qCWarning(lcFileDownloadEndpoint).noquote()
            << "令牌IP不匹配:" << DownloadTokenManager::shortToken(token) << "clientIp=" << clientIp;
        refuse(403, jsonHeaders, errorBody("IP_MISMATCH", "Download token IP address mismatch"));
        return;
    case TokenValidationResult::valid:
        break;
    }
    // A valid token must also have been issued for this path's transfer and device; a record that
    // is gone by now fails here too.
    const std::optional<DownloadToken> record = m_tokens.tokenRecord(token);
    if (!record || record->transferId != transferId || record->deviceId != deviceId) {
        qCWarning(lcFileDownloadEndpoint).noquote()
            << "令牌与请求不符:" << DownloadTokenManager::shortToken(token) << "clientIp=" << clientIp;
        refuse(403, jsonHeaders, errorBody("VALIDATION_FAILED", "Token validation failed"));
        return;
    }
    // The probe result is only logged; the download continues either way.
    if (m_probe && !m_probe(deviceId, clientIp))
        qCWarning(lcFileDownloadEndpoint).noquote() << "设备连接状态异常，但令牌有效，继续下载:" << deviceId;

    // Without a lookup, or with an empty directory, filePath stays empty and the answer is 404.
    const QString sendDir = m_sendDir ? m_sendDir(transferId) : QString();
    const std::optional<QString> filePath =
        sendDir.isEmpty() ? std::nullopt : SafePath::resolveFileInside(sendDir, fileName);
    qCInfo(lcFileDownloadEndpoint).noquote()
        << "文件路径:" << QDir(sendDir).filePath(fileName) << "存在:" << filePath.has_value();
    if (!filePath) {
        if (!sendDir.isEmpty() && QFileInfo(sendDir).isDir())
            qCInfo(lcFileDownloadEndpoint).noquote() << "发送目录内容:" << QDir(sendDir).entryList(QDir::Files);
        else
            qCInfo(lcFileDownloadEndpoint, "发送目录不存在");
        refuse(404, {}, "File not found or deleted");
        return;
    }

    const QByteArray encodedName = encodeUriComponent(fileName);
    // Images and videos open in the browser; anything else is offered as a download.
    const QByteArray disposition = (FileTools::isImage(fileName) || FileTools::isVideo(fileName)) ? "inline" : "attachment";
    HttpHeaders headers = {
        {"Content-Type", FileTools::getContentType(fileName).toUtf8()},
        {"Content-Disposition", disposition + "; filename=\"" + encodedName + '"'},
        {"Content-Length", QByteArray::number(QFileInfo(*filePath).size())},
        {"Accept-Ranges", "bytes"},
    };

    // The range handler receives these headers, including the whole file's Content-Length.
    if (request.hasHeader("range")) {
        // The range answer streams on; the lock goes off when the connection is gone.
        new WakeLockRelease(wakeLock, connection);
        server._handleRangeRequest(connection, request, *filePath, headers);
        return;
    }

    // Ownership of the file passes to streamFile.
    auto file = std::make_unique<QFile>(*filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        qCCritical(lcFileDownloadEndpoint).noquote() << "File download request failed:" << file->errorString();
        refuse(500, {}, "Server error");
        qCInfo(lcFileDownloadEndpoint, "Download error occurred, screen auto-sleep restored");
        return;
    }
    const qint64 size = file->size();
    // Called with ok false when the connection ends before the whole size is sent; in both cases
    // the lock goes off.
    connection->streamFile(200, headers, std::move(file), 0, size, [&wakeLock, fileName](bool ok) {
        if (ok)
            qCInfo(lcFileDownloadEndpoint).noquote() << "File download completed:" << fileName;
        else
            qCCritical(lcFileDownloadEndpoint).noquote() << "File download request failed: connection ended early";
        wakeLock.disable();
        qCInfo(lcFileDownloadEndpoint, "File download ended, screen auto-sleep restored");
    });
}
