/*
 * A small WebSocket client on a raw QTcpSocket that acts like the browser side of the app. It
 * makes the upgrade handshake, writes masked frames, and reassembles incoming frames into JSON or
 * binary messages. It seals and opens payloads with libsodium box keys, using a shared key derived
 * from the desktop's public key. Incoming text messages collect in a list; the waiting helpers run
 * the event loop until a wanted message is there and take it out. Sealed envelopes are opened on
 * demand into a second list. acceptDesktopKeys must succeed before sealing or opening can use the
 * shared key.
 */
#include "test_ws_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QScopeGuard>
#include <QUuid>
#include <QtEndian>
#include <cstring>
#include <sodium.h>

namespace {

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// Runs the event loop until `done` holds or the time is up.
template<typename Predicate>
bool spinUntil(Predicate done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Wakes the wait at least every 5 ms; any socket event wakes it sooner.
    QTimer tick;
    // Without this timer, processEvents with WaitForMoreEvents could block with no event arriving
    // and the time-out would never be checked.
    tick.start(5);
    // The condition is checked before the clock, so a time-out of 0 means exactly one check with
    // no event processing at all.
    while (!done()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // processEvents does not run deferred deletes in such a loop, so objects released with
        // deleteLater are deleted here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace

bool TestWsClient::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    return spinUntil(done, timeoutMs);
}

TestWsClient::TestWsClient(QString deviceId, QHostAddress source, QObject *parent)
    : QObject(parent)
    , m_deviceId(deviceId.isEmpty() ? QStringLiteral("web_") + QUuid::createUuid().toString(QUuid::Id128) : deviceId)
    , m_source(std::move(source))
{
    // Repeated calls are harmless; only a negative result means libsodium cannot be used.
    if (sodium_init() < 0)
        qFatal("libsodium failed to initialise");
    m_boxPublic.resize(crypto_box_PUBLICKEYBYTES);
    m_boxSecret.resize(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(reinterpret_cast<unsigned char *>(m_boxPublic.data()),
                       reinterpret_cast<unsigned char *>(m_boxSecret.data()));
    m_signPublic.resize(crypto_sign_PUBLICKEYBYTES);
    m_signSecret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_signPublic.data()),
                        reinterpret_cast<unsigned char *>(m_signSecret.data()));
    connect(&m_socket, &QTcpSocket::readyRead, this, &TestWsClient::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] { m_closed = true; });
}

TestWsClient::~TestWsClient()
{
    m_socket.abort();
}

QByteArray TestWsClient::pathWithDeviceInfo(const Json &deviceInfo, const QByteArray &path)
{
    const QByteArray json = QByteArray::fromStdString(deviceInfo.dump());
    // Encoded twice: the first pass turns a space into "%20", and the second turns its '%' into
    // "%25", giving "%2520".
    return path + "?deviceInfo=" + QUrl::toPercentEncoding(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(json))));
}

TestWsClient::Json TestWsClient::browserDeviceInfo() const
{
    return Json{{"id", text(m_deviceId)},
                {"name", "Chrome/120.0"},
                {"platform", "Linux"},
                {"deviceType", "Linux computer"},
                {"isWebDevice", m_webDevice}};
}

void TestWsClient::openAsync(quint16 port, const QByteArray &pathAndQuery)
{
    QByteArray nonce(16, '\0');
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    // Sixteen random bytes, base64-encoded, as the handshake key; onReadyRead checks the server's
    // answer against it.
    m_handshakeKey = nonce.toBase64();
    const QByteArray request = "GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_handshakeKey
        + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Like a browser's, the socket sends small messages at once.
    connect(
        &m_socket, &QTcpSocket::connected, this,
        [this, request] {
            m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_socket.write(request);
        },
        Qt::SingleShotConnection);
    // Binding to m_source with port 0 makes the connection come from the chosen local address.
    m_socket.bind(m_source, 0);
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

bool TestWsClient::open(quint16 port, const QByteArray &pathAndQuery, int timeoutMs)
{
    openAsync(port, pathAndQuery);
    // True only once the upgrade succeeded; a close or a time-out gives false.
    return spinUntil([this] { return m_upgraded || m_closed; }, timeoutMs) && m_upgraded;
}

void TestWsClient::setReading(bool reading)
{
    m_reading = reading;
    // While not reading, Qt buffers at most one byte, so unread data stays in the kernel and
    // pushes back on the sender; 0 means unlimited.
    m_socket.setReadBufferSize(reading ? 0 : 1);
    if (reading)
        QMetaObject::invokeMethod(this, &TestWsClient::onReadyRead, Qt::QueuedConnection);
}

void TestWsClient::onReadyRead()
{
    if (!m_reading)
        return;
    m_buffer += m_socket.readAll();
    if (!m_upgraded) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_buffer.left(end);
        m_buffer.remove(0, end + 4);
        // The expected Sec-WebSocket-Accept value: SHA-1 of the key plus the protocol's fixed
        // suffix, in base64.
        const QByteArray expected = QCryptographicHash::hash(m_handshakeKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                             QCryptographicHash::Sha1)
                                        .toBase64();
        // Anything but a 101 carrying that value closes the client. Bytes after the header stay in
        // the buffer and are parsed as frames.
        if (!head.startsWith("HTTP/1.1 101") || !head.contains(expected)) {
            m_closed = true;
            m_socket.abort();
            return;
        }
        m_upgraded = true;
    }
    parseFrames();
}

void TestWsClient::parseFrames()
{
    // Frames are taken from the front by an offset and dropped at once: thousands of small
    // frames in one read would otherwise be copied down one by one.
    qsizetype start = 0;
    // Whatever way the loop ends, the bytes of the frames already consumed are removed from the
    // buffer.
    const auto consumed = qScopeGuard([&] { m_buffer.remove(0, start); });
    for (;;) {
        if (m_buffer.size() - start < 2)
            return;
        const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData() + start);
        const bool fin = bytes[0] & 0x80;
        const quint8 opcode = bytes[0] & 0x0f;
        quint64 length = bytes[1] & 0x7f;
        qsizetype offset = 2;
        // Length 126 means a 16-bit length follows and 127 a 64-bit one; each returns to wait when
        // the extended length is not all there yet.
        if (length == 126) {
            if (m_buffer.size() - start < 4)
                return;
            length = qFromBigEndian<quint16>(bytes + 2);
            offset = 4;
        } else if (length == 127) {
            if (m_buffer.size() - start < 10)
                return;
            length = qFromBigEndian<quint64>(bytes + 2);
            offset = 10;
        }
        // Waits for the whole payload before taking the frame.
        if (quint64(m_buffer.size() - start - offset) < length)
            return;
        const QByteArray payload = m_buffer.mid(start + offset, qsizetype(length));
        start += offset + qsizetype(length);
        if (opcode == 0x8) {
            // A close without a payload gets code 1005; the close is echoed with the code only
            // while still connected.
            m_closeCode = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
            m_closeReason = QString::fromUtf8(payload.mid(2));
            if (m_socket.state() == QAbstractSocket::ConnectedState)
                writeFrame(0x8, payload.left(2), true);
            m_closed = true;
            m_socket.disconnectFromHost();
            return;
        }
        if (opcode == 0x9) {
            // Pings are answered at once with a pong carrying the same payload.
            writeFrame(0xA, payload, true);
            continue;
        }
        if (opcode == 0xA) {
            // Only the first 1000 pong payloads are kept, but every pong is counted.
            if (m_pongs.size() < 1000)
                m_pongs.append(payload);
            ++m_pongCount;
            continue;
        }
        m_fragment += payload;
        // Fragments add up in m_fragment until a frame with the fin bit ends the message.
        if (!fin)
            continue;
        const QByteArray message = std::exchange(m_fragment, {});
        if (opcode == 0x2) {
            m_binary.append(message);
        } else {
            // Text that is not valid JSON is dropped, but it still counts as an arrived message.
            Json parsed = Json::parse(message.toStdString(), nullptr, false);
            if (!parsed.is_discarded())
                m_received.append(std::move(parsed));
        }
        ++m_arrived;
        // A receiver may run the event loop and so read and parse again: the buffer must
        // start at the next frame by then.
        m_buffer.remove(0, std::exchange(start, 0));
        Q_EMIT messageReceived();
    }
}

void TestWsClient::writeFrame(quint8 opcode, QByteArrayView payload, bool fin)
{
    m_socket.write(encodeFrame(opcode, payload, {}, fin));
}

QByteArray TestWsClient::encodeFrame(quint8 opcode, QByteArrayView head, QByteArrayView body, bool fin)
{
    QByteArray frame;
    // The payload length covers head and body together, so two pieces can share one frame without
    // joining them first.
    const auto length = quint64(head.size() + body.size());
    // Fourteen bytes cover the largest header: 2 bytes, 8 bytes of extended length and the 4-byte
    // mask.
    frame.reserve(qsizetype(length) + 14);
    frame.append(char((fin ? 0x80 : 0) | opcode));
    // 125 bytes fit in the length byte, up to 65535 use the 16-bit form, and anything larger the
    // 64-bit form. The 0x80 bit marks the frame as masked, which every client frame must be.
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        frame.append(char(0x80 | 126));
        uchar be[2];
        qToBigEndian<quint16>(quint16(length), be);
        frame.append(reinterpret_cast<const char *>(be), 2);
    } else {
        frame.append(char(0x80 | 127));
        uchar be[8];
        qToBigEndian<quint64>(length, be);
        frame.append(reinterpret_cast<const char *>(be), 8);
    }
    char mask[4];
    randombytes_buf(mask, sizeof mask);
    frame.append(mask, 4);
    // Masked eight bytes at a time: benchmarks upload gigabytes through this.
    const qsizetype start = frame.size();
    frame.append(head);
    frame.append(body);
    char *bytes = frame.data() + start;
    const auto size = qsizetype(length);
    const qsizetype size8 = size & ~qsizetype(7);
    quint64 wide;
    // The 4-byte mask repeated twice; since i steps by 8 from 0, byte i of each word always meets
    // mask[i % 4].
    for (int i = 0; i < 8; ++i)
        reinterpret_cast<char *>(&wide)[i] = mask[i % 4];
    for (qsizetype i = 0; i < size8; i += 8) {
        quint64 word;
        std::memcpy(&word, bytes + i, 8);
        word ^= wide;
        std::memcpy(bytes + i, &word, 8);
    }
    // The remaining bytes are masked one at a time: a 13-byte payload has 8 done wide and 5 here.
    for (qsizetype i = size8; i < size; ++i)
        bytes[i] = char(bytes[i] ^ mask[i % 4]);
    return frame;
}

void TestWsClient::sendFrame(quint8 opcode, const QByteArray &payload, bool fin)
{
    writeFrame(opcode, payload, fin);
}

void TestWsClient::sendText(const QByteArray &utf8)
{
    writeFrame(0x1, utf8, true);
}

void TestWsClient::sendJson(const Json &message)
{
    sendText(QByteArray::fromStdString(message.dump()));
}

void TestWsClient::sendBinary(const QByteArray &bytes)
{
    writeFrame(0x2, bytes, true);
}

void TestWsClient::sendClose(quint16 code)
{
    uchar be[2];
    qToBigEndian<quint16>(code, be);
    // A close frame whose payload is just the two-byte code, with no reason.
    writeFrame(0x8, QByteArrayView(reinterpret_cast<const char *>(be), 2), true);
}

// Removes and returns the first unsealed message of that type; on a time-out the result is empty.
std::optional<TestWsClient::Json> TestWsClient::waitForType(const QString &type, int timeoutMs)
{
    const std::string wanted = text(type);
    std::optional<Json> found;
    spinUntil(
        [&] {
            for (qsizetype i = 0; i < m_received.size(); ++i) {
                const Json &message = m_received[i];
                if (message.is_object() && message.value("type", std::string()) == wanted) {
                    found = message;
                    m_received.removeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

// Only checks; the matching message stays in the list for waitForType.
bool TestWsClient::receivesType(const QString &type, int timeoutMs)
{
    const std::string wanted = text(type);
    return spinUntil(
        [&] {
            return std::any_of(m_received.begin(), m_received.end(), [&](const Json &message) {
                return message.is_object() && message.value("type", std::string()) == wanted;
            });
        },
        timeoutMs);
}

std::optional<TestWsClient::Json> TestWsClient::waitForSealed(const QString &type, int timeoutMs)
{
    const std::string wanted = text(type);
    std::optional<Json> found;
    spinUntil(
        [&] {
            // Moves every envelope out of the received list, opening it into m_opened. An envelope
            // that fails to open is dropped silently.
            for (qsizetype i = 0; i < m_received.size();) {
                if (m_received[i].is_object() && m_received[i].value("type", std::string()) == "encrypted_message") {
                    if (std::optional<Json> opened = std::as_const(*this).open(m_received[i]))
                        m_opened.append(std::move(*opened));
                    m_received.removeAt(i);
                } else {
                    ++i;
                }
            }
            // The first opened message of the wanted type is taken; opened messages of other types
            // stay for later calls.
            for (qsizetype i = 0; i < m_opened.size(); ++i) {
                if (m_opened[i].is_object() && m_opened[i].value("type", std::string()) == wanted) {
                    found = m_opened.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool TestWsClient::drainTo(qint64 limit, int timeoutMs)
{
    // Already under the limit means true at once, even on a closed connection.
    if (m_socket.bytesToWrite() <= limit)
        return true;
    return spinUntil([&] { return m_closed || m_socket.bytesToWrite() <= limit; }, timeoutMs) && !m_closed;
}

bool TestWsClient::waitForClosed(int timeoutMs)
{
    return spinUntil([this] { return m_closed; }, timeoutMs);
}

QString TestWsClient::publicKey() const
{
    return base64(m_boxPublic);
}

QString TestWsClient::signingPublicKey() const
{
    return base64(m_signPublic);
}

TestWsClient::Json TestWsClient::handshakeMessage(const QString &type) const
{
    QByteArray nonce(16, '\0');
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    // Unlike the transfer messages, this timestamp is local time; the nonce uses URL-safe base64.
    return Json{{"type", text(type)},
                {"senderId", text(m_deviceId)},
                {"publicKey", text(publicKey())},
                {"signingPublicKey", text(signingPublicKey())},
                {"timestamp", text(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))},
                {"nonce", text(QString::fromLatin1(nonce.toBase64(QByteArray::Base64UrlEncoding)))}};
}

TestWsClient::Json TestWsClient::deviceInfoMessage() const
{
    Json message = browserDeviceInfo();
    message["type"] = "device_info";
    message["senderId"] = text(m_deviceId);
    return message;
}

bool TestWsClient::acceptDesktopKeys(const Json &keyMessage)
{
    if (!keyMessage.is_object() || !keyMessage.contains("publicKey") || !keyMessage["publicKey"].is_string())
        return false;
    const QByteArray key = QByteArray::fromBase64(QByteArray::fromStdString(keyMessage["publicKey"].get<std::string>()));
    // Anything but a key of exactly the box public-key size is refused, and the shared key and
    // desktop id stay as they were.
    if (key.size() != crypto_box_PUBLICKEYBYTES)
        return false;
    m_shared.resize(crypto_box_BEFORENMBYTES);
    if (crypto_box_beforenm(reinterpret_cast<unsigned char *>(m_shared.data()),
                            reinterpret_cast<const unsigned char *>(key.constData()),
                            reinterpret_cast<const unsigned char *>(m_boxSecret.constData()))
        != 0)
        return false;
    // A message without senderId leaves the desktop id empty.
    m_desktopId = QString::fromStdString(keyMessage.value("senderId", std::string()));
    return true;
}

std::pair<QByteArray, QByteArray> TestWsClient::sealRaw(QByteArrayView plain) const
{
    QByteArray nonce(crypto_box_NONCEBYTES, '\0');
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    // The ciphertext is the plaintext plus the MAC; both it and the fresh random nonce are
    // returned in base64.
    QByteArray sealed(plain.size() + qsizetype(crypto_box_MACBYTES), Qt::Uninitialized);
    crypto_box_easy_afternm(reinterpret_cast<unsigned char *>(sealed.data()),
                            reinterpret_cast<const unsigned char *>(plain.data()), quint64(plain.size()),
                            reinterpret_cast<const unsigned char *>(nonce.constData()),
                            reinterpret_cast<const unsigned char *>(m_shared.constData()));
    return {sealed.toBase64(), nonce.toBase64()};
}

QByteArray TestWsClient::sealText(QByteArrayView payloadJson) const
{
    const auto [ciphertext, iv] = sealRaw(payloadJson);
    QByteArray signature(crypto_sign_BYTES, '\0');
    // Signs the base64 ciphertext text, the same bytes seal signs through sign.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(ciphertext.constData()), quint64(ciphertext.size()),
                         reinterpret_cast<const unsigned char *>(m_signSecret.constData()));
    QByteArray envelopeNonce(16, '\0');
    randombytes_buf(envelopeNonce.data(), size_t(envelopeNonce.size()));
    // Base64 and the ids need no escaping; the device id is checked by the caller's tests.
    const QByteArray parts[] = {R"({"type":"encrypted_message","ciphertext":")", ciphertext, R"(","iv":")", iv,
                                R"(","signature":")", signature.toBase64(), R"(","senderId":")", m_deviceId.toUtf8(),
                                R"(","timestamp":")", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1(),
                                R"(","nonce":")", envelopeNonce.toBase64(QByteArray::Base64UrlEncoding), R"("})"};
    QByteArray text;
    text.reserve(ciphertext.size() + 400);
    for (const QByteArray &part : parts)
        text.append(part);
    return text;
}

std::optional<QByteArray> TestWsClient::openBytes(const QString &ciphertext, const QString &iv) const
{
    const QByteArray sealed = QByteArray::fromBase64(ciphertext.toLatin1());
    const QByteArray nonce = QByteArray::fromBase64(iv.toLatin1());
    // Refuses before the shared key exists, or on a nonce of the wrong size, or on data shorter
    // than a MAC.
    if (m_shared.isEmpty() || nonce.size() != crypto_box_NONCEBYTES || sealed.size() < qsizetype(crypto_box_MACBYTES))
        return std::nullopt;
    QByteArray plain(sealed.size() - qsizetype(crypto_box_MACBYTES), '\0');
    // Fails when the MAC does not verify, such as with a wrong key, nonce or altered data.
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char *>(plain.data()),
                                     reinterpret_cast<const unsigned char *>(sealed.constData()), quint64(sealed.size()),
                                     reinterpret_cast<const unsigned char *>(nonce.constData()),
                                     reinterpret_cast<const unsigned char *>(m_shared.constData()))
        != 0)
        return std::nullopt;
    return plain;
}

TestWsClient::Json TestWsClient::seal(const Json &payload) const
{
    const auto [sealed, nonce] = sealRaw(QByteArray::fromStdString(payload.dump()));
    const QString ciphertext = QString::fromLatin1(sealed);
    const QString iv = QString::fromLatin1(nonce);
    QByteArray envelopeNonce(16, '\0');
    randombytes_buf(envelopeNonce.data(), size_t(envelopeNonce.size()));
    return Json{{"type", "encrypted_message"},
                {"ciphertext", text(ciphertext)},
                {"iv", text(iv)},
                {"signature", text(sign(ciphertext))},
                {"senderId", text(m_deviceId)},
                {"timestamp", text(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))},
                {"nonce", text(QString::fromLatin1(envelopeNonce.toBase64(QByteArray::Base64UrlEncoding)))}};
}

std::optional<TestWsClient::Json> TestWsClient::open(const Json &envelope) const
{
    // Opens the inner payload only; the envelope's signature, senderId and nonce are not checked
    // here.
    if (!envelope.is_object() || !envelope.value("ciphertext", Json()).is_string() || !envelope.value("iv", Json()).is_string())
        return std::nullopt;
    const std::optional<QByteArray> plain = openBytes(QString::fromStdString(envelope["ciphertext"].get<std::string>()),
                                                      QString::fromStdString(envelope["iv"].get<std::string>()));
    if (!plain)
        return std::nullopt;
    Json parsed = Json::parse(plain->toStdString(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

QString TestWsClient::sign(const QString &message) const
{
    const QByteArray bytes = message.toUtf8();
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()),
                         reinterpret_cast<const unsigned char *>(m_signSecret.constData()));
    return base64(signature);
}

void TestWsClient::adoptIdentity(const TestWsClient &other)
{
    // Takes the device id and both key pairs; the shared key and desktop id are not copied, so
    // acceptDesktopKeys must run again on this client.
    m_deviceId = other.m_deviceId;
    m_boxPublic = other.m_boxPublic;
    m_boxSecret = other.m_boxSecret;
    m_signPublic = other.m_signPublic;
    m_signSecret = other.m_signSecret;
}
