#pragma once

#include <QString>
#include <optional>

// The chat messages that show file transfers, reached by transfer id. The transfer code
// speaks only to this; the application backs it with the message store.
class TransferMessageBook
{
public:
    enum class FileStatus { preparing, transferring, failed, cancelled, completed };
    enum class MessageStatus { sending, received, failed };

    struct Entry
    {
        QString transferId;
        QString fileName;
        QString path;
        QString senderId;
        QString receiverId;
        QString content;
        qint64 size = 0;
        FileStatus fileStatus = FileStatus::transferring;
        MessageStatus messageStatus = MessageStatus::sending;
        double prepareProgress = 0;
        double transferProgress = 0;
        double speed = 0;
        double remainingTime = 0;
    };

    virtual ~TransferMessageBook() = default;

    virtual std::optional<Entry> find(const QString &transferId) const = 0;
    // A file being received (status transferring).
    virtual void addReceiving(const QString &fileName, qint64 size, const QString &path, const QString &receiverId,
                              const QString &senderId, const QString &transferId) = 0;
    // A file about to be sent (status preparing, the picked file as its original path).
    virtual void addPreparing(const QString &fileName, qint64 size, const QString &pickedPath,
                              const QString &receiverId, const QString &senderId, const QString &transferId) = 0;
    virtual void setPrepareProgress(const QString &transferId, double progress) = 0;
    // The copy is ready: its path, preparation 1.0, status transferring.
    virtual void setPrepareComplete(const QString &transferId, const QString &path) = 0;
    // Progress with speed (bytes/s) and remaining seconds; completed at 1.0.
    virtual void setProgress(const QString &transferId, double progress, double speed, double remainingTime) = 0;
    // The file's status, optionally a new text; the message goes back to sending.
    virtual void setFileStatus(const QString &transferId, FileStatus status,
                               const std::optional<QString> &content = std::nullopt) = 0;
    // The end of a transfer: text, message status, file status and (when given) progress.
    virtual void finish(const QString &transferId, FileStatus fileStatus, const QString &content,
                        MessageStatus messageStatus, std::optional<double> transferProgress = std::nullopt) = 0;
};
