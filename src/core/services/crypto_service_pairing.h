/*
 * Declares the pairing-side view of the crypto service; instance() wraps the process-wide
 * CryptoService, and since the member is a reference, the wrapped service must outlive this
 * object.
 */
#pragma once

#include "services/pairing_crypto.h"

class CryptoService;

// The crypto service as pairing and trust see it.
class CryptoServicePairing final : public PairingCrypto
{
public:
    explicit CryptoServicePairing(CryptoService &crypto) : m_crypto(crypto) {}

    static CryptoServicePairing &instance();

    QCoro::Task<> ensureKeys() override;
    std::optional<QString> getPeerPublicKeyPem(const QString &deviceId) const override;
    void storePeerPublicKey(const QString &deviceId, const QString &publicKey) override;
    bool verifySignature(const QString &deviceId, const QString &text, const QString &signature) const override;

private:
    CryptoService &m_crypto;
};
