/*
 * Carries end-to-end encrypted traffic for the web server. It records each connection's handshake
 * keys, opens incoming encrypted_message envelopes and seals outgoing ones through CryptoService.
 * A handshake binds a connection to the sender id it names. New keys presented before admission
 * wait in m_pendingKeys until connectionAdmitted, or the first envelope on the admitted
 * connection, commits them. Opening remembers each accepted nonce with its arrival time, and a
 * timer started in the constructor later forgets old nonces and stale pending keys.
 */
#include "services/web_server/encrypted_envelope.h"

#include "models/encrypted_message_model.h"
#include "services/crypto_service.h"
#include "services/web_server/receive_backlog.h"
#include "utils/json_reader.h"

#include <QLoggingCategory>
#include <QThreadPool>

Q_LOGGING_CATEGORY(lcEncryptedEnvelope, "EncryptedEnvelope")

namespace {

using Json = EncryptedEnvelope::Json;

// Envelopes with at least this much ciphertext have their signature checked off the event loop.
constexpr qsizetype backgroundSignatureCheckChars = 64 * 1024;

// Returns nullopt for a missing key or a value that is not a string, so a numeric senderId counts
// as missing.
std::optional<QString> textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The canonical Base64 of a key text, so that equal keys compare equal as texts.
std::optional<QString> canonicalKey(const QString &key)
{
    // Text that is not Base64 gives nullopt. For the box key it can never equal a stored key, so
    // it counts as a change.
    const auto bytes = CryptoService::fromBase64(key);
    if (!bytes)
        return std::nullopt;
    return CryptoService::toBase64(*bytes);
}

} // namespace

// Without a clock the local system time is used. A supplied clock drives expiry, nonce ages,
// pending-key ages and outgoing timestamps.
EncryptedEnvelope::EncryptedEnvelope(CryptoService &crypto, std::function<QString()> serverId, Clock clock,
                                     QObject *parent)
    : QObject(parent)
    , m_crypto(crypto)
    , m_serverId(std::move(serverId))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , m_cleanupTimer(this)
{
    // Repeats every nonceCleanupIntervalMs until dispose() stops it.
    m_cleanupTimer.setInterval(nonceCleanupIntervalMs);
    connect(&m_cleanupTimer, &QTimer::timeout, this, &EncryptedEnvelope::_cleanupOldNonces);
    m_cleanupTimer.start();
}

// ---- Handshake ----------------------------------------------------------------------------

bool EncryptedEnvelope::_keysDifferFromStored(const QString &deviceId, const QString &publicKey,
                                              const std::optional<QString> &signingPublicKey) const
{
    // A device with no stored keys at all is not a change, so its first handshake stores at once.
    // A missing or different stored box key is a change. The signing key is compared only when the
    // message carries one.
    const auto storedBox = m_crypto.getPeerPublicKeyPem(deviceId);
    const auto storedSigning = m_crypto.getPeerSigningKey(deviceId);
    if (!storedBox && !storedSigning)
        return false;
    if (!storedBox || canonicalKey(publicKey) != storedBox)
        return true;
    return signingPublicKey && canonicalKey(*signingPublicKey) != storedSigning;
}

void EncryptedEnvelope::_storeKeys(const QString &deviceId, const QString &publicKey,
                                   const std::optional<QString> &signingPublicKey)
{
    m_crypto.storePeerPublicKey(deviceId, publicKey);
    if (signingPublicKey)
        m_crypto.storePeerSigningKey(deviceId, *signingPublicKey);
}

// take() returns a default PendingKeys when nothing waits, and its null deviceId means there is
// nothing to commit. Taking also removes the entry, so each set of keys is committed at most once.
void EncryptedEnvelope::_commitPendingKeys(const QString &connectionId)
{
    const auto pending = m_pendingKeys.take(connectionId);
    if (pending.deviceId.isNull())
        return;
    qCInfo(lcEncryptedEnvelope) << "Connection" << connectionId << "admitted; applying its keys for"
                                << pending.deviceId;
    _storeKeys(pending.deviceId, pending.publicKey, pending.signingPublicKey);
}

// Accepts any object with string senderId and publicKey, whatever its type. The connection is
// rebound to senderId, and earlier pending keys are dropped even when the new ones are stored at
// once. Only "handshake" gets a reply, our key_exchange; "key_exchange" gets none; other types
// only store keys.
EncryptedEnvelope::HandshakeOutcome EncryptedEnvelope::handleHandshake(const QString &connectionId, bool admitted,
                                                                       const Json &message)
{
    HandshakeOutcome outcome;
    if (!message.is_object())
        return outcome;
    const auto type = textMember(message, "type").value_or(QString());
    const auto senderId = textMember(message, "senderId");
    const auto publicKey = textMember(message, "publicKey");
    if (!senderId || !publicKey) {
        qCWarning(lcEncryptedEnvelope) << "Handshake on" << connectionId << "without senderId or publicKey";
        return outcome;
    }
    const auto signingKey = textMember(message, "signingPublicKey");
    outcome.accepted = true;
    outcome.senderId = *senderId;
    outcome.publicKey = *publicKey;

    m_connectionDevices.insert(connectionId, *senderId);
    m_pendingKeys.remove(connectionId);
    if (!admitted && _keysDifferFromStored(*senderId, *publicKey, signingKey)) {
        // Someone who only knows a device's id must not replace its keys: these apply once
        // this connection has proved itself.
        qCWarning(lcEncryptedEnvelope) << "Connection" << connectionId << "presents new keys for" << *senderId
                                       << "before admission; holding them until it is admitted";
        m_pendingKeys.insert(connectionId, PendingKeys{*senderId, *publicKey, signingKey, m_clock()});
        outcome.keysDeferred = true;
    } else {
        _storeKeys(*senderId, *publicKey, signingKey);
    }

    if (type == QLatin1String("key_exchange")) {
        if (message.contains("sessionKeyEncrypted") && !message["sessionKeyEncrypted"].is_null())
            qCWarning(lcEncryptedEnvelope) << "Key exchange from" << *senderId
                                           << "carries a session key, which cannot be decrypted; ignored";
        return outcome;
    }
    if (type == QLatin1String("handshake")) {
        outcome.reply = EncryptedMessage::keyExchange(m_crypto.getPublicKeyPem(), m_serverId(),
                                                      m_crypto.getSigningPublicKey())
                            .toJsonString();
        qCInfo(lcEncryptedEnvelope) << "Handshake from" << *senderId << "on" << connectionId << "answered";
    }
    return outcome;
}

// ---- Receiving ----------------------------------------------------------------------------

QString EncryptedEnvelope::_ourHandshake() const
{
    return EncryptedMessage::handshake(m_crypto.getPublicKeyPem(), m_serverId()).toJsonString();
}

EncryptedEnvelope::OpenOutcome EncryptedEnvelope::openEnvelope(const QString &connectionId, bool admitted,
                                                               const Json &frame)
{
    OpenOutcome outcome;
    const auto envelope = EncryptedMessage::fromJson(frame);
    if (!envelope) {
        qCWarning(lcEncryptedEnvelope) << "Unreadable envelope on" << connectionId << "dropped";
        return outcome;
    }
    // Checked before expiry and the nonce, so envelopes on connections that are not admitted never
    // record a nonce.
    if (!admitted) {
        qCWarning(lcEncryptedEnvelope) << "Envelope on connection" << connectionId << "which is not admitted; dropped";
        return outcome;
    }
    const QDateTime now = m_clock();
    if (envelope->isExpired(now)) {
        qCWarning(lcEncryptedEnvelope) << "Expired envelope from" << envelope->senderId << "dropped";
        return outcome;
    }
    // The nonce is recorded only after the expiry check, so an expired envelope does not use it
    // up. Any later drop still leaves it recorded.
    if (m_nonces.contains(envelope->nonce)) {
        qCWarning(lcEncryptedEnvelope) << "Replayed envelope from" << envelope->senderId << "dropped";
        return outcome;
    }
    m_nonces.insert(envelope->nonce, now);

    // An admitted connection whose keys still wait applies them now.
    _commitPendingKeys(connectionId);

    // An envelope must name the sender the connection's handshake named. With no handshake, or no
    // session key for the sender, our own handshake is returned so the peer sends its keys, and
    // this envelope is dropped.
    const auto bound = m_connectionDevices.constFind(connectionId);
    if (bound != m_connectionDevices.cend() && *bound != envelope->senderId) {
        qCWarning(lcEncryptedEnvelope) << "Envelope on" << connectionId << "names" << envelope->senderId
                                       << "but the connection's handshake named" << *bound << "; dropped";
        return outcome;
    }
    if (bound == m_connectionDevices.cend() || !m_crypto.getSessionKey(envelope->senderId)) {
        qCInfo(lcEncryptedEnvelope) << "No session box for" << envelope->senderId << "on" << connectionId
                                    << "; asking for its keys";
        outcome.reply = _ourHandshake();
        return outcome;
    }
    if (!envelope->ciphertext || !envelope->iv) {
        qCWarning(lcEncryptedEnvelope) << "Envelope from" << envelope->senderId << "without ciphertext or iv";
        return outcome;
    }
    const auto plaintext =
        m_crypto.decryptMessageBytes(envelope->senderId, *envelope->ciphertext, envelope->iv->toLatin1());
    if (!plaintext) {
        qCWarning(lcEncryptedEnvelope) << "Envelope from" << envelope->senderId << "could not be opened";
        return outcome;
    }

    // Not UTF-8 is not JSON either: the reader refuses both.
    Json payload = JsonReader::parse(std::string_view(plaintext->constData(), size_t(plaintext->size())));
    // Parsed once more. Example: the JSON string "{\"a\":1}" becomes the object {"a":1}.
    if (payload.is_string()) // a payload encoded twice
        payload = JsonReader::parse(payload.get<std::string>());
    if (!payload.is_object()) {
        qCWarning(lcEncryptedEnvelope) << "Payload from" << envelope->senderId << "is not a JSON object; dropped";
        return outcome;
    }
    outcome.message = std::move(payload);

    // The box tag already proved the sender; the signature is only reported. Hashing a large
    // envelope (a file chunk) takes milliseconds, so that check runs on the thread pool.
    if (envelope->signature) {
        // signatureCheck yields a callable, so the check can run later on another thread. report
        // holds copies of it and of the sender id.
        const auto check = m_crypto.signatureCheck(envelope->senderId, *envelope->ciphertext, *envelope->signature);
        const auto report = [check, sender = envelope->senderId] {
            if (check())
                qCInfo(lcEncryptedEnvelope) << "Signature of" << sender << "verified";
            else
                qCWarning(lcEncryptedEnvelope) << "Invalid signature on envelope from" << sender;
        };
        // Example: a 100000-character ciphertext is checked on the pool, a 10000-character one
        // inline. The task shares the ticket, so its backlog entry lasts until the task and its
        // copies are gone.
        if (envelope->ciphertext->size() >= backgroundSignatureCheckChars) {
            // The text waiting for its check counts as received work still in progress.
            auto ticket = std::make_shared<ReceiveBacklog::Ticket>(
                ReceiveBacklog::instance().enter(envelope->ciphertext->size()));
            QThreadPool::globalInstance()->start([report, ticket] { report(); });
        } else
            report();
    }
    return outcome;
}

// ---- Sending ------------------------------------------------------------------------------

EncryptedEnvelope::SealOutcome EncryptedEnvelope::sealForDevice(const QString &deviceId, const Json &message)
{
    // Nothing is sealed without a session key; the error text is returned for the caller to pass
    // on.
    if (!m_crypto.getSessionKey(deviceId)) {
        return {SealStatus::NoSessionBox,
                QStringLiteral("End-to-end encryption required: No session key available for device %1. "
                               "Please reconnect to establish secure communication.")
                    .arg(deviceId)};
    }
    // An object already typed encrypted_message is refused rather than wrapped a second time.
    if (message.is_object() && message.contains("type") && message["type"] == "encrypted_message") {
        qCWarning(lcEncryptedEnvelope) << "Refusing to seal an envelope for" << deviceId << "a second time";
        return {SealStatus::DoubleEncryption, {}};
    }
    // Non-objects are wrapped. A string becomes {"data": string}, and any other value its compact
    // JSON text, so 42 becomes {"data": "42"}. Dumping replaces invalid UTF-8 instead of throwing.
    Json plain;
    if (message.is_object())
        plain = message;
    else if (message.is_string())
        plain = Json{{"data", message}};
    else
        plain = Json{{"data", message.dump(-1, ' ', false, Json::error_handler_t::replace)}};

    const QString text = QString::fromStdString(plain.dump(-1, ' ', false, Json::error_handler_t::replace));
    const auto sealed = m_crypto.encryptMessage(deviceId, text);
    if (!sealed) {
        return {SealStatus::SealFailed,
                QStringLiteral("End-to-end encryption required: Failed to encrypt message for device %1. "
                               "Please reconnect to establish secure communication.")
                    .arg(deviceId)};
    }
    // The envelope is sent even when signing fails, with signature set to null.
    const auto signature = m_crypto.signData(sealed->ciphertext);
    Json envelope = Json::object();
    envelope["type"] = "encrypted_message";
    envelope["senderId"] = m_serverId().toStdString();
    envelope["ciphertext"] = sealed->ciphertext.toStdString();
    envelope["iv"] = sealed->iv.toStdString();
    envelope["signature"] = signature ? Json(signature->toStdString()) : Json(nullptr);
    // Stamped in UTC.
    envelope["timestamp"] = EncryptedMessage::formatTimestamp(m_clock().toUTC()).toStdString();
    return {SealStatus::Sealed, QString::fromStdString(envelope.dump())};
}

// Error text for a sealed message that could not be delivered over any connection.
QString EncryptedEnvelope::sendFailedError(const QString &deviceId)
{
    return QStringLiteral("End-to-end encryption required: Failed to send encrypted message to device %1. "
                          "All connection attempts failed.")
        .arg(deviceId);
}

// ---- Connections and housekeeping ---------------------------------------------------------

void EncryptedEnvelope::connectionAdmitted(const QString &connectionId)
{
    // Commits keys held back from this connection's handshake, if any.
    _commitPendingKeys(connectionId);
}

// Forgets the sender binding and any keys still waiting, so they are never committed.
void EncryptedEnvelope::connectionClosed(const QString &connectionId)
{
    m_connectionDevices.remove(connectionId);
    m_pendingKeys.remove(connectionId);
}

// Ages are whole minutes after integer division and must exceed nonceLifetimeMinutes. For a
// lifetime of N, an entry aged N minutes 59 seconds stays and one aged N+1 minutes goes. Pending
// keys use the same rule with their receivedAt.
void EncryptedEnvelope::_cleanupOldNonces()
{
    const QDateTime now = m_clock();
    const auto tooOld = [&now](const QDateTime &since) {
        return since.msecsTo(now) / 60000 > nonceLifetimeMinutes;
    };
    const qsizetype before = m_nonces.size();
    m_nonces.removeIf([&](const auto &entry) { return tooOld(entry.value()); });
    // Keys of a connection that was never admitted need not wait for ever.
    m_pendingKeys.removeIf([&](const auto &entry) { return tooOld(entry.value().receivedAt); });
    if (before != m_nonces.size())
        qCDebug(lcEncryptedEnvelope) << "Forgot" << before - m_nonces.size() << "old envelope nonces";
}

// Stops the cleanup timer and forgets every nonce, pending key and binding. Nothing here restarts
// the timer.
void EncryptedEnvelope::dispose()
{
    m_cleanupTimer.stop();
    m_nonces.clear();
    m_pendingKeys.clear();
    m_connectionDevices.clear();
}
