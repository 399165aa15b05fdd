#pragma once

#include <QByteArray>
#include <QString>
#include <sodium.h>

#include <array>
#include <optional>

// A device's side of the NaCl exchange, written straight on libsodium so that tests check the
// desktop against the published construction rather than against itself.
class CryptoTestPeer final
{
public:
    CryptoTestPeer();

    QString publicKey() const;         // Base64 of the box public key
    QString signingPublicKey() const;  // Base64 of the Ed25519 public key

    // Seals `plain` for the desktop whose Base64 box key is given: {ciphertext, iv} in Base64.
    std::pair<QString, QString> seal(const QString &desktopPublicKey, const QByteArray &plain) const;
    std::optional<QByteArray> open(const QString &desktopPublicKey, const QString &ciphertext, const QString &iv) const;
    QString sign(const QByteArray &bytes) const;
    static bool verify(const QString &signingPublicKey, const QByteArray &bytes, const QString &signature);

    static QByteArray fromBase64(const QString &text);
    static QString toBase64(const QByteArray &bytes);

private:
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> m_boxPublic{};
    std::array<unsigned char, crypto_box_SECRETKEYBYTES> m_boxSecret{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> m_signPublic{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> m_signSecret{};
};
