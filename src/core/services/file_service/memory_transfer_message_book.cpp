/*
 * Keeps transfer entries in a hash keyed by transfer id, and every write goes through put, which
 * stores the entry and then emits changed with it. Each setter reads a copy with find, edits that
 * copy and puts it back, so a call for an id that was never added does nothing and emits nothing.
 * addReceiving and addPreparing create entries, and the other calls move them through the
 * preparing, transferring and final statuses.
 */
#include "services/file_service/memory_transfer_message_book.h"

std::optional<TransferMessageBook::Entry> MemoryTransferMessageBook::find(const QString &transferId) const
{
    // Returns a copy of the entry, so callers must put an edited copy back for the change to
    // stick.
    const auto it = m_entries.constFind(transferId);
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

void MemoryTransferMessageBook::put(const Entry &entry)
{
    // insert replaces any entry with the same id, so adding a transfer id twice keeps only the
    // latest entry. The signal fires after the hash is updated, so a listener that calls find sees
    // the new state.
    m_entries.insert(entry.transferId, entry);
    Q_EMIT changed(entry);
}

void MemoryTransferMessageBook::addReceiving(const QString &fileName, qint64 size, const QString &path,
                                             const QString &receiverId, const QString &senderId,
                                             const QString &transferId)
{
    // The file name also serves as the message content.
    put(Entry{transferId, fileName, path, senderId, receiverId, fileName, size, FileStatus::transferring,
              MessageStatus::sending});
}

void MemoryTransferMessageBook::addPreparing(const QString &fileName, qint64 size, const QString &, const QString &receiverId,
                                             const QString &senderId, const QString &transferId)
{
    // The picked path argument is unused, so the path stays empty until setPrepareComplete
    // supplies the path of the copy.
    put(Entry{transferId, fileName, {}, senderId, receiverId, fileName, size, FileStatus::preparing,
              MessageStatus::sending});
}

void MemoryTransferMessageBook::setPrepareProgress(const QString &transferId, double progress)
{
    if (std::optional<Entry> entry = find(transferId)) {
        entry->prepareProgress = progress;
        put(*entry);
    }
}

void MemoryTransferMessageBook::setPrepareComplete(const QString &transferId, const QString &path)
{
    if (std::optional<Entry> entry = find(transferId)) {
        entry->path = path;
        entry->prepareProgress = 1.0;
        entry->fileStatus = FileStatus::transferring;
        put(*entry);
    }
}

void MemoryTransferMessageBook::setProgress(const QString &transferId, double progress, double speed,
                                            double remainingTime)
{
    if (std::optional<Entry> entry = find(transferId)) {
        entry->transferProgress = progress;
        entry->speed = speed;
        entry->remainingTime = remainingTime;
        // Status follows the fraction. For example, 0.5 keeps the entry transferring, while 1.0 or
        // more marks it completed. Nothing here blocks a later call below 1.0 from setting it back
        // to transferring.
        entry->fileStatus = progress >= 1.0 ? FileStatus::completed : FileStatus::transferring;
        put(*entry);
    }
}

void MemoryTransferMessageBook::setFileStatus(const QString &transferId, FileStatus status,
                                              const std::optional<QString> &content)
{
    if (std::optional<Entry> entry = find(transferId)) {
        entry->fileStatus = status;
        if (content)
            entry->content = *content;
        // Every status change also resets the message status to sending, whichever file status is
        // given.
        entry->messageStatus = MessageStatus::sending;
        put(*entry);
    }
}

void MemoryTransferMessageBook::finish(const QString &transferId, FileStatus fileStatus, const QString &content,
                                       MessageStatus messageStatus, std::optional<double> transferProgress)
{
    if (std::optional<Entry> entry = find(transferId)) {
        entry->fileStatus = fileStatus;
        entry->content = content;
        entry->messageStatus = messageStatus;
        // When no progress is given, the stored transfer progress is left as it was.
        if (transferProgress)
            entry->transferProgress = *transferProgress;
        put(*entry);
    }
}
