/*
 * Declares the in-memory TransferMessageBook, which is also a QObject so that it can emit changed
 * for every stored entry. The overrides work on a private hash, and put is both the only writer
 * and the only place the signal is emitted. Copying and moving are disabled.
 */
#pragma once

#include "services/file_service/transfer_message_book.h"

#include <QHash>
#include <QObject>

// Transfer messages kept in memory only; stands in where no message store is attached and
// announces each change.
class MemoryTransferMessageBook final : public QObject, public TransferMessageBook
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MemoryTransferMessageBook)

public:
    explicit MemoryTransferMessageBook(QObject *parent = nullptr) : QObject(parent) {}

    std::optional<Entry> find(const QString &transferId) const override;
    void addReceiving(const QString &fileName, qint64 size, const QString &path, const QString &receiverId,
                      const QString &senderId, const QString &transferId) override;
    void addPreparing(const QString &fileName, qint64 size, const QString &pickedPath, const QString &receiverId,
                      const QString &senderId, const QString &transferId) override;
    void setPrepareProgress(const QString &transferId, double progress) override;
    void setPrepareComplete(const QString &transferId, const QString &path) override;
    void setProgress(const QString &transferId, double progress, double speed, double remainingTime) override;
    void setFileStatus(const QString &transferId, FileStatus status, const std::optional<QString> &content) override;
    void finish(const QString &transferId, FileStatus fileStatus, const QString &content, MessageStatus messageStatus,
                std::optional<double> transferProgress) override;

Q_SIGNALS:
    // Carries the full entry after every write, including the one that creates it.
    void changed(const TransferMessageBook::Entry &entry);

private:
    // The single write path: it stores the entry under its transferId and then emits changed.
    void put(const Entry &entry);

    // Keyed by transferId, holding one entry per id.
    QHash<QString, Entry> m_entries;
};
