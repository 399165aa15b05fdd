/*
 * Creates chat and file-transfer messages and moves them through their states by copying.
 * Factories stamp the current time. A file message shares its id with the FileModel it carries,
 * and a preparing one starts without a path. The state methods fit a sequence: prepare progress,
 * prepare complete, then transfer progress until the file completes, with copyWithStatus for any
 * other file state. toJson nests the file's own JSON under "file".
 */
#include "models/message_model.h"

#include "utils/iso_timestamp.h"

QString toString(MessageType type)
{
    switch (type) {
    case MessageType::text: return QStringLiteral("text");
    case MessageType::image: return QStringLiteral("image");
    case MessageType::file: return QStringLiteral("file");
    case MessageType::video: return QStringLiteral("video");
    case MessageType::folder: return QStringLiteral("folder");
    }
    return {};
}

QString toString(MessageStatus status)
{
    switch (status) {
    case MessageStatus::sending: return QStringLiteral("sending");
    case MessageStatus::received: return QStringLiteral("received");
    case MessageStatus::failed: return QStringLiteral("failed");
    }
    return {};
}

MessageModel MessageModel::createTextMessage(const QString &content, const std::optional<QString> &receiverId,
                                             const QString &senderId)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The id is the millisecond count of the same instant used as the timestamp, and the message
    // carries no file.
    return MessageModel{QString::number(now.toMSecsSinceEpoch()), senderId, receiverId, content, MessageType::text,
                        now, MessageStatus::sending, std::nullopt};
}

MessageModel MessageModel::createFileMessage(const QString &fileName, qint64 size, const QString &path,
                                             const std::optional<QString> &receiverId, const QString &senderId,
                                             const QString &transferId)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Example: transferId "t1" at 42 ms gives "file_t1_42", and that one string becomes both the
    // message id and the file id.
    const QString id = QStringLiteral("file_%1_%2").arg(transferId).arg(now.toMSecsSinceEpoch());
    FileModel file;
    file.id = id;
    file.name = fileName;
    file.size = size;
    file.path = path;
    file.createdAt = now;
    file.updatedAt = now;
    file.transferProgress = 0.0;
    file.transferId = transferId;
    file.status = FileMessageStatus::transferring;
    // The file name doubles as the message content.
    return MessageModel{id, senderId, receiverId, fileName, MessageType::file, now, MessageStatus::sending, file};
}

MessageModel MessageModel::createPreparingFileMessage(const QString &fileName, qint64 size, const QString &pickedPath,
                                                      const std::optional<QString> &receiverId,
                                                      const QString &senderId, const QString &transferId)
{
    // Reuses createFileMessage with an empty path, so the id and timestamps follow its rules. The
    // real path arrives later through copyWithPrepareComplete.
    MessageModel message = createFileMessage(fileName, size, QString(), receiverId, senderId, transferId);
    // createFileMessage always sets file, so these dereferences have a value. The picked path is
    // kept apart from path, which stays empty until preparation completes.
    message.file->originalPath = pickedPath;
    message.file->prepareProgress = 0.0;
    message.file->status = FileMessageStatus::preparing;
    return message;
}

MessageModel MessageModel::copyWith(const Changes &changes) const
{
    MessageModel copy = *this;
    if (changes.content)
        copy.content = *changes.content;
    if (changes.status)
        copy.status = *changes.status;
    // Passing a file replaces the whole FileModel. As with FileModel::copyWith, an empty member
    // cannot remove the file.
    if (changes.file)
        copy.file = changes.file;
    return copy;
}

MessageModel MessageModel::copyWithStatus(FileMessageStatus fileStatus, const std::optional<QString> &content) const
{
    MessageModel copy = *this;
    if (copy.file)
        copy.file->status = fileStatus;
    if (content)
        copy.content = *content;
    // Done for every call, even on a received message and whatever file status is given.
    copy.status = MessageStatus::sending;
    return copy;
}

MessageModel MessageModel::copyWithProgress(double progress) const
{
    MessageModel copy = *this;
    if (copy.file) {
        copy.file->transferProgress = progress;
        // Example: 0.999 leaves the file transferring, while 1.0 or 1.2 completes it. A failed or
        // cancelled file given any progress also leaves its final state.
        copy.file->status = progress >= 1.0 ? FileMessageStatus::completed : FileMessageStatus::transferring;
    }
    return copy;
}

MessageModel MessageModel::copyWithProgressAndSpeed(double progress, double speed, double remainingTime) const
{
    // Goes through copyWithProgress, so the same completion rule applies. Speed and remaining time
    // are stored only when a file exists.
    MessageModel copy = copyWithProgress(progress);
    if (copy.file) {
        copy.file->transferSpeed = speed;
        copy.file->remainingTime = remainingTime;
    }
    return copy;
}

MessageModel MessageModel::copyWithPrepareProgress(double progress) const
{
    MessageModel copy = *this;
    // Only prepareProgress changes; the file status is left as it was.
    if (copy.file)
        copy.file->prepareProgress = progress;
    return copy;
}

MessageModel MessageModel::copyWithPrepareComplete(const QString &path) const
{
    MessageModel copy = *this;
    if (copy.file) {
        copy.file->path = path;
        // Completing preparation pins progress at 1.0 and moves the file on to transferring, ready
        // for copyWithProgress.
        copy.file->prepareProgress = 1.0;
        copy.file->status = FileMessageStatus::transferring;
    }
    return copy;
}

nlohmann::ordered_json MessageModel::toJson() const
{
    nlohmann::ordered_json json;
    json["id"] = id.toStdString();
    json["senderId"] = senderId.toStdString();
    // Unlike the file's optional keys, receiverId is always written, as null when there is none.
    json["receiverId"] = receiverId ? nlohmann::ordered_json(receiverId->toStdString()) : nlohmann::ordered_json();
    json["content"] = content.toStdString();
    json["type"] = toString(type).toStdString();
    json["timestamp"] = IsoTimestamp::format(timestamp).toStdString();
    json["status"] = toString(status).toStdString();
    if (file)
        json["file"] = file->toJson();
    return json;
}
