#pragma once

#include "models/server_state.h"
#include "services/web_server/http_connection.h"

#include <QObject>
#include <QTcpServer>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class NetworkUtility;
class SettingsService;

// Owns the listening socket: prepares the served web client, picks the LAN address and a
// port of the configured range, publishes its state and answers plain HTTP requests.
class HttpServerManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpServerManager)

public:
    using RequestHandler = std::function<void(HttpConnection *, const HttpRequest &)>;

    static inline const QString noAddressText = QStringLiteral(
        "Unable to get device IP address. Possible causes:\n1. Device not connected to Wi-Fi or Ethernet\n"
        "2. Network interface disabled\n3. Network configuration error\n\nSuggested solutions:\n"
        "- Check Wi-Fi connection status\n- Ensure device is connected to LAN\n- Restart network connection\n"
        "- Check network settings");

    HttpServerManager(SettingsService &settings, NetworkUtility &network, QString userTempDir,
                      QObject *parent = nullptr);
    ~HttpServerManager() override;

    // Returns the failure text, or nothing when the listener runs.
    QCoro::Task<std::optional<QString>> initialize();
    QCoro::Task<> stop();
    void dispose();

    // Every request goes to this handler once set; otherwise to handleHttpRequest.
    void setRequestHandler(RequestHandler handler) { m_requestHandler = std::move(handler); }
    void handleHttpRequest(HttpConnection *connection, const HttpRequest &request);
    void handleStaticFileRequest(HttpConnection *connection, const HttpRequest &request);
    void handleFileDownloadRequest(HttpConnection *connection, const HttpRequest &request);
    // Answers a request that carries "Range" with the requested part of the file.
    void _handleRangeRequest(HttpConnection *connection, const HttpRequest &request, const QString &filePath,
                             HttpHeaders headers);

    // Where the packed web client is read from: ":/" (the application's resources) unless a
    // test points it at a directory holding an AssetManifest.json.
    void setAssetBase(const QString &base) { m_assetBase = base; }
    void setConnectionTimeouts(int headTimeoutMs, int stallTimeoutMs);

    bool isRunning() const { return m_running; }
    int port() const;
    std::optional<QString> serverIp() const { return m_serverIp; }
    ServerState serverState() const { return m_state; }
    QString webRoot() const { return m_webRootPath; }

    static inline const QStringList criticalFiles = {QStringLiteral("index.html"), QStringLiteral("js/connection.js"),
                                                     QStringLiteral("main.js")};

Q_SIGNALS:
    void serverStateChanged(ServerState state);

private:
    QCoro::Task<std::optional<QString>> _start();
    std::optional<QString> _prepareWebAssets();
    QCoro::Task<std::optional<QString>> _findLocalIp();
    std::optional<QString> _bindPort();
    void publish(ServerState state);
    void acceptPending();

    SettingsService &m_settings;
    NetworkUtility &m_network;
    QString m_userTempDir;
    QString m_webRootPath;
    std::unique_ptr<QTcpServer> m_server;
    std::optional<int> m_port;
    std::optional<QString> m_serverIp;
    bool m_running = false;
    ServerState m_state = ServerState::stopped;
    RequestHandler m_requestHandler;
    QString m_assetBase = QStringLiteral(":/");
    int m_headTimeoutMs = HttpConnection::headTimeoutMs;
    int m_stallTimeoutMs = HttpConnection::stallTimeoutMs;
};
