/*
 * Backs TransferMessageBook with MessageStoreService, reading and writing the store's file
 * messages by transfer id. Each setter fetches the current message, builds a changed copy with
 * MessageModel's copy helpers and passes it to updateMessage, so the store's rules apply. An
 * unknown id does nothing, a message whose file is in a final state refuses changes, and
 * completion publishes progress 1.0. Four switch functions translate the file and message statuses
 * in both directions.
 */
#include "services/message_store_transfer_book.h"

#include "services/message_store_service.h"

namespace {

FileMessageStatus toFileStatus(TransferMessageBook::FileStatus status)
{
    switch (status) {
    case TransferMessageBook::FileStatus::preparing: return FileMessageStatus::preparing;
    case TransferMessageBook::FileStatus::transferring: return FileMessageStatus::transferring;
    case TransferMessageBook::FileStatus::failed: return FileMessageStatus::failed;
    case TransferMessageBook::FileStatus::cancelled: return FileMessageStatus::cancelled;
    case TransferMessageBook::FileStatus::completed: return FileMessageStatus::completed;
    }
    // Reached only for a value outside the listed enumerators, which maps to failed. The three
    // other converters do the same.
    return FileMessageStatus::failed;
}

TransferMessageBook::FileStatus fromFileStatus(FileMessageStatus status)
{
    switch (status) {
    case FileMessageStatus::preparing: return TransferMessageBook::FileStatus::preparing;
    case FileMessageStatus::transferring: return TransferMessageBook::FileStatus::transferring;
    case FileMessageStatus::failed: return TransferMessageBook::FileStatus::failed;
    case FileMessageStatus::cancelled: return TransferMessageBook::FileStatus::cancelled;
    case FileMessageStatus::completed: return TransferMessageBook::FileStatus::completed;
    }
    return TransferMessageBook::FileStatus::failed;
}

MessageStatus toMessageStatus(TransferMessageBook::MessageStatus status)
{
    switch (status) {
    case TransferMessageBook::MessageStatus::sending: return MessageStatus::sending;
    case TransferMessageBook::MessageStatus::received: return MessageStatus::received;
    case TransferMessageBook::MessageStatus::failed: return MessageStatus::failed;
    }
    return MessageStatus::failed;
}

TransferMessageBook::MessageStatus fromMessageStatus(MessageStatus status)
{
    switch (status) {
    case MessageStatus::sending: return TransferMessageBook::MessageStatus::sending;
    case MessageStatus::received: return TransferMessageBook::MessageStatus::received;
    case MessageStatus::failed: return TransferMessageBook::MessageStatus::failed;
    }
    return TransferMessageBook::MessageStatus::failed;
}

} // namespace

std::optional<TransferMessageBook::Entry> MessageStoreTransferBook::find(const QString &transferId) const
{
    const std::optional<MessageModel> message = m_store.getMessageByTransferId(transferId);
    if (!message)
        return std::nullopt;
    // Safe to dereference: getMessageByTransferId returns only messages whose file is set.
    const FileModel &file = *message->file;
    // The transfer id comes from the argument, and the content is the message text rather than the
    // file name. A missing receiver becomes an empty string, and unset optional progress, speed
    // and remaining time read as 0.
    return Entry{transferId,
                 file.name,
                 file.path,
                 message->senderId,
                 message->receiverId.value_or(QString()),
                 message->content,
                 file.size,
                 fromFileStatus(file.status),
                 fromMessageStatus(message->status),
                 file.prepareProgress.value_or(0.0),
                 file.transferProgress,
                 file.transferSpeed.value_or(0.0),
                 file.remainingTime.value_or(0.0)};
}

void MessageStoreTransferBook::addReceiving(const QString &fileName, qint64 size, const QString &path,
                                            const QString &receiverId, const QString &senderId,
                                            const QString &transferId)
{
    // Goes through addMessage, so the message lands in the conversation of the party other than
    // the server.
    m_store.addMessage(MessageModel::createFileMessage(fileName, size, path, receiverId, senderId, transferId));
}

void MessageStoreTransferBook::addPreparing(const QString &fileName, qint64 size, const QString &pickedPath,
                                            const QString &receiverId, const QString &senderId,
                                            const QString &transferId)
{
    // A second message with an already indexed transfer id does not take over the lookup unless it
    // sits in an earlier conversation.
    m_store.addMessage(
        MessageModel::createPreparingFileMessage(fileName, size, pickedPath, receiverId, senderId, transferId));
}

void MessageStoreTransferBook::setPrepareProgress(const QString &transferId, double progress)
{
    // Does nothing when no message carries this transfer id, as do the setters below.
    if (const auto message = m_store.getMessageByTransferId(transferId))
        m_store.updateMessage(message->copyWithPrepareProgress(progress));
}

void MessageStoreTransferBook::setPrepareComplete(const QString &transferId, const QString &path)
{
    if (const auto message = m_store.getMessageByTransferId(transferId))
        m_store.updateMessage(message->copyWithPrepareComplete(path));
}

void MessageStoreTransferBook::setProgress(const QString &transferId, double progress, double speed,
                                           double remainingTime)
{
    if (const auto message = m_store.getMessageByTransferId(transferId))
        m_store.updateMessage(message->copyWithProgressAndSpeed(progress, speed, remainingTime));
}

void MessageStoreTransferBook::setFileStatus(const QString &transferId, FileStatus status,
                                             const std::optional<QString> &content)
{
    // The optional content is passed to copyWithStatus as given.
    if (const auto message = m_store.getMessageByTransferId(transferId))
        m_store.updateMessage(message->copyWithStatus(toFileStatus(status), content));
}

void MessageStoreTransferBook::finish(const QString &transferId, FileStatus fileStatus, const QString &content,
                                      MessageStatus messageStatus, std::optional<double> transferProgress)
{
    const auto message = m_store.getMessageByTransferId(transferId);
    // The extra file check guards the dereference of message->file when the file changes are
    // applied below.
    if (!message || !message->file)
        return;
    FileModel::Changes fileChanges;
    fileChanges.status = toFileStatus(fileStatus);
    // An absent progress is forwarded as absent.
    fileChanges.transferProgress = transferProgress;
    MessageModel::Changes changes;
    changes.content = content;
    changes.status = toMessageStatus(messageStatus);
    changes.file = message->file->copyWith(fileChanges);
    // If the stored file message is already in a final state, updateMessage discards this change,
    // so a finish after, for example, a cancel has no effect.
    m_store.updateMessage(message->copyWith(changes));
}
