/*
 * Implements ChunkCipher with libsodium secretbox under a single constant key, so whatever one
 * instance seals, any instance can open. The coroutine entry points ignore the device id and
 * finish at once by delegating to the synchronous seal and open, which tests may also call
 * directly.
 */
#include "files_cipher.h"

#include <sodium.h>

SecretBoxTestCipher::SecretBoxTestCipher()
    : m_key(crypto_secretbox_KEYBYTES, '\x42')
{
    if (sodium_init() < 0)
        abort();
}

std::optional<ChunkCipher::Sealed> SecretBoxTestCipher::seal(const QByteArray &bytes) const
{
    // A random nonce for each chunk, returned Base64-encoded as the iv beside the Base64
    // ciphertext.
    QByteArray nonce(crypto_secretbox_NONCEBYTES, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    QByteArray out(bytes.size() + crypto_secretbox_MACBYTES, Qt::Uninitialized);
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()),
                          reinterpret_cast<const unsigned char *>(nonce.constData()),
                          reinterpret_cast<const unsigned char *>(m_key.constData()));
    return Sealed{QString::fromLatin1(out.toBase64()), QString::fromLatin1(nonce.toBase64())};
}

std::optional<QByteArray> SecretBoxTestCipher::open(const QString &ciphertext, const QString &iv) const
{
    const QByteArray sealed = QByteArray::fromBase64(ciphertext.toLatin1());
    const QByteArray nonce = QByteArray::fromBase64(iv.toLatin1());
    // A wrong nonce length or a ciphertext shorter than the MAC is refused before decryption; a
    // failed authentication below also yields no value.
    if (nonce.size() != crypto_secretbox_NONCEBYTES || sealed.size() < qsizetype(crypto_secretbox_MACBYTES))
        return std::nullopt;
    QByteArray plain(sealed.size() - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                   reinterpret_cast<const unsigned char *>(sealed.constData()), quint64(sealed.size()),
                                   reinterpret_cast<const unsigned char *>(nonce.constData()),
                                   reinterpret_cast<const unsigned char *>(m_key.constData()))
        != 0)
        return std::nullopt;
    return plain;
}

QCoro::Task<std::optional<ChunkCipher::Sealed>> SecretBoxTestCipher::encryptBinaryData(const QString &, QByteArray bytes)
{
    co_return seal(bytes);
}

QCoro::Task<std::optional<QByteArray>> SecretBoxTestCipher::decryptBinaryData(const QString &, QByteArray ciphertext,
                                                                             QByteArray iv)
{
    // The ciphertext and iv arrive as bytes holding Base64 text and are read as Latin-1 so that
    // open can be reused.
    co_return open(QString::fromLatin1(ciphertext), QString::fromLatin1(iv));
}
