/*
 * Serves one request per TCP connection. The constructor arms the timer as a head deadline, and
 * onReadyRead peeks until the parser decides. It then either refuses with a 4xx status or emits
 * requestReceived. The handler answers with respond, streamFile or takeSocket, and only the first
 * of these takes effect. During streamFile, each bytesWritten signal calls pump, which refills the
 * socket up to a byte limit and restarts the same timer as a stall deadline. Once nothing is left
 * to write, pump or closeSoon disconnects.
 */
#include "services/web_server/http_connection.h"

#include "services/web_server/http_head_parser.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHttpConnection, "HttpConnection")

namespace {

// The loop stops adding blocks once this much is queued, but it may overshoot by up to one block.
// For example, with 3.5 MiB queued, one more 1 MiB block is written, leaving 4.5 MiB.
constexpr qint64 highWaterBytes = 4 * 1024 * 1024;
constexpr qint64 readBlockBytes = 1024 * 1024;

// Unknown codes get the generic phrase, and the number itself is still sent.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, int headTimeoutMs, int stallTimeoutMs, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_stallTimeoutMs(stallTimeoutMs)
{
    // Making the socket a child means deleteLater frees it along with this object, unless
    // takeSocket has detached it first.
    socket->setParent(this);
    m_request.remoteAddress = socket->peerAddress();
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    // Any pending streamFile callback is told false before the object goes away.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        finishStream(false);
        deleteLater();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::pump);
    // A client that never completes its head, or stops reading a download, is dropped.
    m_timer.setSingleShot(true);
    // Before the head arrives this is the head deadline; after that it is the stall or close
    // deadline.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        qCDebug(lcHttpConnection) << "连接超时，关闭" << m_request.remoteAddress.toString();
        finishStream(false);
        if (m_socket)
            m_socket->abort();
        deleteLater();
    });
    m_timer.start(headTimeoutMs);
    // Bytes that arrived before the readyRead connection was made would raise no new signal, so a
    // queued call reads them once the constructor has returned.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection()
{
    finishStream(false);
}

QHostAddress HttpConnection::peerAddress() const
{
    return m_request.remoteAddress;
}

void HttpConnection::onReadyRead()
{
    if (!m_socket)
        return;
    // Extra bytes are discarded rather than parsed as a second request.
    if (m_headRead) {
        // One request per connection: whatever follows the head is not read.
        m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    // Peek until the head is whole: it is taken from the socket only once it parsed.
    const QByteArray received = m_socket->peek(HttpHeadParser::maxHeadSize + 1);
    // Peeking one byte past the limit lets the parser tell a head of exactly maxHeadSize apart
    // from one that runs over it.
    HttpHeadParser::Outcome outcome = HttpHeadParser::parse(received);
    switch (outcome.kind) {
    case HttpHeadParser::Outcome::needMore:
        return;
    case HttpHeadParser::Outcome::headTooLarge:
        // This is set before replying so that later bytes are skipped instead of being parsed
        // again.
        m_headRead = true;
        respond(431, {{"Content-Type", "text/plain"}}, "Request header fields too large");
        return;
    case HttpHeadParser::Outcome::malformed:
        m_headRead = true;
        respond(400, {{"Content-Type", "text/plain"}}, "Bad request");
        return;
    case HttpHeadParser::Outcome::hasBody:
        m_headRead = true;
        respond(413, {{"Content-Type", "text/plain"}}, "Request bodies are not accepted");
        return;
    case HttpHeadParser::Outcome::complete:
        break;
    }
    m_headRead = true;
    m_timer.stop();
    // The parser knows nothing of the peer, so the address captured in the constructor is carried
    // over.
    outcome.request.remoteAddress = m_request.remoteAddress;
    m_request = outcome.request;
    m_socket->skip(outcome.headLength);
    Q_EMIT requestReceived(this, m_request);
}

// Setting m_responded makes later respond or streamFile calls do nothing. Disconnecting and
// unparenting the socket keeps it alive, and free of this object's handlers, when deleteLater
// runs.
QTcpSocket *HttpConnection::takeSocket()
{
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    m_responded = true;
    m_timer.stop();
    if (socket) {
        socket->disconnect(this);
        socket->setParent(nullptr);
    }
    deleteLater();
    return socket;
}

void HttpConnection::writeHead(int status, const HttpHeaders &headers, qint64 contentLength)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : headers) {
        // A Content-Length supplied by the caller, matched case-insensitively, wins over the
        // computed one.
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
        head += name + ": " + value + "\r\n";
    }
    if (!hasLength)
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
}

void HttpConnection::respond(int status, HttpHeaders headers, const QByteArray &body)
{
    // A second response is dropped silently.
    if (m_responded || !m_socket)
        return;
    m_responded = true;
    writeHead(status, headers, body.size());
    // A HEAD reply still announces the body's length but sends no body.
    if (!m_request.isHead())
        m_socket->write(body);
    closeSoon();
}

void HttpConnection::streamFile(int status, HttpHeaders headers, std::unique_ptr<QFile> file, qint64 offset,
                                qint64 length, std::function<void(bool)> done)
{
    if (m_responded || !m_socket) {
        if (done)
            done(false);
        return;
    }
    m_responded = true;
    writeHead(status, headers, length);
    // HEAD or zero length finishes at once and counts as success. A failed seek reports false, but
    // the head announcing the length has already been written.
    if (m_request.isHead() || length == 0 || !file->seek(offset)) {
        const bool ok = m_request.isHead() || length == 0;
        if (done)
            done(ok);
        closeSoon();
        return;
    }
    m_file = std::move(file);
    m_remaining = length;
    m_streamDone = std::move(done);
    pump();
}

void HttpConnection::pump()
{
    if (!m_socket)
        return;
    if (!m_file) {
        if (m_responded && m_socket->bytesToWrite() == 0)
            m_socket->disconnectFromHost();
        return;
    }
    // Each round restarts the stall timer. If the reader stops draining, no bytesWritten arrives
    // and the timeout aborts the connection.
    m_timer.start(m_stallTimeoutMs);
    while (m_remaining > 0 && m_socket->bytesToWrite() < highWaterBytes) {
        const QByteArray block = m_file->read(qMin(readBlockBytes, m_remaining));
        // A read that comes back empty before the announced length is reached ends the stream with
        // false and aborts, so the client sees a cut-off body rather than a clean close.
        if (block.isEmpty()) {
            qCWarning(lcHttpConnection) << "文件读取失败:" << m_file->fileName() << m_file->errorString();
            finishStream(false);
            m_socket->abort();
            return;
        }
        // For example, 2.5 MiB is sent as blocks of 1 MiB, 1 MiB and 0.5 MiB.
        m_remaining -= block.size();
        m_socket->write(block);
    }
    if (m_remaining == 0) {
        // True here means every byte has been queued to the socket, not that the peer has received
        // it.
        finishStream(true);
        closeSoon();
    }
}

void HttpConnection::finishStream(bool ok)
{
    m_file.reset();
    // The callback is cleared before it is called, so it runs at most once even though the
    // destructor, the disconnect handler and the timeout all call finishStream.
    if (auto done = std::exchange(m_streamDone, nullptr))
        done(ok);
}

void HttpConnection::closeSoon()
{
    // The timer now bounds the close. If the peer never drains the queue, the timeout aborts the
    // connection.
    m_timer.start(m_stallTimeoutMs);
    if (m_socket && m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
    // Otherwise pump() closes once the last byte has left.
}
