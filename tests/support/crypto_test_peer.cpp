/*
 * Implements a test device's keys and crypto operations directly on libsodium. Each instance makes
 * a fresh box key pair and Ed25519 signing key pair at construction and exposes the public halves
 * as Base64. It then seals, opens, signs and verifies with them. Keys, ciphertexts, nonces and
 * signatures all cross the interface as Base64 text, through the two static helpers.
 */
#include "crypto_test_peer.h"

namespace {

const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

CryptoTestPeer::CryptoTestPeer()
{
    // sodium_init must succeed before any key generation; a failure ends the test run rather than
    // producing unusable keys.
    if (sodium_init() < 0)
        qFatal("libsodium unavailable");
    crypto_box_keypair(m_boxPublic.data(), m_boxSecret.data());
    crypto_sign_keypair(m_signPublic.data(), m_signSecret.data());
}

QByteArray CryptoTestPeer::fromBase64(const QString &text)
{
    return QByteArray::fromBase64(text.toLatin1());
}

QString CryptoTestPeer::toBase64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QString CryptoTestPeer::publicKey() const
{
    return toBase64(QByteArray(reinterpret_cast<const char *>(m_boxPublic.data()), int(m_boxPublic.size())));
}

QString CryptoTestPeer::signingPublicKey() const
{
    return toBase64(QByteArray(reinterpret_cast<const char *>(m_signPublic.data()), int(m_signPublic.size())));
}

std::pair<QString, QString> CryptoTestPeer::seal(const QString &desktopPublicKey, const QByteArray &plain) const
{
    const QByteArray desktop = fromBase64(desktopPublicKey);
    // A fresh random nonce for each message, returned beside the ciphertext as the iv.
    QByteArray nonce(crypto_box_NONCEBYTES, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    // The combined output carries the MAC, so it is crypto_box_MACBYTES longer than the plaintext.
    // If sealing fails, both strings come back empty.
    QByteArray sealed(plain.size() + crypto_box_MACBYTES, Qt::Uninitialized);
    if (crypto_box_easy(reinterpret_cast<unsigned char *>(sealed.data()), bytesOf(plain),
                        static_cast<unsigned long long>(plain.size()), bytesOf(nonce), bytesOf(desktop),
                        m_boxSecret.data())
        != 0)
        return {};
    return {toBase64(sealed), toBase64(nonce)};
}

std::optional<QByteArray> CryptoTestPeer::open(const QString &desktopPublicKey, const QString &ciphertext,
                                               const QString &iv) const
{
    const QByteArray desktop = fromBase64(desktopPublicKey);
    const QByteArray sealed = fromBase64(ciphertext);
    const QByteArray nonce = fromBase64(iv);
    // Size checks come first. A wrong nonce length, or input shorter than a MAC, is refused before
    // the size arithmetic below could go negative. A failed authentication also gives no value.
    if (nonce.size() != crypto_box_NONCEBYTES || sealed.size() < int(crypto_box_MACBYTES))
        return std::nullopt;
    QByteArray plain(sealed.size() - crypto_box_MACBYTES, Qt::Uninitialized);
    if (crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain.data()), bytesOf(sealed),
                             static_cast<unsigned long long>(sealed.size()), bytesOf(nonce), bytesOf(desktop),
                             m_boxSecret.data())
        != 0)
        return std::nullopt;
    return plain;
}

QString CryptoTestPeer::sign(const QByteArray &bytes) const
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    // The signature is detached, so exactly crypto_sign_BYTES are written and the length output is
    // not needed.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr, bytesOf(bytes),
                         static_cast<unsigned long long>(bytes.size()), m_signSecret.data());
    return toBase64(signature);
}

bool CryptoTestPeer::verify(const QString &signingPublicKey, const QByteArray &bytes, const QString &signature)
{
    const QByteArray key = fromBase64(signingPublicKey);
    const QByteArray sig = fromBase64(signature);
    // Keys and signatures of the wrong length are rejected before reaching libsodium, which reads
    // fixed-size buffers.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(bytesOf(sig), bytesOf(bytes), static_cast<unsigned long long>(bytes.size()),
                                       bytesOf(key))
           == 0;
}
