#pragma once

#include <QHash>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

struct DownloadToken
{
    QString token;
    QString transferId;
    QString deviceId;
    QString clientIp;
    qint64 fileSize = 0;
};

enum class TokenValidationResult { valid, notFound, ipMismatch };

// The tokens that open download links. A token has no expiry and no use limit: it lives
// until its device's last connection ends. Tokens are never logged beyond their first 8
// characters.
class DownloadTokenManager final
{
public:
    DownloadTokenManager() = default;
    DownloadTokenManager(const DownloadTokenManager &) = delete;
    DownloadTokenManager &operator=(const DownloadTokenManager &) = delete;

    static DownloadTokenManager &instance();

    QString generateToken(const QString &transferId, const QString &deviceId, qint64 fileSize, const QString &clientIp);
    TokenValidationResult validateToken(const QString &token, const QString &clientIp) const;
    std::optional<DownloadToken> tokenRecord(const QString &token) const;
    void invalidateTokensForDevice(const QString &deviceId);
    nlohmann::ordered_json getStats() const;

    // The first 8 characters and "...": all of a token that may appear in a log.
    static QString shortToken(const QString &token);

private:
    QHash<QString, DownloadToken> m_tokens;
};
