/*
 * Holds the desktop's box and signing keys, the keys each device presented and one precomputed
 * NaCl box per device, keyed by device id. The constructor initialises libsodium, then loads the
 * stored key record or generates and saves a new one. Sealing and opening look up or lazily build
 * the device's box, then run the pure sealWith and openWith helpers. They run inline for small
 * buffers and on the thread pool for large ones. Signature checks copy the device's signing key
 * into a closure that can run on any thread.
 */
#include "services/crypto_service.h"

#include "config/preferences_store.h"
#include "utils/base64_strict.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPromise>
#include <QStringDecoder>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

#include <memory>
#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcCryptoService, "CryptoService")

namespace {

using Key = std::array<unsigned char, CryptoService::keyBytes>;

// Buffers above this size are sealed or opened off the event loop.
constexpr qsizetype offLoopThreshold = 256 * 1024;

bool ensureSodium()
{
    // sodium_init runs once, during initialisation of the function-local static; every later call
    // returns the cached result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Seals `plain` with a fresh random nonce; pure, so it may run on any thread.
std::optional<CryptoService::SealedBytes> sealWith(const CryptoService::SessionBox &box, const QByteArray &plain)
{
    // A fresh random nonce for each seal means no nonce counter has to be kept between calls.
    QByteArray nonce(CryptoService::nonceBytes, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    // The output is the 16-byte tag followed by the ciphertext. For example, 100 plain bytes
    // become 116 sealed bytes, which encode to 156 Base64 characters.
    QByteArray sealed(plain.size() + CryptoService::tagBytes, Qt::Uninitialized);
    if (crypto_box_easy_afternm(reinterpret_cast<unsigned char *>(sealed.data()),
                                reinterpret_cast<const unsigned char *>(plain.constData()),
                                static_cast<unsigned long long>(plain.size()),
                                reinterpret_cast<const unsigned char *>(nonce.constData()), box.data()) != 0)
        return std::nullopt;
    // The ciphertext is public: Qt's encoder is the faster one for large chunks.
    return CryptoService::SealedBytes{sealed.toBase64(), nonce.toBase64()};
}

// The one nonce fills both the nonce and the iv fields, for readers of either name.
CryptoService::SealedData toSealedData(const CryptoService::SealedBytes &sealed)
{
    const QString iv = QString::fromLatin1(sealed.iv);
    return CryptoService::SealedData{QString::fromLatin1(sealed.ciphertext), iv, iv};
}

enum class OpenError { None, BadBase64, BadNonce, TooShort, BadTag };

std::optional<QByteArray> openWith(const CryptoService::SessionBox &box, const QByteArray &ciphertext,
                                   const QByteArray &iv, OpenError &error)
{
    // Both texts are decoded before any check, so a failure in either one reports BadBase64.
    const auto nonce = decodeBase64Strict(iv);
    const auto sealed = decodeBase64Strict(ciphertext);
    if (!nonce || !sealed) {
        error = OpenError::BadBase64;
        return std::nullopt;
    }
    // The order of these checks decides which error is reported when several apply.
    if (nonce->size() != CryptoService::nonceBytes) {
        error = OpenError::BadNonce;
        return std::nullopt;
    }
    if (sealed->size() < CryptoService::tagBytes) {
        error = OpenError::TooShort;
        return std::nullopt;
    }
    // The plain length is the sealed length minus the 16-byte tag: 116 sealed bytes give 100. A
    // ciphertext of exactly 16 bytes opens to an empty array.
    QByteArray plain(sealed->size() - CryptoService::tagBytes, Qt::Uninitialized);
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char *>(plain.data()),
                                     reinterpret_cast<const unsigned char *>(sealed->constData()),
                                     static_cast<unsigned long long>(sealed->size()),
                                     reinterpret_cast<const unsigned char *>(nonce->constData()), box.data()) != 0) {
        // A nonzero result means the tag did not match this box, nonce and ciphertext.
        error = OpenError::BadTag;
        return std::nullopt;
    }
    // The error is also reset on success, so the caller can read it without initialising it first.
    error = OpenError::None;
    return plain;
}

const char *describe(OpenError error)
{
    switch (error) {
    case OpenError::BadBase64: return "invalid Base64";
    case OpenError::BadNonce: return "nonce is not 24 bytes";
    case OpenError::TooShort: return "ciphertext shorter than the tag";
    case OpenError::BadTag: return "authentication failed";
    case OpenError::None: break;
    }
    // Only None reaches this point; callers ask for a description only after a failure.
    return "";
}

// Runs `work` on the global thread pool and resumes the caller on its own thread.
template<typename T, typename Work>
QCoro::Task<T> offLoop(Work work)
{
    // The promise is shared so that both the pool task and this coroutine keep it alive until the
    // future is finished. It is started before the task is posted, so the future is already
    // running when awaited.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        // The result is added before finish, so the awaiting coroutine always finds exactly one
        // result.
        promise->addResult(work());
        promise->finish();
    });
    co_return co_await future;
}

} // namespace

CryptoService::CryptoService(PreferencesStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    // With no libsodium, no keys are loaded or generated, so hasKeys stays false and sealing,
    // opening and signing return nullopt or false.
    if (!ensureSodium()) {
        qCCritical(lcCryptoService) << "libsodium could not be initialised; no keys available";
        return;
    }
    // A missing or damaged record is replaced, and _generateKeyPair also saves the new one.
    if (!_loadKeys())
        _generateKeyPair();
}

CryptoService::~CryptoService()
{
    // The secret halves and the shared box keys are wiped before their memory is freed; the public
    // halves are left as they are.
    _clearKeys();
    for (auto &box : m_sessionBoxes)
        sodium_memzero(box.data(), box.size());
}

CryptoService &CryptoService::instance()
{
    // The singleton is built on first call and bound to the global preferences store.
    static CryptoService service(PreferencesStore::instance());
    return service;
}

// ---- Base64 -------------------------------------------------------------------------------

QString CryptoService::toBase64(const unsigned char *bytes, size_t length)
{
    // ENCODED_LEN counts the terminating NUL. For 32 bytes it gives 45, and the chop leaves the 44
    // characters of a key.
    const size_t capacity = sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL);
    QByteArray out(qsizetype(capacity), Qt::Uninitialized);
    sodium_bin2base64(out.data(), capacity, bytes, length, sodium_base64_VARIANT_ORIGINAL);
    out.chop(1); // the terminating NUL
    return QString::fromLatin1(out);
}

QString CryptoService::toBase64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> CryptoService::fromBase64(const QByteArray &ascii)
{
    // Every 4 characters decode to at most 3 bytes, and 3 bytes of slack cover a length that is
    // not a multiple of 4. For example, 44 characters give a 36-byte buffer that receives 32
    // bytes.
    QByteArray out(ascii.size() / 4 * 3 + 3, Qt::Uninitialized);
    size_t length = 0;
    const char *end = nullptr;
    // With no ignore set, whitespace is not skipped. The end check also rejects input the decoder
    // stopped short of, such as text after the padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()), ascii.constData(),
                          size_t(ascii.size()), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0
        || end != ascii.constData() + ascii.size())
        return std::nullopt;
    // The buffer is cut to the number of bytes actually decoded.
    out.truncate(qsizetype(length));
    return out;
}

std::optional<QByteArray> CryptoService::fromBase64(const QString &text)
{
    // toLatin1 turns characters outside Latin-1 into '?', which the decoder refuses.
    return fromBase64(text.toLatin1());
}

QString CryptoService::randomUrlSafe(int count, bool padded)
{
    ensureSodium();
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(count));
    // For 16 bytes this gives 22 characters without padding, or 24 with it.
    const int variant = padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    const size_t capacity = sodium_base64_ENCODED_LEN(size_t(count), variant);
    QByteArray out(qsizetype(capacity), Qt::Uninitialized);
    sodium_bin2base64(out.data(), capacity, reinterpret_cast<const unsigned char *>(bytes.constData()),
                      size_t(count), variant);
    out.chop(1);
    return QString::fromLatin1(out);
}

// ---- Own keys -----------------------------------------------------------------------------

void CryptoService::_setIdentitySecret(const unsigned char *secret)
{
    std::copy_n(secret, keyBytes, m_identitySecret.begin());
    // The public half is derived from the secret, so only the secret needs storing.
    crypto_scalarmult_base(m_identityPublic.data(), m_identitySecret.data());
    m_hasIdentity = true;
}

void CryptoService::_setSigningSeed(const unsigned char *seed)
{
    std::copy_n(seed, keyBytes, m_signingSeed.begin());
    // The 64-byte signing secret and the public key are both derived from the 32-byte seed, which
    // is what the record stores.
    crypto_sign_seed_keypair(m_signingPublic.data(), m_signingSecret.data(), m_signingSeed.data());
    m_hasSigning = true;
}

void CryptoService::_clearKeys()
{
    sodium_memzero(m_identitySecret.data(), m_identitySecret.size());
    sodium_memzero(m_signingSeed.data(), m_signingSeed.size());
    sodium_memzero(m_signingSecret.data(), m_signingSecret.size());
    // Clearing the flags makes hasKeys false and stops signing; the public halves stay in memory.
    m_hasIdentity = false;
    m_hasSigning = false;
}

bool CryptoService::_loadKeys()
{
    const auto text = m_store.getString(QString::fromLatin1(keyRecordKey));
    if (!text) {
        qCInfo(lcCryptoService) << "No stored key pair; generating one";
        return false;
    }
    // Exceptions are disabled, so bad JSON yields a discarded value. The is_object check in the
    // field lambda then turns every field into nullopt.
    const auto record = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
    const auto field = [&record](const char *name) -> std::optional<QString> {
        if (!record.is_object() || !record.contains(name) || !record[name].is_string())
            return std::nullopt;
        return QString::fromStdString(record[name].get<std::string>());
    };
    const auto identity = field("identitySecret");
    // Only the two secrets and the key id are read; the public halves in the record are recomputed
    // rather than taken from the text.
    const auto signing = field("signingSecret");
    const auto keyId = field("keyId");
    const auto identityBytes = identity ? fromBase64(*identity) : std::nullopt;
    const auto signingBytes = signing ? fromBase64(*signing) : std::nullopt;
    // A missing field or a secret of any length other than 32 bytes rejects the whole record.
    if (!keyId || !identityBytes || identityBytes->size() != keyBytes || !signingBytes
        || signingBytes->size() != keyBytes) {
        qCWarning(lcCryptoService) << "Stored key record is damaged; replacing it with a new key pair";
        return false;
    }
    _setIdentitySecret(reinterpret_cast<const unsigned char *>(identityBytes->constData()));
    _setSigningSeed(reinterpret_cast<const unsigned char *>(signingBytes->constData()));
    m_keyId = *keyId;
    qCInfo(lcCryptoService) << "Loaded key pair" << m_keyId;
    return true;
}

bool CryptoService::_saveKeys()
{
    if (!hasKeys()) {
        qCWarning(lcCryptoService) << "Cannot save key record: Keys not initialized";
        return false;
    }
    // ordered_json keeps the fields in insertion order in the dump.
    nlohmann::ordered_json record;
    record["identityPublic"] = toBase64(m_identityPublic.data(), keyBytes).toStdString();
    record["identitySecret"] = toBase64(m_identitySecret.data(), keyBytes).toStdString();
    record["signingPublic"] = toBase64(m_signingPublic.data(), keyBytes).toStdString();
    record["signingSecret"] = toBase64(m_signingSeed.data(), keyBytes).toStdString();
    record["keyId"] = m_keyId.toStdString();
    record["algorithm"] = algorithmName;
    record["timestamp"] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    m_store.setString(QString::fromLatin1(keyRecordKey), QString::fromStdString(record.dump()));
    // A failed sync leaves the keys set above in memory, so they serve this run only.
    if (!m_store.sync()) {
        qCWarning(lcCryptoService) << "Key record could not be written; the new keys serve this run only";
        return false;
    }
    return true;
}

bool CryptoService::_generateKeyPair()
{
    if (!ensureSodium())
        return false;
    QElapsedTimer timer;
    timer.start();
    Key secret;
    Key seed;
    randombytes_buf(secret.data(), secret.size());
    randombytes_buf(seed.data(), seed.size());
    _setIdentitySecret(secret.data());
    _setSigningSeed(seed.data());
    // The stack copies are wiped once the members hold the keys.
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(seed.data(), seed.size());
    // 16 random bytes give a 22-character key id.
    m_keyId = randomUrlSafe(16, false);

    // Boxes made with the old key would no longer match what the devices compute.
    for (auto it = m_peerPublicKeys.cbegin(); it != m_peerPublicKeys.cend(); ++it) {
        if (const auto box = _computeBox(it.value()))
            m_sessionBoxes.insert(it.key(), *box);
        else
            m_sessionBoxes.remove(it.key());
    }

    // The save result is only logged, so a new key pair reports true even when it was not written.
    _saveKeys();
    qCInfo(lcCryptoService) << "Generated key pair" << m_keyId << "in" << timer.elapsed() << "ms";
    return true;
}

QCoro::Task<bool> CryptoService::generateNewKeyPair()
{
    // The work is synchronous, so the task completes without suspending.
    co_return _generateKeyPair();
}

std::optional<QString> CryptoService::getPublicKeyPem() const
{
    if (!m_hasIdentity)
        return std::nullopt;
    return toBase64(m_identityPublic.data(), keyBytes);
}

std::optional<QString> CryptoService::getSigningPublicKey() const
{
    if (!m_hasSigning)
        return std::nullopt;
    return toBase64(m_signingPublic.data(), keyBytes);
}

std::optional<QString> CryptoService::getPublicKeyFingerprint() const
{
    if (!m_hasIdentity)
        return std::nullopt;
    // The first 8 bytes encode to 12 characters, ending in one padding character.
    return toBase64(m_identityPublic.data(), 8);
}

// ---- Peer keys and session boxes ----------------------------------------------------------

std::optional<Key> CryptoService::_decodeKey(const QString &deviceId, const QString &key, const char *what)
{
    // An empty text is refused before decoding, with its own message.
    if (key.isEmpty()) {
        qCWarning(lcCryptoService) << "Refused empty" << what << "for" << deviceId;
        return std::nullopt;
    }
    const auto bytes = fromBase64(key);
    if (!bytes) {
        qCWarning(lcCryptoService) << "Refused" << what << "for" << deviceId << ": not Base64";
        return std::nullopt;
    }
    if (bytes->size() != keyBytes) {
        qCWarning(lcCryptoService) << "Refused" << what << "for" << deviceId << ":" << bytes->size()
                                   << "bytes instead of 32";
        return std::nullopt;
    }
    Key out;
    std::copy_n(reinterpret_cast<const unsigned char *>(bytes->constData()), keyBytes, out.begin());
    return out;
}

std::optional<CryptoService::SessionBox> CryptoService::_computeBox(const Key &peerKey) const
{
    if (!m_hasIdentity)
        return std::nullopt;
    // The box holds the precomputed shared key used by the afternm functions.
    SessionBox box;
    // libsodium refuses keys of small order, whose shared secret would be all zeros.
    if (crypto_box_beforenm(box.data(), peerKey.data(), m_identitySecret.data()) != 0)
        return std::nullopt;
    return box;
}

bool CryptoService::storePeerPublicKey(const QString &deviceId, const QString &key)
{
    const auto decoded = _decodeKey(deviceId, key, "public key");
    if (!decoded)
        return false;
    std::optional<SessionBox> box;
    // Without an own identity the key is still stored, and its box is built on first use by
    // _sessionBoxFor.
    if (m_hasIdentity) {
        box = _computeBox(*decoded);
        if (!box) {
            qCWarning(lcCryptoService) << "Refused public key for" << deviceId << ": no usable shared key";
            return false;
        }
    }
    // Replacing a device's key also replaces or removes its old box, so a box made from the
    // earlier key does not remain.
    m_peerPublicKeys.insert(deviceId, *decoded);
    if (box)
        m_sessionBoxes.insert(deviceId, *box);
    else
        m_sessionBoxes.remove(deviceId);
    qCInfo(lcCryptoService) << "Stored public key for" << deviceId << (box ? "with its session box" : "");
    return true;
}

bool CryptoService::storePeerSigningKey(const QString &deviceId, const QString &key)
{
    const auto decoded = _decodeKey(deviceId, key, "signing key");
    if (!decoded)
        return false;
    // Any 32 bytes are accepted here; their use as a key is tested only when a signature is
    // checked.
    m_peerSigningKeys.insert(deviceId, *decoded);
    qCInfo(lcCryptoService) << "Stored signing key for" << deviceId;
    return true;
}

std::optional<QString> CryptoService::getPeerPublicKeyPem(const QString &deviceId) const
{
    const auto it = m_peerPublicKeys.constFind(deviceId);
    if (it == m_peerPublicKeys.cend())
        return std::nullopt;
    return toBase64(it->data(), keyBytes);
}

std::optional<QString> CryptoService::getPeerSigningKey(const QString &deviceId) const
{
    const auto it = m_peerSigningKeys.constFind(deviceId);
    if (it == m_peerSigningKeys.cend())
        return std::nullopt;
    return toBase64(it->data(), keyBytes);
}

std::optional<CryptoService::SessionBox> CryptoService::getSessionKey(const QString &deviceId) const
{
    const auto it = m_sessionBoxes.constFind(deviceId);
    if (it == m_sessionBoxes.cend())
        return std::nullopt;
    return *it;
}

bool CryptoService::hasEncryptedConnection(const QString &deviceId) const
{
    // This is true as soon as a public key is stored, even before a box exists.
    return m_sessionBoxes.contains(deviceId) || m_peerPublicKeys.contains(deviceId);
}

std::optional<CryptoService::SessionBox> CryptoService::_sessionBoxFor(const QString &deviceId)
{
    // A cached box is returned first; otherwise one is computed from the stored key and cached.
    if (const auto it = m_sessionBoxes.constFind(deviceId); it != m_sessionBoxes.cend())
        return *it;
    const auto key = m_peerPublicKeys.constFind(deviceId);
    if (key == m_peerPublicKeys.cend() || !m_hasIdentity) {
        qCWarning(lcCryptoService) << "No session box for" << deviceId;
        return std::nullopt;
    }
    const auto box = _computeBox(*key);
    if (!box) {
        qCWarning(lcCryptoService) << "No usable session box for" << deviceId;
        return std::nullopt;
    }
    m_sessionBoxes.insert(deviceId, *box);
    return box;
}

// ---- Sealing and opening ------------------------------------------------------------------

std::optional<CryptoService::SealedData> CryptoService::encryptMessage(const QString &deviceId, const QString &text)
{
    const auto box = _sessionBoxFor(deviceId);
    if (!box)
        return std::nullopt;
    // The text is sealed as UTF-8.
    const auto sealed = sealWith(*box, text.toUtf8());
    if (!sealed) {
        qCWarning(lcCryptoService) << "Sealing a message for" << deviceId << "failed";
        return std::nullopt;
    }
    return toSealedData(*sealed);
}

std::optional<QByteArray> CryptoService::decryptMessageBytes(const QString &deviceId, const QByteArray &ciphertext,
                                                            const QByteArray &iv)
{
    const auto box = _sessionBoxFor(deviceId);
    if (!box)
        return std::nullopt;
    OpenError error = OpenError::None;
    auto plain = openWith(*box, ciphertext, iv, error);
    if (!plain)
        qCWarning(lcCryptoService) << "Cannot open message from" << deviceId << ":" << describe(error);
    return plain;
}

std::optional<QString> CryptoService::decryptMessage(const QString &deviceId, const QString &ciphertext,
                                                     const QString &iv)
{
    // toLatin1 turns non-Latin-1 characters into '?', which the strict decoder refuses.
    const auto plain = decryptMessageBytes(deviceId, ciphertext.toLatin1(), iv.toLatin1());
    if (!plain)
        return std::nullopt;
    // A stateless decoder reports invalid UTF-8 through hasError instead of passing replacement
    // characters on silently.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(*plain);
    if (decoder.hasError()) {
        qCWarning(lcCryptoService) << "Cannot open message from" << deviceId << ": not UTF-8";
        return std::nullopt;
    }
    return text;
}

QCoro::Task<std::optional<CryptoService::SealedBytes>> CryptoService::sealChunk(const QString &deviceId,
                                                                                QByteArray bytes)
{
    const auto box = _sessionBoxFor(deviceId);
    if (!box)
        co_return std::nullopt;
    std::optional<SealedBytes> sealed;
    // With the 256 KiB threshold, a 64 KiB chunk is sealed inline and a 1 MiB chunk goes to the
    // thread pool.
    if (bytes.size() < offLoopThreshold) {
        sealed = sealWith(*box, bytes);
    } else {
        // A named callable: g++ 12 mishandles lambda temporaries inside a co_await expression.
        const auto work = [box = *box, bytes = std::move(bytes)] { return sealWith(box, bytes); };
        sealed = co_await offLoop<std::optional<SealedBytes>>(work);
    }
    if (!sealed)
        qCWarning(lcCryptoService) << "Sealing data for" << deviceId << "failed";
    co_return sealed;
}

QCoro::Task<std::optional<QByteArray>> CryptoService::openChunk(const QString &deviceId, QByteArray ciphertext,
                                                               QByteArray iv)
{
    const auto box = _sessionBoxFor(deviceId);
    if (!box)
        co_return std::nullopt;
    using Opened = std::pair<std::optional<QByteArray>, OpenError>;
    // The threshold is measured on the Base64 text, which is about four thirds the size of the
    // bytes it carries.
    const bool small = ciphertext.size() < offLoopThreshold;
    // The same callable runs inline or on the pool. It owns copies of the box and texts, so the
    // coroutine's arguments may go away while it runs.
    const auto work = [box = *box, ciphertext = std::move(ciphertext), iv = std::move(iv)] {
        OpenError error = OpenError::None;
        auto plain = openWith(box, ciphertext, iv, error);
        return Opened{std::move(plain), error};
    };
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    Opened opened;
    if (small)
        opened = work();
    else
        opened = co_await offLoop<Opened>(work);
    if (!opened.first)
        qCWarning(lcCryptoService) << "Cannot open data from" << deviceId << ":" << describe(opened.second);
    std::optional<QByteArray> result = std::move(opened.first);
    co_return result;
}

QCoro::Task<std::optional<CryptoService::SealedData>> CryptoService::encryptBinaryData(const QString &deviceId,
                                                                                      QByteArray bytes)
{
    auto task = sealChunk(deviceId, std::move(bytes));
    // Its nonce fills both fields of the SealedData, as with messages.
    const auto sealed = co_await std::move(task);
    std::optional<SealedData> result;
    if (sealed)
        result = toSealedData(*sealed);
    co_return result;
}

QCoro::Task<std::optional<QByteArray>> CryptoService::decryptBinaryData(const QString &deviceId, QString ciphertext,
                                                                       QString iv)
{
    // Both texts are narrowed to Latin-1 bytes; any character outside Latin-1 fails the strict
    // Base64 decode.
    auto task = openChunk(deviceId, ciphertext.toLatin1(), iv.toLatin1());
    co_return co_await std::move(task);
}

// ---- Signatures ---------------------------------------------------------------------------

std::optional<QString> CryptoService::signData(const QString &text) const
{
    if (!m_hasSigning) {
        qCWarning(lcCryptoService) << "Cannot sign: no signing key";
        return std::nullopt;
    }
    const QByteArray bytes = text.toUtf8();
    unsigned char signature[signatureBytes];
    // The length output is nullptr because a detached signature is always 64 bytes.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(bytes.constData()),
                         static_cast<unsigned long long>(bytes.size()), m_signingSecret.data());
    return toBase64(signature, sizeof signature);
}

bool CryptoService::verifySignature(const QString &deviceId, const QString &text, const QString &signature) const
{
    // The check is built and run at once on the calling thread.
    return signatureCheck(deviceId, text.toUtf8(), signature)();
}

std::function<bool()> CryptoService::signatureCheck(const QString &deviceId, const QByteArray &text,
                                                    const QString &signature) const
{
    // The key is looked up now, so later changes to the stored keys do not affect a closure
    // already returned.
    const auto key = m_peerSigningKeys.constFind(deviceId);
    if (key == m_peerSigningKeys.cend()) {
        return [deviceId] {
            qCWarning(lcCryptoService) << "Cannot check signature: no signing key for" << deviceId;
            return false;
        };
    }
    // Text, signature and key are all copied in, so the closure holds no reference to this
    // service.
    return [deviceId, bytes = text, signature, key = *key] {
        const auto decoded = fromBase64(signature);
        // The signature is decoded inside the closure, so that cost falls on whichever thread runs
        // the check.
        if (!decoded || decoded->size() != signatureBytes) {
            qCWarning(lcCryptoService) << "Signature from" << deviceId << "is not 64 bytes of Base64";
            return false;
        }
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(decoded->constData()),
                                        reinterpret_cast<const unsigned char *>(bytes.constData()),
                                        static_cast<unsigned long long>(bytes.size()), key.data())
            != 0) {
            qCWarning(lcCryptoService) << "Invalid signature from" << deviceId;
            return false;
        }
        return true;
    };
}
