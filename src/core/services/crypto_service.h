#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <optional>

class PreferencesStore;

// The desktop's long-lived keys and everything done with them: the box key pair whose public
// half every device receives, the Ed25519 signing key, the keys devices present in their
// handshake, one precomputed NaCl box per device, sealing and opening for a device, signing
// and checking signatures. Everything is the published NaCl construction (X25519 + HSalsa20
// via crypto_box_beforenm, XSalsa20-Poly1305, Ed25519), so any NaCl library interoperates.
//
// Keys, nonces, ciphertexts and signatures travel as standard Base64 with padding. Nothing
// here throws: failures are logged and come back as std::nullopt or false.
//
// The key pair lives in the preferences store under "tweetnacl_crypto_keys" (the store's file
// is private to the user). It is loaded when the service is built; a missing or damaged record
// is replaced by a freshly generated one.
class CryptoService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CryptoService)

public:
    static constexpr const char *keyRecordKey = "tweetnacl_crypto_keys";
    static constexpr const char *algorithmName = "TweetNaCl-Curve25519-XSalsa20-Poly1305";
    static constexpr int keyBytes = 32;
    static constexpr int nonceBytes = crypto_box_NONCEBYTES;   // 24
    static constexpr int tagBytes = crypto_box_MACBYTES;       // 16
    static constexpr int signatureBytes = crypto_sign_BYTES;   // 64

    using SessionBox = std::array<unsigned char, crypto_box_BEFORENMBYTES>;

    // A sealed item in Base64: the tag followed by the encrypted bytes, and its 24-byte nonce
    // (under both names; senders put it on the wire as "iv").
    struct SealedData
    {
        QString ciphertext;
        QString nonce;
        QString iv;
    };

    explicit CryptoService(PreferencesStore &store, QObject *parent = nullptr);
    ~CryptoService() override;

    static CryptoService &instance();

    // Draws a new box key, signing seed and key id, recomputes the boxes of every known device
    // with the new key and saves the record. True when the new keys are in memory (a record
    // that cannot be written is logged; the keys still serve this run).
    QCoro::Task<bool> generateNewKeyPair();
    bool hasKeys() const { return m_hasIdentity && m_hasSigning; }

    std::optional<QString> getPublicKeyPem() const;          // Base64, 44 characters
    std::optional<QString> getSigningPublicKey() const;      // Base64, 44 characters
    std::optional<QString> getPublicKeyFingerprint() const;  // Base64 of the first 8 bytes
    QString keyId() const { return m_keyId; }

    // Keys a device presented. Both refuse (with a warning, changing nothing) an empty text,
    // bad Base64 or a length other than 32 bytes; the box key also refuses a point that gives
    // no usable shared key. Storing a box key computes the device's session box at once.
    bool storePeerPublicKey(const QString &deviceId, const QString &key);
    bool storePeerSigningKey(const QString &deviceId, const QString &key);
    std::optional<QString> getPeerPublicKeyPem(const QString &deviceId) const;
    std::optional<QString> getPeerSigningKey(const QString &deviceId) const;

    std::optional<SessionBox> getSessionKey(const QString &deviceId) const;
    bool hasEncryptedConnection(const QString &deviceId) const;

    // Sealing draws a fresh random nonce on every call.
    std::optional<SealedData> encryptMessage(const QString &deviceId, const QString &text);
    // Opens two Base64 texts; nullopt for a bad tag, a nonce that is not 24 bytes, a
    // ciphertext shorter than the tag, bad Base64, an unknown device or invalid UTF-8.
    std::optional<QString> decryptMessage(const QString &deviceId, const QString &ciphertext, const QString &iv);
    // The opened bytes as they are, for a reader that checks UTF-8 itself (JSON does); the
    // Base64 texts come as the bytes they arrived as.
    std::optional<QByteArray> decryptMessageBytes(const QString &deviceId, const QByteArray &ciphertext,
                                                  const QByteArray &iv);

    // The same for raw bytes (file chunks). Large buffers are sealed and opened on the thread
    // pool; the result arrives back on the caller's event loop.
    QCoro::Task<std::optional<SealedData>> encryptBinaryData(const QString &deviceId, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> decryptBinaryData(const QString &deviceId, QString ciphertext, QString iv);

    // The fast path for file chunks: the Base64 texts stay ASCII byte arrays, which go into and
    // come out of JSON (std::string) without a detour through UTF-16. Same refusals as above.
    struct SealedBytes
    {
        QByteArray ciphertext;  // Base64
        QByteArray iv;          // Base64
    };
    QCoro::Task<std::optional<SealedBytes>> sealChunk(const QString &deviceId, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> openChunk(const QString &deviceId, QByteArray ciphertext, QByteArray iv);

    // Ed25519 over the UTF-8 bytes of `text`, as Base64 of the 64 signature bytes.
    std::optional<QString> signData(const QString &text) const;
    // True only for a device with a stored signing key, a signature of exactly 64 bytes and a
    // valid signature of the UTF-8 bytes of `text`.
    bool verifySignature(const QString &deviceId, const QString &text, const QString &signature) const;
    // The same check of the UTF-8 bytes `text`, ready to run later on any thread: the device's
    // key is taken now.
    std::function<bool()> signatureCheck(const QString &deviceId, const QByteArray &text,
                                         const QString &signature) const;

    // Standard Base64 helpers shared with the envelope code; decoding is strict (alphabet and
    // padding) and yields nullopt for anything else.
    static QString toBase64(const QByteArray &bytes);
    static QString toBase64(const unsigned char *bytes, size_t length);
    static std::optional<QByteArray> fromBase64(const QString &text);
    static std::optional<QByteArray> fromBase64(const QByteArray &ascii);
    // URL-safe Base64 of `count` secure random bytes, with padding or without.
    static QString randomUrlSafe(int count, bool padded);

private:
    bool _loadKeys();
    bool _generateKeyPair();
    bool _saveKeys();
    void _setIdentitySecret(const unsigned char *secret);
    void _setSigningSeed(const unsigned char *seed);
    void _clearKeys();
    std::optional<SessionBox> _computeBox(const std::array<unsigned char, keyBytes> &peerKey) const;
    // The device's box, computed and kept on first use when only its key is known.
    std::optional<SessionBox> _sessionBoxFor(const QString &deviceId);
    static std::optional<std::array<unsigned char, keyBytes>> _decodeKey(const QString &deviceId,
                                                                         const QString &key,
                                                                         const char *what);

    PreferencesStore &m_store;

    bool m_hasIdentity = false;
    bool m_hasSigning = false;
    std::array<unsigned char, keyBytes> m_identitySecret{};
    std::array<unsigned char, keyBytes> m_identityPublic{};
    std::array<unsigned char, keyBytes> m_signingSeed{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> m_signingSecret{};
    std::array<unsigned char, keyBytes> m_signingPublic{};
    QString m_keyId;

    QHash<QString, std::array<unsigned char, keyBytes>> m_peerPublicKeys;
    QHash<QString, std::array<unsigned char, keyBytes>> m_peerSigningKeys;
    QHash<QString, SessionBox> m_sessionBoxes;
};
