#pragma once

#include "models/message_model.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

// Unread message ids per device. The screens add and clear the marks; the service only
// keeps them and tells listeners after each change (the counts first, then the device).
class UnreadMessageService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnreadMessageService)

public:
    explicit UnreadMessageService(QObject *parent = nullptr);
    ~UnreadMessageService() override;

    static UnreadMessageService &instance();
    static void setInstance(UnreadMessageService *service);

    // Nothing is kept across runs, so there is nothing to load.
    void initialize();

    void addUnreadMessage(const QString &deviceId, const QString &messageId);
    void markMessageAsRead(const QString &deviceId, const QString &messageId);
    void markMessagesAsReadFromList(const QString &deviceId, const QList<MessageModel> &messages);
    void clearDeviceUnreadState(const QString &deviceId);

    // Only devices with at least one unread message.
    QMap<QString, int> getAllUnreadCounts() const;

Q_SIGNALS:
    void unreadCountsChanged(const QMap<QString, int> &counts);
    void unreadDeviceChanged(const QString &deviceId);

private:
    void notify(const QString &deviceId);

    QHash<QString, QSet<QString>> m_unread;
};
