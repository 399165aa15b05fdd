#pragma once

#include "services/file_service/transfer_message_book.h"

class MessageStoreService;

// The transfer side's view of file messages, kept in the conversation store so that the
// screens see every transfer's progress and outcome.
class MessageStoreTransferBook final : public TransferMessageBook
{
public:
    explicit MessageStoreTransferBook(MessageStoreService &store) : m_store(store) {}

    std::optional<Entry> find(const QString &transferId) const override;
    void addReceiving(const QString &fileName, qint64 size, const QString &path, const QString &receiverId,
                      const QString &senderId, const QString &transferId) override;
    void addPreparing(const QString &fileName, qint64 size, const QString &pickedPath, const QString &receiverId,
                      const QString &senderId, const QString &transferId) override;
    void setPrepareProgress(const QString &transferId, double progress) override;
    void setPrepareComplete(const QString &transferId, const QString &path) override;
    void setProgress(const QString &transferId, double progress, double speed, double remainingTime) override;
    void setFileStatus(const QString &transferId, FileStatus status,
                       const std::optional<QString> &content = std::nullopt) override;
    void finish(const QString &transferId, FileStatus fileStatus, const QString &content, MessageStatus messageStatus,
                std::optional<double> transferProgress = std::nullopt) override;

private:
    MessageStoreService &m_store;
};
