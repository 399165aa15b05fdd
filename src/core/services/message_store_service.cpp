/*
 * Stores conversations in order of creation, each holding a list of messages and an index by id.
 * Lookups by device, message id and transfer id sit alongside. addMessage appends to the
 * conversation chosen by conversationKeyOf and creates that conversation on first use.
 * updateMessage replaces a message in place unless its file is already in a final state. Every
 * change goes through publish, which emits the store-wide signal and, if one has been requested,
 * the device's stream signal. instance() falls back to a local static store when none is
 * installed.
 */
#include "services/message_store_service.h"

#include "services/device_message_stream.h"

#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(lcMessageStoreService, "MessageStoreService")

namespace {
MessageStoreService *s_instance = nullptr;
}

MessageStoreService::MessageStoreService(ServerIdProvider serverId, ReviewHook reviewHook, QObject *parent)
    : QObject(parent)
    , m_serverId(std::move(serverId))
    , m_reviewHook(std::move(reviewHook))
{
}

MessageStoreService::~MessageStoreService()
{
    // Clears the pointer only when this is the installed store, so destroying any other instance
    // leaves the installed one in place.
    if (s_instance == this)
        s_instance = nullptr;
}

MessageStoreService &MessageStoreService::instance()
{
    if (!s_instance) {
        // Built once. After setInstance(nullptr), the next call installs this same store again.
        static MessageStoreService store([] { return QStringLiteral("unknown_server_device"); });
        s_instance = &store;
    }
    return *s_instance;
}

void MessageStoreService::setInstance(MessageStoreService *store)
{
    s_instance = store;
}

void MessageStoreService::setServerIdProvider(ServerIdProvider serverId)
{
    m_serverId = std::move(serverId);
}

void MessageStoreService::setReviewHook(ReviewHook reviewHook)
{
    m_reviewHook = std::move(reviewHook);
}

QString MessageStoreService::conversationKeyOf(const MessageModel &message) const
{
    const QString serverId = m_serverId ? m_serverId() : QString();
    // Messages with no receiver all share the conversation keyed by the empty string.
    if (!message.receiverId)
        return QString();
    // For example, with server id "S", a message from "A" to "S" and one from "S" to "A" both get
    // the key "A".
    return *message.receiverId == serverId ? message.senderId : *message.receiverId;
}

MessageStoreService::Conversation *MessageStoreService::findConversation(const QString &deviceId)
{
    return m_conversationByDevice.value(deviceId, nullptr);
}

void MessageStoreService::publish(const QString &deviceId, const MessageModel &message)
{
    Q_EMIT messageChanged(message);
    if (DeviceMessageStream *stream = m_streams.value(deviceId, nullptr))
        Q_EMIT stream->messageChanged(message);
}

void MessageStoreService::addMessage(const MessageModel &message)
{
    const QString key = conversationKeyOf(message);
    Conversation *conversation = findConversation(key);
    if (!conversation) {
        m_conversations.push_back(std::make_unique<Conversation>());
        conversation = m_conversations.back().get();
        conversation->deviceId = key;
        // Ordinals follow creation order, and conversations are never removed, so an ordinal
        // equals the conversation's position in m_conversations.
        conversation->ordinal = m_conversations.size() - 1;
        m_conversationByDevice.insert(key, conversation);
    }
    // For a duplicate id the index keeps the first message, yet the new copy is still appended, so
    // updates reach only the first.
    if (!conversation->indexById.contains(message.id))
        conversation->indexById.insert(message.id, conversation->messages.size());
    conversation->messages.append(message);
    m_messageIds.insert(message.id);
    if (message.file) {
        auto known = m_messageByTransferId.constFind(message.file->transferId);
        // The index entry is replaced only when the transfer id is new or its indexed message sits
        // in a conversation created later. The index therefore points to the earliest
        // conversation, and to the first such message within it.
        if (known == m_messageByTransferId.constEnd() || known->first->ordinal > conversation->ordinal)
            m_messageByTransferId.insert(message.file->transferId, {conversation, conversation->messages.size() - 1});
    }
    publish(key, message);
    // The review hook fires here only for text messages; file messages trigger it in updateMessage
    // when they complete.
    if (message.type == MessageType::text && m_reviewHook)
        m_reviewHook();
}

void MessageStoreService::updateMessage(const MessageModel &message)
{
    const QString key = conversationKeyOf(message);
    Conversation *conversation = findConversation(key);
    const qsizetype index = conversation ? conversation->indexById.value(message.id, -1) : -1;
    if (index < 0) {
        qCInfo(lcMessageStoreService).noquote() << "Update for an unknown message ignored:" << message.id
                                                << "in conversation" << key;
        return;
    }
    MessageModel &stored = conversation->messages[index];
    // Once the stored file is in a final state according to isFinal, every later update for it is
    // dropped, so a late progress report cannot reopen it.
    if (stored.file && isFinal(stored.file->status)) {
        qCInfo(lcMessageStoreService).noquote() << "File message" << message.id << "is already"
                                                << toString(stored.file->status) << "- update ignored";
        return;
    }
    stored = message;
    publish(key, stored);
    if (stored.file && stored.file->status == FileMessageStatus::completed) {
        if (m_reviewHook)
            m_reviewHook();
        // On completion, progress is forced to 1.0 after the first publish. For example, a
        // completed update carrying 0.97 is published at 0.97, the hook runs, and then it is
        // published again at 1.0.
        if (stored.file->transferProgress != 1.0) {
            stored.file->transferProgress = 1.0;
            stored.file->status = FileMessageStatus::completed;
        }
        // Screens that watch the final state get it once more, with the progress settled.
        publish(key, conversation->messages[index]);
    }
}

QList<MessageModel> MessageStoreService::getMessages() const
{
    QList<MessageModel> all;
    for (const auto &conversation : m_conversations)
        all.append(conversation->messages);
    // stable_sort keeps messages with equal timestamps in conversation creation order, and within
    // a conversation in append order.
    std::stable_sort(all.begin(), all.end(),
                     [](const MessageModel &a, const MessageModel &b) { return a.timestamp < b.timestamp; });
    return all;
}

QList<MessageModel> MessageStoreService::getMessagesForDevice(const QString &deviceId) const
{
    const Conversation *conversation = m_conversationByDevice.value(deviceId, nullptr);
    return conversation ? conversation->messages : QList<MessageModel>();
}

DeviceMessageStream *MessageStoreService::getDeviceMessageStream(const QString &deviceId)
{
    // Takes a reference to the hash slot so a new stream is stored in place. Each stream is
    // parented to the store and is deleted with it.
    DeviceMessageStream *&stream = m_streams[deviceId];
    if (!stream)
        stream = new DeviceMessageStream(this);
    return stream;
}

std::optional<MessageModel> MessageStoreService::getMessageByTransferId(const QString &transferId) const
{
    // Fast path: positions stay valid because messages are only ever appended. The transfer id is
    // checked again because an update may have replaced the message at that slot.
    if (const auto known = m_messageByTransferId.constFind(transferId); known != m_messageByTransferId.constEnd()) {
        const MessageModel &message = known->first->messages.at(known->second);
        if (message.file && message.file->transferId == transferId)
            return message;
    }
    // An update changed the transfer id of the indexed message: look everywhere.
    for (const auto &conversation : m_conversations) {
        for (const MessageModel &message : conversation->messages) {
            if (message.file && message.file->transferId == transferId)
                return message;
        }
    }
    return std::nullopt;
}
