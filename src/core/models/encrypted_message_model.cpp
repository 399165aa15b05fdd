/*
 * Builds, parses and serializes the encrypted envelope record. fromJson requires type and senderId
 * to be texts and reads each optional text member through readText, which tells absent or null
 * apart from a wrong type. Any wrong type rejects the whole envelope. A timestamp with an offset
 * is converted to UTC, and members not present keep the class defaults: the current time and a
 * fresh nonce. toJson writes keys in a fixed order, includes optional text members only when set,
 * and always includes timestamp and nonce. isExpired measures the stamp's age against a given time
 * in whole minutes.
 */
#include "models/encrypted_message_model.h"

#include "services/crypto_service.h"

#include <type_traits>

namespace {

using Json = EncryptedMessage::Json;

// There are three outcomes so callers can accept a missing member but reject one with the wrong
// JSON type.
enum class Member { Absent, Text, Invalid };

// Reads an optional text member: absent or null leaves `out` empty, a text fills it, anything
// else is invalid. A QByteArray takes the UTF-8 bytes as they are.
template <typename Text>
Member readText(const Json &json, const char *key, std::optional<Text> &out)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return Member::Absent;
    if (!it->is_string())
        return Member::Invalid;
    const auto &text = it->get_ref<const std::string &>();
    // The branch is chosen at compile time. For QByteArray the string's bytes are copied
    // unchanged, with no decoding, so a large ciphertext is never converted to UTF-16.
    if constexpr (std::is_same_v<Text, QByteArray>)
        out = QByteArray(text.data(), qsizetype(text.size()));
    else
        out = QString::fromStdString(text);
    return Member::Text;
}

} // namespace

QString EncryptedMessage::generateNonce()
{
    return CryptoService::randomUrlSafe(16, true);
}

QString EncryptedMessage::formatTimestamp(const QDateTime &time)
{
    // An explicit offset is written as its UTC instant; local time stays without offset.
    const QDateTime t = time.timeSpec() == Qt::OffsetFromUTC || time.timeSpec() == Qt::TimeZone ? time.toUTC() : time;
    return t.toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> EncryptedMessage::parseTimestamp(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    // Text with an offset, such as "+02:00", is moved to UTC so that later comparisons use one
    // zone; text without an offset stays local time.
    if (time.timeSpec() == Qt::OffsetFromUTC)
        time = time.toUTC();
    return time;
}

EncryptedMessage EncryptedMessage::handshake(const std::optional<QString> &publicKey, const QString &senderId,
                                             const std::optional<QString> &signature,
                                             const std::optional<Json> &deviceInfo)
{
    EncryptedMessage message;
    message.type = QStringLiteral("handshake");
    message.publicKey = publicKey;
    message.senderId = senderId;
    message.signature = signature;
    message.metadata = deviceInfo;
    return message;
}

EncryptedMessage EncryptedMessage::keyExchange(const std::optional<QString> &publicKey, const QString &senderId,
                                               const std::optional<QString> &signingPublicKey)
{
    EncryptedMessage message;
    message.type = QStringLiteral("key_exchange");
    message.publicKey = publicKey;
    message.senderId = senderId;
    message.signingPublicKey = signingPublicKey;
    return message;
}

std::optional<EncryptedMessage> EncryptedMessage::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto type = json.find("type");
    const auto sender = json.find("senderId");
    // Both members must be present and must be strings; otherwise nothing is returned.
    if (type == json.end() || !type->is_string() || sender == json.end() || !sender->is_string())
        return std::nullopt;

    EncryptedMessage message;
    message.type = QString::fromStdString(type->get<std::string>());
    message.senderId = QString::fromStdString(sender->get<std::string>());
    if (readText(json, "ciphertext", message.ciphertext) == Member::Invalid)
        return std::nullopt;
    // Each pair links a JSON key to the member it fills; the first member with a wrong type
    // rejects the envelope.
    for (const auto &[key, field] : {std::pair{"iv", &message.iv},
                                     std::pair{"signature", &message.signature},
                                     std::pair{"sessionKeyEncrypted", &message.sessionKeyEncrypted},
                                     std::pair{"publicKey", &message.publicKey},
                                     std::pair{"signingPublicKey", &message.signingPublicKey}}) {
        if (readText(json, key, *field) == Member::Invalid)
            return std::nullopt;
    }

    std::optional<QString> text;
    switch (readText(json, "timestamp", text)) {
    case Member::Invalid: return std::nullopt;
    case Member::Absent: break;
    case Member::Text: {
        const auto time = parseTimestamp(*text);
        if (!time)
            return std::nullopt;
        message.timestamp = *time;
        break;
    }
    }

    // readText writes `text` only when it finds a string, so the timestamp text is cleared before
    // the same variable is reused for the nonce.
    text.reset();
    switch (readText(json, "nonce", text)) {
    case Member::Invalid: return std::nullopt;
    case Member::Absent: break;
    case Member::Text: message.nonce = *text; break;
    }

    // Metadata must be a JSON object when present; an array, string or number rejects the
    // envelope.
    if (const auto it = json.find("metadata"); it != json.end() && !it->is_null()) {
        if (!it->is_object())
            return std::nullopt;
        message.metadata = *it;
    }
    return message;
}

EncryptedMessage::Json EncryptedMessage::toJson() const
{
    Json json = Json::object();
    const auto put = [&json](const char *key, const std::optional<QString> &value) {
        if (value)
            json[key] = value->toStdString();
    };
    json["type"] = type.toStdString();
    if (ciphertext)
        json["ciphertext"] = ciphertext->toStdString();
    put("iv", iv);
    put("signature", signature);
    json["senderId"] = senderId.toStdString();
    put("sessionKeyEncrypted", sessionKeyEncrypted);
    put("publicKey", publicKey);
    put("signingPublicKey", signingPublicKey);
    // timestamp and nonce are always written, so a round trip through fromJson keeps them instead
    // of replacing them with fresh defaults.
    json["timestamp"] = formatTimestamp(timestamp).toStdString();
    json["nonce"] = nonce.toStdString();
    if (metadata)
        json["metadata"] = *metadata;
    return json;
}

QString EncryptedMessage::toJsonString() const
{
    // The text is compact with no indentation, non-ASCII characters are kept as they are, and
    // invalid UTF-8 becomes U+FFFD instead of throwing.
    return QString::fromStdString(toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool EncryptedMessage::isExpired(const QDateTime &now) const
{
    // Age is counted in whole minutes by integer division. At 5 min 59 s, 359999 / 60000 = 5,
    // which is not expired; at 6 min the result is 6, which is expired. A stamp in the future
    // gives a negative age and returns false.
    const qint64 elapsedMs = timestamp.msecsTo(now);
    if (elapsedMs <= 0)
        return false;
    return elapsedMs / 60000 > 5;
}
