#pragma once

#include "models/file_model.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Kind of message. Only text and file messages are created here; the others are accepted
// wherever file messages are.
enum class MessageType { text, image, file, video, folder };
// State of a message as a whole.
enum class MessageStatus { sending, received, failed };

QString toString(MessageType type);
QString toString(MessageStatus status);

// One message of a conversation: a chat text or a file transfer. A value: every change
// makes a copy.
struct MessageModel
{
    QString id;
    QString senderId;
    std::optional<QString> receiverId;
    QString content;
    MessageType type = MessageType::text;
    QDateTime timestamp;
    MessageStatus status = MessageStatus::sending;
    std::optional<FileModel> file;

    // An outgoing chat text; its id is the current time in milliseconds.
    static MessageModel createTextMessage(const QString &content, const std::optional<QString> &receiverId,
                                          const QString &senderId);
    // A file being received.
    static MessageModel createFileMessage(const QString &fileName, qint64 size, const QString &path,
                                          const std::optional<QString> &receiverId, const QString &senderId,
                                          const QString &transferId);
    // A file about to be sent: no path yet, preparation at 0.
    static MessageModel createPreparingFileMessage(const QString &fileName, qint64 size, const QString &pickedPath,
                                                   const std::optional<QString> &receiverId,
                                                   const QString &senderId, const QString &transferId);

    struct Changes
    {
        std::optional<QString> content;
        std::optional<MessageStatus> status;
        std::optional<FileModel> file;
    };
    MessageModel copyWith(const Changes &changes) const;
    // The file (when present) takes the status; the message goes back to sending.
    MessageModel copyWithStatus(FileMessageStatus fileStatus, const std::optional<QString> &content = {}) const;
    // Progress of at least 1.0 completes the file, anything less keeps it transferring.
    MessageModel copyWithProgress(double progress) const;
    MessageModel copyWithProgressAndSpeed(double progress, double speed, double remainingTime) const;
    MessageModel copyWithPrepareProgress(double progress) const;
    MessageModel copyWithPrepareComplete(const QString &path) const;

    // The form a browser receives for a chat text: keys in a fixed order, "file" only when
    // present.
    nlohmann::ordered_json toJson() const;

    bool operator==(const MessageModel &) const = default;
};

Q_DECLARE_METATYPE(MessageModel)
