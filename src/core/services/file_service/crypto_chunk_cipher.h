#pragma once

#include "services/file_service/chunk_cipher.h"

class CryptoService;

// Seals and opens chunk bytes with the device's session box held by the crypto service.
class CryptoChunkCipher final : public ChunkCipher
{
public:
    explicit CryptoChunkCipher(CryptoService &crypto) : m_crypto(crypto) {}

    QCoro::Task<std::optional<Sealed>> encryptBinaryData(const QString &deviceId, QByteArray bytes) override;
    QCoro::Task<std::optional<QByteArray>> decryptBinaryData(const QString &deviceId, QByteArray ciphertext,
                                                             QByteArray iv) override;

private:
    CryptoService &m_crypto;
};
