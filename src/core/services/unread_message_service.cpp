#include "services/unread_message_service.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUnreadMessageService, "UnreadMessageService")

namespace {
UnreadMessageService *s_instance = nullptr;
}

UnreadMessageService::UnreadMessageService(QObject *parent)
    : QObject(parent)
{
}

UnreadMessageService::~UnreadMessageService()
{
    if (s_instance == this)
        s_instance = nullptr;
}

UnreadMessageService &UnreadMessageService::instance()
{
    if (!s_instance) {
        static UnreadMessageService service;
        s_instance = &service;
    }
    return *s_instance;
}

void UnreadMessageService::setInstance(UnreadMessageService *service)
{
    s_instance = service;
}

void UnreadMessageService::initialize()
{
    qCDebug(lcUnreadMessageService, "Unread marks start empty");
}

void UnreadMessageService::addUnreadMessage(const QString &deviceId, const QString &messageId)
{
    QSet<QString> &ids = m_unread[deviceId];
    if (ids.contains(messageId))
        return;
    ids.insert(messageId);
    notify(deviceId);
}

void UnreadMessageService::markMessageAsRead(const QString &deviceId, const QString &messageId)
{
    auto ids = m_unread.find(deviceId);
    if (ids == m_unread.end() || !ids->remove(messageId))
        return;
    if (ids->isEmpty())
        m_unread.erase(ids);
    notify(deviceId);
}

void UnreadMessageService::markMessagesAsReadFromList(const QString &deviceId, const QList<MessageModel> &messages)
{
    auto ids = m_unread.find(deviceId);
    if (messages.isEmpty() || ids == m_unread.end() || ids->isEmpty())
        return;
    bool removed = false;
    for (const MessageModel &message : messages)
        removed = ids->remove(message.id) || removed;
    if (!removed)
        return;
    if (ids->isEmpty())
        m_unread.erase(ids);
    notify(deviceId);
}

void UnreadMessageService::clearDeviceUnreadState(const QString &deviceId)
{
    const auto ids = m_unread.constFind(deviceId);
    if (ids == m_unread.constEnd())
        return;
    const bool hadUnread = !ids->isEmpty();
    m_unread.erase(ids);
    if (hadUnread)
        notify(deviceId);
}

QMap<QString, int> UnreadMessageService::getAllUnreadCounts() const
{
    QMap<QString, int> counts;
    for (auto it = m_unread.constBegin(); it != m_unread.constEnd(); ++it) {
        if (!it->isEmpty())
            counts.insert(it.key(), int(it->size()));
    }
    return counts;
}

void UnreadMessageService::notify(const QString &deviceId)
{
    Q_EMIT unreadCountsChanged(getAllUnreadCounts());
    Q_EMIT unreadDeviceChanged(deviceId);
}
