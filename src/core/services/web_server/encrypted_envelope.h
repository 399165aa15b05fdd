#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

class CryptoService;

// The key handshake and the "encrypted_message" envelope, for the message dispatcher.
//
// The dispatcher owns one instance and calls it with the frame's JSON object, the frame's
// connection id and whether that connection has been admitted (code, trust challenge, or
// verification switched off). Nothing here writes to a socket: each call returns what to send
// back on the same connection, in clear, and the application message to route.
//
//   "handshake" / "key_exchange"  -> handleHandshake(); send `reply` when set, and record
//                                    `publicKey` in the connection's pending verification.
//   "encrypted_message"           -> openEnvelope(); send `reply` when set; publish and route
//                                    `message` when set.
//   sendToDevice                  -> sealForDevice(); on Sealed write `text` to the device's
//                                    admitted connections; on NoSessionBox / SealFailed fail
//                                    with `text`; on DoubleEncryption send nothing.
//   a connection is admitted      -> connectionAdmitted(connectionId)
//   a connection closed           -> connectionClosed(connectionId)
//   dispose()                     -> dispose()
//
// Two rules protect a device's keys from a connection that merely names its id:
// - A connection that has not been admitted may set the keys of a device id that has none, or
//   repeat the keys it already has. Different keys for a known device id are kept for that
//   connection and take effect only when it is admitted.
// - An envelope must carry the device id of its connection's own handshake; an envelope on a
//   connection that made no handshake is answered with our handshake, as for a device without
//   a session box.
//
// Replays: each envelope nonce is accepted once; the cache forgets nonces after ten minutes
// (checked every 300 seconds), which outlasts the five-minute expiry of an envelope.
class EncryptedEnvelope final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EncryptedEnvelope)

public:
    using Json = nlohmann::ordered_json;
    using Clock = std::function<QDateTime()>;

    static constexpr int nonceCleanupIntervalMs = 300'000;
    static constexpr qint64 nonceLifetimeMinutes = 10;

    // `serverId` gives the desktop's device id (or "unknown_server_device"); `clock` the
    // current local time (the wall clock when empty).
    EncryptedEnvelope(CryptoService &crypto, std::function<QString()> serverId, Clock clock = {},
                      QObject *parent = nullptr);

    struct HandshakeOutcome
    {
        bool accepted = false;  // senderId and publicKey were present
        QString senderId;
        QString publicKey;
        bool keysDeferred = false;      // held until the connection is admitted
        std::optional<QString> reply;   // our "key_exchange", JSON text
    };
    HandshakeOutcome handleHandshake(const QString &connectionId, bool admitted, const Json &message);

    struct OpenOutcome
    {
        std::optional<Json> message;   // the application message (a JSON object)
        std::optional<QString> reply;  // our "handshake" asking for the device's keys
    };
    OpenOutcome openEnvelope(const QString &connectionId, bool admitted, const Json &frame);

    enum class SealStatus { Sealed, NoSessionBox, DoubleEncryption, SealFailed };
    struct SealOutcome
    {
        SealStatus status = SealStatus::SealFailed;
        QString text;  // the envelope's JSON text, or the failure text for the caller's error
    };
    // `message` is any JSON value; a value that is not an object travels as {"data": ...}.
    SealOutcome sealForDevice(const QString &deviceId, const Json &message);
    // The failure text when no connection of the device took the envelope.
    static QString sendFailedError(const QString &deviceId);

    void connectionAdmitted(const QString &connectionId);
    void connectionClosed(const QString &connectionId);

    // Forgets nonces first accepted more than ten whole minutes ago; runs on the timer.
    void _cleanupOldNonces();
    qsizetype nonceCacheSize() const { return m_nonces.size(); }
    // Stops the timer and forgets every nonce.
    void dispose();

private:
    struct PendingKeys
    {
        QString deviceId;
        QString publicKey;
        std::optional<QString> signingPublicKey;
        QDateTime receivedAt;
    };

    bool _keysDifferFromStored(const QString &deviceId, const QString &publicKey,
                               const std::optional<QString> &signingPublicKey) const;
    void _storeKeys(const QString &deviceId, const QString &publicKey,
                    const std::optional<QString> &signingPublicKey);
    void _commitPendingKeys(const QString &connectionId);
    QString _ourHandshake() const;

    CryptoService &m_crypto;
    std::function<QString()> m_serverId;
    Clock m_clock;
    QTimer m_cleanupTimer;
    QHash<QString, QDateTime> m_nonces;
    QHash<QString, QString> m_connectionDevices;   // connection id -> device id of its handshake
    QHash<QString, PendingKeys> m_pendingKeys;      // connection id -> keys awaiting admission
};
