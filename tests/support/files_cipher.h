#pragma once

#include "services/file_service/chunk_cipher.h"

// Real XSalsa20-Poly1305 sealing (libsodium secretbox) under one fixed key, standing in for a
// device's session box on both ends of a test.
class SecretBoxTestCipher final : public ChunkCipher
{
public:
    SecretBoxTestCipher();
    QCoro::Task<std::optional<Sealed>> encryptBinaryData(const QString &deviceId, QByteArray bytes) override;
    QCoro::Task<std::optional<QByteArray>> decryptBinaryData(const QString &deviceId, QByteArray ciphertext,
                                                             QByteArray iv) override;
    std::optional<Sealed> seal(const QByteArray &bytes) const;
    std::optional<QByteArray> open(const QString &ciphertext, const QString &iv) const;

private:
    QByteArray m_key;
};
