#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// One connection waiting for its pairing code.
struct VerificationRequest
{
    QString code;
    QString verificationId; // the connection id
    qint64 codeIssuedAt = 0;
    std::optional<QString> ipAddress;
    std::optional<nlohmann::ordered_json> deviceInfo;
    QString status = QStringLiteral("pending");
    int attempts = 0;
    std::optional<QString> publicKey;
    std::optional<QString> deviceId;
    QString deviceType = QStringLiteral("Unknown");

    // The name the dialog lists: the device information's name, else its type.
    QString deviceName() const;
    QString deviceIcon() const;
};
