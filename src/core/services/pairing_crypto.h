#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// What pairing and trust need of the desktop's key store: that the desktop has keys, the
// box keys devices presented, and their signatures. The crypto service backs it.
class PairingCrypto
{
public:
    virtual ~PairingCrypto() = default;

    // Makes sure the desktop holds a key pair in memory, generating one when needed.
    virtual QCoro::Task<> ensureKeys() = 0;
    virtual std::optional<QString> getPeerPublicKeyPem(const QString &deviceId) const = 0;
    virtual void storePeerPublicKey(const QString &deviceId, const QString &publicKey) = 0;
    virtual bool verifySignature(const QString &deviceId, const QString &text, const QString &signature) const = 0;
};
