/*
 * Runs the server end of a WebSocket whose HTTP upgrade request has already been parsed. The
 * constructor answers the handshake, and readyRead then drives a reader that alternates between
 * gathering a frame header and reading that frame's payload. Headers are fully checked before any
 * payload is read. Data frames land in the message buffer and control frames in a separate one, so
 * a ping may arrive between fragments of a message. Outgoing frames go through sendFrame, which
 * pauses reading when the write queue grows past its limit, and the bytesWritten handler resumes
 * it; once m_closing is set no further frame is sent or read.
 */
#include "services/web_server/websocket_channel.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QtEndian>
#include <cstring>
#include <simdjson.h>

Q_LOGGING_CATEGORY(lcWebSocketChannel, "WebSocketChannel")

namespace {

constexpr qint64 smallFrameBytes = 64 * 1024;
// A control frame's payload holds at most 125 bytes, two of which carry the close code, which
// leaves 123 for the reason.
constexpr qsizetype maxCloseReasonBytes = 123;
// What the socket may take from the kernel ahead of the frame reader: without a limit it
// takes everything the kernel holds, tens of megabytes when the receive window has grown.
constexpr qint64 readBufferBytes = 1024 * 1024;

// Matches a comma-separated header value token by token, ignoring surrounding spaces and case, so
// "keep-alive, Upgrade" contains "upgrade".
bool containsToken(const QByteArray &value, const QByteArray &token)
{
    for (const QByteArray &part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Reparents the socket so it lives and dies with the channel. The disconnect and error signals are
// wired before the handshake so that a refused upgrade still reports its end; frame reading is
// wired only when the upgrade was accepted.
WebSocketChannel::WebSocketChannel(QTcpSocket *socket, const HttpRequest &request, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_peerAddress(socket->peerAddress())
    , m_requestUrl(QUrl::fromEncoded(request.target))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(readBufferBytes);
    // Replies and confirmations are small messages that must not wait for the peer's
    // acknowledgement of the previous one.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::disconnected, this, &WebSocketChannel::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &WebSocketChannel::errorOccurred);
    m_valid = acceptUpgrade(request);
    if (!m_valid)
        return;
    connect(m_socket, &QTcpSocket::readyRead, this, &WebSocketChannel::onReadyRead);
    // While reading is paused, each chunk the socket writes out may bring the queue back under the
    // limit, so the read state is re-evaluated; while reading, nothing needs checking here.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_reading)
            updateReading();
    });
    // Bytes that came right behind the request are read once the owner has connected.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &WebSocketChannel::onReadyRead, Qt::QueuedConnection);
}

WebSocketChannel::~WebSocketChannel()
{
    // The socket goes with this object; its last signals must not reach a half-destroyed one.
    m_socket->disconnect(this);
}

// The handshake's reply key: the client's key with the protocol's fixed string appended, hashed
// with SHA-1 and base64-encoded. The peer rejects the upgrade unless this matches what it computes
// itself.
QByteArray WebSocketChannel::acceptKey(const QByteArray &key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// Refuses with 400 unless the request is a GET that asks to upgrade to websocket and carries a key
// that decodes to exactly 16 bytes. A well-formed request for another protocol version gets 426
// naming version 13. Only then is the 101 reply written, with the accept key derived from the
// trimmed key.
bool WebSocketChannel::acceptUpgrade(const HttpRequest &request)
{
    const QByteArray key = request.header("sec-websocket-key").trimmed();
    const bool upgrade = request.method == "GET" && containsToken(request.header("upgrade"), "websocket")
        && containsToken(request.header("connection"), "upgrade");
    if (!upgrade || QByteArray::fromBase64(key).size() != 16) {
        refuseUpgrade("400 Bad Request", {});
        return false;
    }
    if (request.header("sec-websocket-version").trimmed() != "13") {
        refuseUpgrade("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        return false;
    }
    m_socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: "
                    + acceptKey(key) + "\r\n\r\n");
    return true;
}

// Writes an empty response that announces the close, then marks the channel closing and starts a
// graceful disconnect, which lets the queued response be written before the socket closes.
void WebSocketChannel::refuseUpgrade(const QByteArray &status, const QByteArray &extraHeaders)
{
    qCWarning(lcWebSocketChannel).noquote() << "WebSocket upgrade refused:" << QString::fromLatin1(status);
    m_socket->write("HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    m_closing = true;
    m_socket->disconnectFromHost();
}

// Reports ClosingState once a close has begun while the TCP connection is still up, so callers
// that check for ConnectedState stop sending.
QAbstractSocket::SocketState WebSocketChannel::state() const
{
    const QAbstractSocket::SocketState socketState = m_socket->state();
    if (m_closing && socketState == QAbstractSocket::ConnectedState)
        return QAbstractSocket::ClosingState;
    return socketState;
}

QAbstractSocket::SocketError WebSocketChannel::error() const
{
    return m_socket->error();
}

QString WebSocketChannel::errorString() const
{
    return m_socket->errorString();
}

qint64 WebSocketChannel::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

// Records the hold and lets updateReading decide, because the write queue may also be keeping
// reading paused.
void WebSocketChannel::setReadingHeld(bool held)
{
    m_readingHeld = held;
    updateReading();
}

// Reading runs only while it is not held and at most maxQueuedWriteBytes wait to be written.
// Nothing is done when the state is unchanged. On resume, bytes the socket already buffered would
// raise no new readyRead, so a read pass is queued for them.
void WebSocketChannel::updateReading()
{
    const bool reading = !m_readingHeld && m_socket->bytesToWrite() <= maxQueuedWriteBytes;
    if (reading == m_reading)
        return;
    m_reading = reading;
    // A one-byte read buffer keeps the socket from taking more from the kernel.
    m_socket->setReadBufferSize(reading ? readBufferBytes : 1);
    if (reading && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &WebSocketChannel::onReadyRead, Qt::QueuedConnection);
}

qint64 WebSocketChannel::sendTextMessage(const QString &text)
{
    return sendFrame(Opcode::text, text.toUtf8());
}

qint64 WebSocketChannel::sendTextMessage(const QByteArray &utf8)
{
    return sendFrame(Opcode::text, utf8);
}

qint64 WebSocketChannel::sendBinaryMessage(const QByteArray &data)
{
    return sendFrame(Opcode::binary, data);
}

// Does nothing once closing or disconnected, so a second close sends no second frame. The payload
// is the two-byte code in network byte order followed by the reason.
void WebSocketChannel::close(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian<quint16>(quint16(code), payload.data());
    QByteArray text = reason.toUtf8();
    // Cut the reason at a character boundary so that it stays valid UTF-8.
    if (text.size() > maxCloseReasonBytes) {
        // Starting at the first byte to drop, steps back over continuation bytes (10xxxxxx) so the
        // cut lands on a character's first byte. Example: a three-byte character at bytes 122 to
        // 124 has a continuation byte at 123, so cut moves to 122 and the whole character is
        // dropped.
        qsizetype cut = maxCloseReasonBytes;
        while (cut > 0 && (quint8(text[cut]) & 0xc0) == 0x80)
            --cut;
        text.truncate(cut);
    }
    // The frame is queued before m_closing is set because sendFrame refuses to send once closing;
    // disconnectFromHost then closes the socket after the queue is written.
    sendFrame(Opcode::close, payload + text);
    m_closing = true;
    m_socket->disconnectFromHost();
}

// Drops the connection at once, without a close frame and without writing what is still queued.
void WebSocketChannel::abort()
{
    m_closing = true;
    m_socket->abort();
}

// Builds an unmasked frame with FIN set. Lengths under 126 fit in the second byte, lengths up to
// 65535 use marker 126 and two big-endian bytes, and larger ones use marker 127 and eight.
// Example: a 70000-byte payload gets a 10-byte header. Returns 0 without writing once closing or
// disconnected.
qint64 WebSocketChannel::sendFrame(Opcode opcode, const QByteArray &payload)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return 0;
    char header[10];
    qsizetype headerLength = 2;
    header[0] = char(0x80 | quint8(opcode));
    const qint64 length = payload.size();
    if (length < 126) {
        header[1] = char(length);
    } else if (length <= 0xffff) {
        header[1] = char(126);
        qToBigEndian<quint16>(quint16(length), header + 2);
        headerLength = 4;
    } else {
        header[1] = char(127);
        qToBigEndian<quint64>(quint64(length), header + 2);
        headerLength = 10;
    }
    // Small frames go out as one write; large payloads are not copied to join their header.
    if (length <= smallFrameBytes) {
        m_socket->write(QByteArray(header, headerLength) + payload);
    } else {
        m_socket->write(header, headerLength);
        m_socket->write(payload);
    }
    // A large write can push the queue past the limit; reading then pauses until bytesWritten
    // brings it back under.
    if (m_reading && m_socket->bytesToWrite() > maxQueuedWriteBytes)
        updateReading();
    return length;
}

// XORs the data with the 4-byte mask, continuing from byte `phase` of the frame so that a payload
// read in several pieces is unmasked correctly. The key is rotated by the phase and repeated into
// an 8-byte word, so the bulk goes eight bytes at a time, and the rest uses the key byte by byte.
// Example: phase 5 makes the word start with key byte 1. Because both copies use memcpy, the key's
// bytes keep the order they had in the frame.
void WebSocketChannel::unmask(char *data, qsizetype length, quint32 maskKey, qsizetype phase)
{
    uchar key[4];
    std::memcpy(key, &maskKey, sizeof key);
    uchar rotated[8];
    for (int i = 0; i < 8; ++i)
        rotated[i] = key[(phase + i) & 3];
    quint64 word;
    std::memcpy(&word, rotated, sizeof word);
    qsizetype i = 0;
    for (; i + 8 <= length; i += 8) {
        quint64 value;
        std::memcpy(&value, data + i, sizeof value);
        value ^= word;
        std::memcpy(data + i, &value, sizeof value);
    }
    for (; i < length; ++i)
        data[i] = char(quint8(data[i]) ^ key[(phase + i) & 3]);
}

// Alternates between header and payload until the socket runs dry, reading pauses or the channel
// starts closing. Either step returns false when it needs more bytes or has failed the connection.
void WebSocketChannel::onReadyRead()
{
    while (m_reading && !m_closing && m_socket->bytesAvailable() > 0) {
        if (!m_inPayload && !readHeader())
            return;
        if (m_inPayload && !readPayload())
            return;
    }
}

// Reads only as many bytes as the header needs, so no payload byte is taken early. A partial
// header is kept in m_header across calls.
bool WebSocketChannel::readHeader()
{
    qsizetype needed = 2;
    for (;;) {
        if (m_header.size() >= 2) {
            const quint8 second = quint8(m_header[1]);
            const quint8 length = second & 0x7f;
            // Example: a second byte of 0xFE (mask bit set, length marker 126) needs 2 + 2 + 4 = 8
            // bytes.
            needed = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
        }
        if (m_header.size() >= needed)
            break;
        const QByteArray more = m_socket->read(needed - m_header.size());
        if (more.isEmpty())
            return false;
        m_header += more;
    }
    const quint8 first = quint8(m_header[0]);
    const quint8 second = quint8(m_header[1]);
    const quint8 opcode = first & 0x0f;
    const quint8 shortLength = second & 0x7f;
    quint64 length = shortLength;
    if (shortLength == 126)
        length = qFromBigEndian<quint16>(m_header.constData() + 2);
    else if (shortLength == 127)
        length = qFromBigEndian<quint64>(m_header.constData() + 2);
    const bool control = opcode >= 0x8;
    const bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xa);
    m_final = first & 0x80;
    m_opcode = Opcode(opcode);

    // The checks run in this order: reserved bits must be clear, frames must be masked, and only
    // the six known opcodes pass. Control frames must be final and at most 125 bytes, and lengths
    // must be under 2^63. A continuation may only come inside a message and a new data frame only
    // outside one. The message's total size must stay within m_maxMessageSize.
    if ((first & 0x70) != 0)
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Reserved bits set"));
    if (!(second & 0x80))
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Frame is not masked"));
    if (!known)
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Unknown opcode"));
    if (control && (!m_final || length > 125))
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid control frame"));
    if (length >> 63)
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid frame length"));
    if (!control && (m_opcode == Opcode::continuation) != m_inMessage)
        return fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Unexpected continuation"));
    if (!control && qint64(length) > m_maxMessageSize - (m_inMessage ? m_message.size() : 0))
        return fail(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Message too big"));

    // The mask key is always the last four header bytes, whatever the length encoding.
    std::memcpy(&m_maskKey, m_header.constData() + needed - 4, sizeof m_maskKey);
    m_header.clear();
    m_frameLength = qint64(length);
    m_frameRead = 0;
    m_inPayload = true;
    if (control) {
        // Control frames use their own buffer, so a ping between fragments leaves the message
        // being assembled intact.
        m_control.resize(m_frameLength);
    } else {
        if (!m_inMessage) {
            m_inMessage = true;
            m_messageOpcode = m_opcode;
            m_message.clear();
        }
        // The whole frame is made room for at once (untouched memory costs nothing yet), so
        // its payload is read in place instead of being gathered and copied.
        m_messageStart = m_message.size();
        m_message.resize(m_messageStart + m_frameLength);
    }
    // An empty frame has no payload to wait for, so it is finished here; otherwise an empty frame
    // that came last would wait until more bytes arrived.
    if (m_frameLength == 0)
        return readPayload();
    return true;
}

// Reads as much of the frame's payload as the socket holds, straight into its place. Only the
// bytes just read are unmasked, with the count read so far as the mask phase. Returns false while
// the frame is still incomplete.
bool WebSocketChannel::readPayload()
{
    char *target = (m_opcode >= Opcode::close ? m_control.data() : m_message.data() + m_messageStart) + m_frameRead;
    const qint64 wanted = m_frameLength - m_frameRead;
    if (wanted > 0) {
        const qint64 got = m_socket->read(target, wanted);
        if (got <= 0)
            return false;
        unmask(target, got, m_maskKey, m_frameRead);
        m_frameRead += got;
        if (m_frameRead < m_frameLength)
            return false;
    }
    m_inPayload = false;
    finishFrame();
    return true;
}

void WebSocketChannel::finishFrame()
{
    switch (m_opcode) {
    // A ping is answered with a pong that carries the same payload; a pong needs nothing.
    case Opcode::ping:
        sendFrame(Opcode::pong, m_control);
        return;
    case Opcode::pong:
        return;
    case Opcode::close: {
        // The peer's code is echoed when it is one a peer may send.
        const int code = m_control.size() >= 2 ? qFromBigEndian<quint16>(m_control.constData()) : 1000;
        const bool sendable =
            code >= 1000 && code < 5000 && code != 1004 && code != 1005 && code != 1006 && code != 1015;
        // A one-byte payload, or a code a peer may not send such as 1005, fails the connection
        // with a protocol error. An empty payload counts as 1000 and is echoed.
        if (m_control.size() == 1 || !sendable)
            fail(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid close frame"));
        else
            close(QWebSocketProtocol::CloseCode(code));
        return;
    }
    default:
        break;
    }
    // A non-final data frame leaves its payload in m_message and waits for the continuation
    // frames.
    if (!m_final)
        return;
    m_inMessage = false;
    // The buffer is moved out, so the next message starts from an empty one.
    QByteArray message = std::exchange(m_message, QByteArray());
    if (m_messageOpcode == Opcode::text) {
        // Only the whole text message is checked as UTF-8, because a character may be split across
        // fragments.
        if (!simdjson::validate_utf8(message.constData(), size_t(message.size()))) {
            fail(QWebSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 in a text message"));
            return;
        }
        Q_EMIT textMessageReceived(message);
    } else {
        Q_EMIT binaryMessageReceived(message);
    }
}

// Returning false lets readHeader stop the read loop in the same statement that closes the
// connection.
bool WebSocketChannel::fail(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    qCWarning(lcWebSocketChannel).noquote() << "Closing a WebSocket connection:" << reason;
    close(code, reason);
    return false;
}

// Marks the channel closing so no more frames are sent or read, and emits disconnected at most
// once.
void WebSocketChannel::onDisconnected()
{
    m_closing = true;
    if (m_disconnectedSent)
        return;
    m_disconnectedSent = true;
    Q_EMIT disconnected();
}
