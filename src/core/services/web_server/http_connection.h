#pragma once

#include "services/web_server/http_request.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One client connection of the listener: reads one request head, then writes one response
// and closes. File bodies are streamed with back-pressure, so a slow or stalled reader never
// makes the process buffer more than a few megabytes.
class HttpConnection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnection)

public:
    static constexpr int headTimeoutMs = 15000;
    static constexpr int stallTimeoutMs = 60000;

    HttpConnection(QTcpSocket *socket, int headTimeoutMs, int stallTimeoutMs, QObject *parent = nullptr);
    ~HttpConnection() override;

    QHostAddress peerAddress() const;
    bool hasResponded() const { return m_responded; }

    // Writes a complete response and closes. A HEAD request gets the head only.
    void respond(int status, HttpHeaders headers, const QByteArray &body);
    // Streams length bytes of the file from offset; done(true) once they are all written.
    void streamFile(int status, HttpHeaders headers, std::unique_ptr<QFile> file, qint64 offset, qint64 length,
                    std::function<void(bool)> done = {});
    // Hands the socket, its request head still unread, to a new owner; this object goes away.
    QTcpSocket *takeSocket();

Q_SIGNALS:
    void requestReceived(HttpConnection *connection, const HttpRequest &request);

private:
    void onReadyRead();
    void writeHead(int status, const HttpHeaders &headers, qint64 contentLength);
    void pump();
    void finishStream(bool ok);
    void closeSoon();

    QPointer<QTcpSocket> m_socket;
    QTimer m_timer;
    int m_stallTimeoutMs;
    HttpRequest m_request;
    bool m_headRead = false;
    bool m_responded = false;
    std::unique_ptr<QFile> m_file;
    qint64 m_remaining = 0;
    std::function<void(bool)> m_streamDone;
};
