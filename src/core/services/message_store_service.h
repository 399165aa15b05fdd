#pragma once

#include "models/message_model.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DeviceMessageStream;

// Every conversation between the desktop and a device, in memory for the life of the
// process. A conversation is keyed by the other device, whichever way its messages went.
// Listeners hear about every added message and every applied update, after the list changed.
class MessageStoreService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageStoreService)

public:
    // The desktop's own device id, used to find the other party of a message.
    using ServerIdProvider = std::function<QString()>;
    // Told of every stored text and every file message that completes.
    using ReviewHook = std::function<void()>;

    explicit MessageStoreService(ServerIdProvider serverId, ReviewHook reviewHook = {}, QObject *parent = nullptr);
    ~MessageStoreService() override;

    // The process-wide store. Until start-up supplies the server id it reads as
    // "unknown_server_device".
    static MessageStoreService &instance();
    static void setInstance(MessageStoreService *store);
    void setServerIdProvider(ServerIdProvider serverId);
    void setReviewHook(ReviewHook reviewHook);

    void addMessage(const MessageModel &message);
    // Replaces the stored message of the same id; file messages in a final state stay as they are.
    void updateMessage(const MessageModel &message);

    // All conversations, oldest first.
    QList<MessageModel> getMessages() const;
    QList<MessageModel> getMessagesForDevice(const QString &deviceId) const;
    // Created on first request and kept for the life of the store.
    DeviceMessageStream *getDeviceMessageStream(const QString &deviceId);
    std::optional<MessageModel> getMessageByTransferId(const QString &transferId) const;
    bool containsMessageId(const QString &messageId) const { return m_messageIds.contains(messageId); }

    QString conversationKeyOf(const MessageModel &message) const;

Q_SIGNALS:
    // Store-wide stream: every added message and every applied update, of all devices.
    void messageChanged(const MessageModel &message);

private:
    struct Conversation
    {
        QString deviceId;
        size_t ordinal = 0; // order of creation
        QList<MessageModel> messages;
        QHash<QString, qsizetype> indexById; // first message of each id
    };

    Conversation *findConversation(const QString &deviceId);
    void publish(const QString &deviceId, const MessageModel &message);

    ServerIdProvider m_serverId;
    ReviewHook m_reviewHook;
    std::vector<std::unique_ptr<Conversation>> m_conversations; // in order of creation
    QHash<QString, Conversation *> m_conversationByDevice;
    QHash<QString, DeviceMessageStream *> m_streams;
    QSet<QString> m_messageIds;
    // First message of each transfer id, so progress updates need no scan.
    QHash<QString, QPair<Conversation *, qsizetype>> m_messageByTransferId;
};
