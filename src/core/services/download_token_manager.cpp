/*
 * Issues download tokens as random UUIDs, keeps each one with its transfer, device, client address
 * and size, and checks later requests against them. A token stays until invalidateTokensForDevice
 * removes every token of its device; no time or use check exists. Log lines show only the
 * shortened token.
 */
#include "services/download_token_manager.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcDownloadTokenManager, "DownloadTokenManager")

DownloadTokenManager &DownloadTokenManager::instance()
{
    static DownloadTokenManager manager;
    return manager;
}

QString DownloadTokenManager::shortToken(const QString &token)
{
    // A 36-character UUID becomes its first 8 characters followed by "..."; a shorter input is
    // kept whole, plus "...".
    return token.left(8) + QStringLiteral("...");
}

QString DownloadTokenManager::generateToken(const QString &transferId, const QString &deviceId, qint64 fileSize,
                                            const QString &clientIp)
{
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_tokens.insert(token, DownloadToken{token, transferId, deviceId, clientIp, fileSize});
    qCInfo(lcDownloadTokenManager).noquote()
        << QStringLiteral("生成下载令牌: transferId=%1, deviceId=%2, 大小=%3 MB, 客户端=%4; 令牌在WebSocket连接期间有效，无时间和次数限制")
               .arg(transferId, deviceId, QString::number(double(fileSize) / 1048576.0, 'f', 2), clientIp);
    return token;
}

TokenValidationResult DownloadTokenManager::validateToken(const QString &token, const QString &clientIp) const
{
    const auto it = m_tokens.constFind(token);
    if (it == m_tokens.constEnd()) {
        qCWarning(lcDownloadTokenManager).noquote() << "令牌不存在:" << shortToken(token);
        return TokenValidationResult::notFound;
    }
    // A token only works from the client address it was issued to; knowing the token alone is not
    // enough.
    if (it->clientIp != clientIp) {
        qCWarning(lcDownloadTokenManager).noquote()
            << QStringLiteral("令牌IP不匹配: %1, 期望=%2, 实际=%3").arg(shortToken(token), it->clientIp, clientIp);
        return TokenValidationResult::ipMismatch;
    }
    qCInfo(lcDownloadTokenManager).noquote() << "令牌验证通过:" << shortToken(token);
    return TokenValidationResult::valid;
}

std::optional<DownloadToken> DownloadTokenManager::tokenRecord(const QString &token) const
{
    const auto it = m_tokens.constFind(token);
    if (it == m_tokens.constEnd())
        return std::nullopt;
    return *it;
}

void DownloadTokenManager::invalidateTokensForDevice(const QString &deviceId)
{
    int removed = 0;
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        if (it->deviceId == deviceId) {
            qCInfo(lcDownloadTokenManager).noquote() << "移除下载令牌:" << shortToken(it->token);
            // erase returns the next iterator, so removing entries while walking neither skips nor
            // revisits any.
            it = m_tokens.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0)
        qCInfo(lcDownloadTokenManager).noquote()
            << QStringLiteral("已移除设备 %1 的 %2 个下载令牌").arg(deviceId).arg(removed);
}

nlohmann::ordered_json DownloadTokenManager::getStats() const
{
    // Both counts are the same, because no stored token ever becomes invalid.
    return {{"totalTokens", m_tokens.size()},
            {"validTokens", m_tokens.size()},
            {"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()}};
}
