/*
 * Adapts the crypto service to the pairing interface: each call forwards to the one CryptoService
 * held by reference, and ensureKeys makes sure a key pair with a readable public key exists before
 * pairing relies on it.
 */
#include "services/crypto_service_pairing.h"

#include "services/crypto_service.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCryptoServicePairing, "CryptoServicePairing")

CryptoServicePairing &CryptoServicePairing::instance()
{
    static CryptoServicePairing pairing(CryptoService::instance());
    return pairing;
}

QCoro::Task<> CryptoServicePairing::ensureKeys()
{
    if (m_crypto.hasKeys() && m_crypto.getPublicKeyPem())
        co_return;
    // Key generation is tried at most twice; if the public key text is still empty after both
    // attempts, the failure is logged and the coroutine returns normally, so callers carry on
    // without keys.
    co_await m_crypto.generateNewKeyPair();
    if (m_crypto.getPublicKeyPem().value_or(QString()).isEmpty())
        co_await m_crypto.generateNewKeyPair();
    if (m_crypto.getPublicKeyPem().value_or(QString()).isEmpty())
        qCCritical(lcCryptoServicePairing, "无法生成密钥对，继续但没有密钥");
}

std::optional<QString> CryptoServicePairing::getPeerPublicKeyPem(const QString &deviceId) const
{
    return m_crypto.getPeerPublicKeyPem(deviceId);
}

void CryptoServicePairing::storePeerPublicKey(const QString &deviceId, const QString &publicKey)
{
    m_crypto.storePeerPublicKey(deviceId, publicKey);
}

bool CryptoServicePairing::verifySignature(const QString &deviceId, const QString &text, const QString &signature) const
{
    return m_crypto.verifySignature(deviceId, text, signature);
}
