#pragma once

#include <QString>
#include <functional>

class DownloadTokenManager;
class HttpConnection;
class HttpServerManager;
class QHostAddress;
class WakeLock;
struct HttpRequest;

// Serves "/files/{deviceId}/{transferId}/{fileName}?token={token}": checks the token and the
// requesting address, then streams the file from the transfer's send directory, whole or by
// byte range. The wake lock is on while a request is handled and always off again after.
class FileDownloadEndpoint final
{
public:
    // The per-transfer send directory (created when absent); empty for an unusable id.
    using SendDirLookup = std::function<QString(const QString &transferId)>;
    // Diagnostics only: whether the device has a live connection from clientIp.
    using ConnectionProbe = std::function<bool(const QString &deviceId, const QString &clientIp)>;

    FileDownloadEndpoint(DownloadTokenManager &tokens, SendDirLookup sendDir, WakeLock &wakeLock);
    FileDownloadEndpoint(const FileDownloadEndpoint &) = delete;
    FileDownloadEndpoint &operator=(const FileDownloadEndpoint &) = delete;

    static FileDownloadEndpoint &instance();
    static void setInstance(FileDownloadEndpoint *endpoint);

    void setConnectionProbe(ConnectionProbe probe) { m_probe = std::move(probe); }
    void handleFileDownloadRequest(HttpServerManager &server, HttpConnection *connection, const HttpRequest &request);

    // The address form tokens are issued for: plain IPv4, loopback as 127.0.0.1.
    static QString normalizedAddress(const QHostAddress &address);
    // A file name as a URI component, as browsers encode one.
    static QByteArray encodeUriComponent(const QString &text);

private:
    void serve(HttpServerManager &server, HttpConnection *connection, const HttpRequest &request);

    DownloadTokenManager &m_tokens;
    SendDirLookup m_sendDir;
    WakeLock &m_wakeLock;
    ConnectionProbe m_probe;
};
