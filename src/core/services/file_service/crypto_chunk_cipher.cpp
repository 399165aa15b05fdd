/*
 * Bridges chunk sealing to the crypto service: encrypting returns the service's ciphertext and iv,
 * and decrypting passes the texts straight to openChunk.
 */
#include "services/file_service/crypto_chunk_cipher.h"

#include "services/crypto_service.h"

QCoro::Task<std::optional<ChunkCipher::Sealed>> CryptoChunkCipher::encryptBinaryData(const QString &deviceId,
                                                                                    QByteArray bytes)
{
    QCoro::Task<std::optional<CryptoService::SealedData>> sealing = m_crypto.encryptBinaryData(deviceId, std::move(bytes));
    const std::optional<CryptoService::SealedData> sealed = co_await std::move(sealing);
    // A failed seal yields nothing.
    if (!sealed)
        co_return std::nullopt;
    // When the sealed data has no iv, its nonce is sent in the iv field instead.
    co_return Sealed{sealed->ciphertext, sealed->iv.isEmpty() ? sealed->nonce : sealed->iv};
}

QCoro::Task<std::optional<QByteArray>> CryptoChunkCipher::decryptBinaryData(const QString &deviceId,
                                                                           QByteArray ciphertext, QByteArray iv)
{
    QCoro::Task<std::optional<QByteArray>> opening = m_crypto.openChunk(deviceId, std::move(ciphertext), std::move(iv));
    co_return co_await std::move(opening);
}
