#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <utility>

// A WebSocket client for tests, speaking the protocol itself over a QTcpSocket so that it can
// connect from any loopback source address (127.0.0.x) and send frames a browser never would.
// It also carries a device identity: a Curve25519 box key pair and an Ed25519 signing key
// pair, with the handshake, sealing and signing a browser client performs.
class TestWsClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TestWsClient)

public:
    using Json = nlohmann::ordered_json;

    explicit TestWsClient(QString deviceId = QString(), QHostAddress source = QHostAddress(QStringLiteral("127.0.0.1")),
                          QObject *parent = nullptr);
    ~TestWsClient() override;

    // Runs the event loop until `done` holds (true) or the time is up (false).
    static bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

    // "/ws?deviceInfo=..." with the JSON encoded twice, as the web client sends it.
    static QByteArray pathWithDeviceInfo(const Json &deviceInfo, const QByteArray &path = "/ws");
    // {"id", "name", "platform", "deviceType", "isWebDevice"} of a browser, or of a native
    // client after setWebDevice(false) (its id should then not start with "web_").
    Json browserDeviceInfo() const;
    void setWebDevice(bool webDevice) { m_webDevice = webDevice; }

    // Opens the connection and completes the upgrade; false on any failure or time-out.
    bool open(quint16 port, const QByteArray &pathAndQuery = "/ws", int timeoutMs = 5000);
    // Starts the upgrade without waiting (for many clients at once); see isOpen().
    void openAsync(quint16 port, const QByteArray &pathAndQuery = "/ws");
    bool isOpen() const { return m_upgraded && !m_closed; }

    void sendText(const QByteArray &utf8);
    void sendJson(const Json &message);
    void sendBinary(const QByteArray &bytes);
    // A whole masked frame (payload `head` + `body`) as it goes on the wire, to be written
    // later with writeEncoded: benchmarks build their frames before the clock starts.
    static QByteArray encodeFrame(quint8 opcode, QByteArrayView head, QByteArrayView body = {}, bool fin = true);
    void writeEncoded(const QByteArray &frames) { m_socket.write(frames); }
    // Any frame, for hostile-input tests.
    void sendFrame(quint8 opcode, const QByteArray &payload, bool fin = true);
    void sendClose(quint16 code = 1000);

    // The next received message of that type (earlier ones of other types stay queued).
    std::optional<Json> waitForType(const QString &type, int timeoutMs = 5000);
    // Whether a message of that type arrives within the time (it is left queued).
    bool receivesType(const QString &type, int timeoutMs);
    bool waitForClosed(int timeoutMs = 5000);
    // The next sealed message of that type, opened. Every sealed message that arrived is
    // opened once and kept here until asked for, so the two wait functions are not mixed.
    std::optional<Json> waitForSealed(const QString &type, int timeoutMs = 5000);
    // Runs the event loop until at most `limit` bytes written are not yet handed to the
    // kernel; uploads keep this bounded.
    bool drainTo(qint64 limit, int timeoutMs = 30000);
    const QList<Json> &received() const { return m_received; }
    // How many messages arrived so far: a wait for "something new" compares it.
    qint64 messagesArrived() const { return m_arrived; }
    bool isClosed() const { return m_closed; }
    int closeCode() const { return m_closeCode; }
    QString closeReason() const { return m_closeReason; }
    // Binary messages and pong payloads (the first thousand), in the order they arrived.
    const QList<QByteArray> &binaryMessages() const { return m_binary; }
    const QList<QByteArray> &pongs() const { return m_pongs; }
    qint64 pongCount() const { return m_pongCount; }
    // A client that stops reading leaves what the server sends in the kernel's buffers.
    void setReading(bool reading);

    // Identity and the end-to-end layer.
    QString deviceId() const { return m_deviceId; }
    // The desktop's device id, known after acceptDesktopKeys().
    QString desktopId() const { return m_desktopId; }
    QString publicKey() const;
    QString signingPublicKey() const;
    Json handshakeMessage(const QString &type = QStringLiteral("handshake")) const;
    Json deviceInfoMessage() const;
    // Takes the desktop's box key from its "key_exchange" or "handshake"; false if unusable.
    bool acceptDesktopKeys(const Json &keyMessage);
    Json seal(const Json &payload) const;
    // Box-seals raw bytes with the session key: Base64 ciphertext and Base64 nonce, the
    // "ciphertext" and "iv" of an "encrypted_file_chunk".
    std::pair<QByteArray, QByteArray> sealRaw(QByteArrayView bytes) const;
    // A sealed envelope written as JSON text around a payload given as JSON text: the fast
    // path for megabytes of chunk data.
    QByteArray sealText(QByteArrayView payloadJson) const;
    std::optional<QByteArray> openBytes(const QString &ciphertext, const QString &iv) const;
    std::optional<Json> open(const Json &envelope) const;
    QString sign(const QString &text) const;
    // Uses another device's keys (to impersonate it, or to come back as it).
    void adoptIdentity(const TestWsClient &other);

Q_SIGNALS:
    void messageReceived();

private:
    void onReadyRead();
    void parseFrames();
    void writeFrame(quint8 opcode, QByteArrayView payload, bool fin);

    QString m_deviceId;
    QHostAddress m_source;
    QTcpSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_handshakeKey;
    bool m_upgraded = false;
    bool m_closed = false;
    int m_closeCode = 0;
    QList<QByteArray> m_pongs;
    qint64 m_pongCount = 0;
    bool m_reading = true;
    QString m_closeReason;
    QByteArray m_fragment;
    QList<Json> m_received;
    QList<Json> m_opened;
    bool m_webDevice = true;
    qint64 m_arrived = 0;
    QList<QByteArray> m_binary;

    QByteArray m_boxPublic, m_boxSecret, m_signPublic, m_signSecret, m_shared;
    QString m_desktopId;
};
