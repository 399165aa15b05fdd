#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

// The record behind the "handshake", "key_exchange" and incoming "encrypted_message" objects.
// `ciphertext` is the Base64 sealed payload and `iv` its 24-byte box nonce; `signature` is the
// sender's Ed25519 signature of the Base64 `ciphertext` text; `nonce` is the envelope's own
// replay-protection token (16 random bytes, URL-safe Base64 with padding).
class EncryptedMessage final
{
public:
    using Json = nlohmann::ordered_json;

    QString type;
    std::optional<QByteArray> ciphertext; // the Base64 text as its bytes: megabytes for a file chunk
    std::optional<QString> iv;
    std::optional<QString> signature;
    QString senderId;
    std::optional<QString> sessionKeyEncrypted;
    std::optional<QString> publicKey;
    std::optional<QString> signingPublicKey;
    QDateTime timestamp = QDateTime::currentDateTime();
    QString nonce = generateNonce();
    std::optional<Json> metadata;

    static EncryptedMessage handshake(const std::optional<QString> &publicKey, const QString &senderId,
                                      const std::optional<QString> &signature = std::nullopt,
                                      const std::optional<Json> &deviceInfo = std::nullopt);
    static EncryptedMessage keyExchange(const std::optional<QString> &publicKey, const QString &senderId,
                                        const std::optional<QString> &signingPublicKey);

    // `type` and `senderId` must be texts; every other member may be absent or null, but when
    // present must have its type (texts; an object for `metadata`; an ISO-8601 `timestamp`).
    // A missing `timestamp` is now, a missing `nonce` a fresh one.
    static std::optional<EncryptedMessage> fromJson(const Json &json);
    // Keys in the fixed order, optional ones only when set.
    Json toJson() const;
    QString toJsonString() const;

    // More than five whole minutes old at `now`; a stamp in the future never expires.
    bool isExpired(const QDateTime &now) const;

    static QString generateNonce();
    // ISO-8601 with milliseconds: a trailing "Z" for UTC, no offset for local time.
    static QString formatTimestamp(const QDateTime &time);
    static std::optional<QDateTime> parseTimestamp(const QString &text);
};
