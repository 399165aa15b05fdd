/*
 * Turns file-transfer protocol messages from a device into calls on FileService and its
 * FileTransferManager, and replies through the SendToDevice callback. A receive starts with the
 * file info handler, which calls startReceivingFile, records the transfer in the
 * TransferMessageBook and acknowledges. Each chunk then arrives either as chunk metadata followed
 * by a binary frame matched on transfer id and index, or as one encrypted message carrying its
 * ciphertext. Every written chunk is answered with chunk_received, then completeIfDone finishes
 * the transfer once the job holds all chunks. m_completing prevents a second completion while
 * completeTransfer is awaited. Confirmations for our own sends, and cancels, are forwarded to the
 * manager.
 */
#include "services/web_server/file_transfer_coordinator.h"

#include "services/file_service.h"
#include "services/file_service/chunk_cipher.h"
#include "services/file_service/file_chunk.h"
#include "services/file_service/file_transfer_manager.h"
#include "services/file_service/safe_file_name.h"
#include "services/file_service/transfer_message_book.h"
#include "services/web_server/receive_backlog.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileTransferCoordinator, "FileTransferCoordinator")

namespace {

using Json = nlohmann::ordered_json;
using FileStatus = TransferMessageBook::FileStatus;
using MessageStatus = TransferMessageBook::MessageStatus;

// Yields nullopt when the key is absent or not a JSON string; a number such as 42 is not
// converted.
std::optional<QString> text(const Json &message, const char *key)
{
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A string member's bytes; empty when absent or not a string.
QByteArray bytes(const Json &message, const char *key)
{
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return {};
    const std::string &value = it->get_ref<const std::string &>();
    return QByteArray(value.data(), qsizetype(value.size()));
}

// Only integer JSON numbers count: a size sent as 1024.0 gives nullopt, and the file info is then
// rejected.
std::optional<qint64> integer(const Json &message, const char *key)
{
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

std::optional<bool> boolean(const Json &message, const char *key)
{
    const auto it = message.find(key);
    if (it == message.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// UTC with milliseconds for reply timestamps; the stored chunk metadata below uses local time
// instead.
std::string utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

} // namespace

FileTransferCoordinator::FileTransferCoordinator(std::function<QString()> ownDeviceId, SendToDevice sendToDevice,
                                                 FileService &files, QObject *parent)
    : QObject(parent)
    , m_ownDeviceId(std::move(ownDeviceId))
    , m_sendToDevice(std::move(sendToDevice))
    , m_files(files)
    , m_manager(files.transferManager())
{
}

QString FileTransferCoordinator::ownId() const
{
    // The same fallback id that the envelope uses for the server.
    return m_ownDeviceId ? m_ownDeviceId() : QStringLiteral("unknown_server_device");
}

void FileTransferCoordinator::send(const QString &deviceId, Message message)
{
    // With no callback, replies are dropped silently; a send error is only logged, never retried.
    if (!m_sendToDevice)
        return;
    if (const std::optional<QString> error = m_sendToDevice(deviceId, message))
        qCWarning(lcFileTransferCoordinator).noquote()
            << "发送消息失败:" << QString::fromStdString(message.value("type", std::string())) << *error;
}

void FileTransferCoordinator::sendChunkReceived(const QString &transferId, qint64 index, const QString &receiver,
                                                const std::optional<QString> &failure)
{
    // checksumMatch is true exactly when no failure is given, and errorMessage is added only for a
    // failure.
    Message reply = {{"type", "chunk_received"},
                     {"protocolVersion", "1.0"},
                     {"transferId", transferId.toStdString()},
                     {"chunkIndex", index},
                     {"checksumMatch", !failure.has_value()}};
    if (failure) {
        reply["errorMessage"] = failure->toStdString();
        qCWarning(lcFileTransferCoordinator).noquote()
            << QStringLiteral("发送块确认失败消息: transferId=%1, chunkIndex=%2, error=%3").arg(transferId).arg(index).arg(*failure);
    }
    reply["senderId"] = ownId().toStdString();
    reply["receiverId"] = receiver.toStdString();
    reply["timestamp"] = utcNow();
    send(receiver, std::move(reply));
}

void FileTransferCoordinator::sendTransferConfirmed(const QString &transferId, const QString &receiver, bool success,
                                                    const QString &filePathOrError, bool encrypted)
{
    // filePathOrError is the saved path on success and the error text otherwise; "encrypted" is
    // added only for a successful encrypted receive.
    Message reply = {{"type", "transfer_confirmed"},
                     {"protocolVersion", "1.0"},
                     {"transferId", transferId.toStdString()},
                     {"success", success}};
    if (success) {
        reply["filePath"] = filePathOrError.toStdString();
        if (encrypted)
            reply["encrypted"] = true;
    } else {
        reply["errorMessage"] = filePathOrError.toStdString();
    }
    reply["senderId"] = ownId().toStdString();
    reply["receiverId"] = receiver.toStdString();
    reply["timestamp"] = utcNow();
    send(receiver, std::move(reply));
}

QCoro::Task<> FileTransferCoordinator::handleFileInfo(Message message)
{
    const std::optional<QString> transferId = text(message, "transferId");
    const std::optional<QString> announcedName = text(message, "filename");
    const std::optional<qint64> size = integer(message, "size");
    const std::optional<qint64> chunkSize = integer(message, "chunkSize");
    const QString sender = text(message, "senderId").value_or(QStringLiteral("web_device_browser"));
    // All four fields are required with the right JSON types; a missing senderId is not an error
    // and falls back to the default above.
    if (!transferId || !announcedName || !size || !chunkSize) {
        qCWarning(lcFileTransferCoordinator, "处理文件信息失败: 缺少或无效的字段 (transferId, filename, size, chunkSize)");
        co_return;
    }
    // Ceiling division by defaultDeviceChunkSize (C), not by the announced chunkSize. Size 0 gives
    // 0 chunks, size C+1 gives 2, and a negative size gives 0.
    const qint64 defaultChunks = *size >= 0 ? (*size + FileTransferManager::defaultDeviceChunkSize - 1)
                                                  / FileTransferManager::defaultDeviceChunkSize
                                            : 0;
    // An announced totalChunks always wins over the computed count.
    const qint64 totalChunks = integer(message, "totalChunks").value_or(defaultChunks);
    // The announced name is passed through SafeFileName::fromDevice before it is used for storage
    // or records.
    const QString fileName = SafeFileName::fromDevice(*announcedName);
    // Arguments are built before the co_await: g++ 12 may destroy temporaries of an awaited
    // expression twice.
    const std::optional<QString> hash = text(message, "hash");
    QCoro::Task<QString> starting =
        m_files.startReceivingFile(fileName, *size, *chunkSize, hash, totalChunks, *transferId, sender);
    const QString error = co_await std::move(starting);
    // An empty string from startReceivingFile means the receive was set up.
    if (!error.isEmpty()) {
        qCWarning(lcFileTransferCoordinator).noquote() << "处理文件信息失败:" << error;
        co_return;
    }
    // Without a message book, the ack is still sent, but no entry exists; completeIfDone and
    // cancel then find nothing for this transfer.
    if (TransferMessageBook *book = m_manager.messages())
        book->addReceiving(fileName, *size, m_manager.getReceiveFilePath(*transferId, fileName), ownId(), sender,
                           *transferId);
    send(sender, Message{{"type", "file_info_ack"},
                         {"protocolVersion", "1.0"},
                         {"transferId", transferId->toStdString()},
                         {"accepted", true},
                         {"readyForTransfer", true},
                         {"supportedChunkSize", FileTransferManager::defaultDeviceChunkSize},
                         {"senderId", ownId().toStdString()},
                         {"receiverId", sender.toStdString()},
                         {"timestamp", utcNow()}});
    // An empty file has no chunk that could finish it.
    if (totalChunks == 0)
        co_await completeIfDone(*transferId, sender, false);
}

QCoro::Task<> FileTransferCoordinator::handleFileChunkMeta(Message message)
{
    const std::optional<QString> transferId = text(message, "transferId");
    const std::optional<qint64> index = integer(message, "chunkIndex");
    const std::optional<QString> sender = text(message, "senderId");
    if (!transferId || !index || !sender) {
        qCWarning(lcFileTransferCoordinator, "处理文件块元数据失败: 缺少 transferId、chunkIndex 或 senderId");
        co_return;
    }
    // Only chunks of a running receive are remembered, so announcements cannot pile up.
    const std::shared_ptr<FileTransferJob> job = m_manager.getJobByKey(*transferId);
    if (!job || job->isSendJob() || *index < 0 || *index >= job->totalChunks) {
        qCWarning(lcFileTransferCoordinator).noquote()
            << QStringLiteral("处理文件块元数据失败: 未知传输或无效索引 transferId=%1, 索引=%2").arg(*transferId).arg(*index);
        co_return;
    }
    // The metadata is what the later binary frame is checked against. An absent checksum is stored
    // as empty, which turns the hash check off for that chunk.
    m_manager.saveChunkMeta(*transferId, *index,
                            Json{{"checksum", text(message, "checksum").value_or(QString()).toStdString()},
                                 {"isLast", boolean(message, "isLast").value_or(false)},
                                 {"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()},
                                 {"senderId", sender->toStdString()}});
}

QCoro::Task<> FileTransferCoordinator::handleFileChunkBinaryData(QByteArray bytes)
{
    // The ticket is held until the coroutine ends, across the write and completion awaits.
    const ReceiveBacklog::Ticket inProgress = ReceiveBacklog::instance().enter(bytes.size());
    QString error;
    std::optional<FileChunk> chunk;
    std::optional<Json> meta;
    if (!FileChunk::validateFrame(bytes))
        error = QStringLiteral("无效的数据格式: %1 字节").arg(bytes.size());
    else
        chunk = FileChunk::fromFrame(bytes, &error);
    std::shared_ptr<FileTransferJob> job;
    if (chunk) {
        job = m_manager.getJobByKey(chunk->transferId);
        meta = m_manager.getChunkMetadata(chunk->transferId, chunk->chunkIndex);
        // A binary frame whose chunk metadata never arrived, or that belongs to a send job, is
        // rejected.
        if (!job || job->isSendJob())
            error = QStringLiteral("找不到对应的文件传输任务: %1").arg(chunk->transferId);
        else if (!meta)
            error = QStringLiteral("找不到对应的文件传输元数据: %1").arg(chunk->transferId);
    }
    if (error.isEmpty()) {
        const QString expected = QString::fromStdString(meta->value("checksum", std::string()));
        // The hash check runs only when the metadata carried a checksum.
        if (!expected.isEmpty() && expected != FileChunk::calculateChunkHash(chunk->data)) {
            qCWarning(lcFileTransferCoordinator).noquote()
                << QStringLiteral("校验和不匹配: %1, transferId=%2, 索引=%3，校验和=%4")
                       .arg(job->fileName, chunk->transferId)
                       .arg(chunk->chunkIndex)
                       .arg(expected);
            error = QStringLiteral("校验和不匹配: %1").arg(job->fileName);
        }
    }
    if (!error.isEmpty()) {
        // No reply: the device re-sends on its own time-out.
        qCWarning(lcFileTransferCoordinator).noquote() << "处理文件块数据失败:" << error;
        co_return;
    }
    // The reply goes to the senderId stored with the metadata, since the binary frame carries no
    // sender.
    const QString receiver = QString::fromStdString(meta->value("senderId", std::string()));
    // Copied before the chunk is moved into receiveFileChunk.
    const QString transferId = chunk->transferId;
    const qint64 index = chunk->chunkIndex;
    QCoro::Task<QString> writing = m_files.receiveFileChunk(std::move(*chunk));
    const QString failure = co_await std::move(writing);
    if (!failure.isEmpty()) {
        qCWarning(lcFileTransferCoordinator).noquote() << "接收文件块失败:" << failure;
        sendChunkReceived(transferId, index, receiver, failure);
        co_return;
    }
    sendChunkReceived(transferId, index, receiver, std::nullopt);
    // Completion is tried only after this chunk has been acknowledged, so the device sees the
    // chunk_received before transfer_confirmed.
    co_await completeIfDone(transferId, receiver, false);
}

QCoro::Task<> FileTransferCoordinator::handleEncryptedFileChunk(Message message)
{
    // The defaults let a failure reply still go out for a message missing these fields, e.g. with
    // chunkIndex -1.
    const QString transferId = text(message, "transferId").value_or(QStringLiteral("unknown"));
    const qint64 index = integer(message, "chunkIndex").value_or(-1);
    const QString sender = text(message, "senderId").value_or(QString());
    const QString checksum = text(message, "checksum").value_or(QString());
    // Base64 is ASCII: the megabytes of ciphertext stay bytes, and the message is let go
    // before the chunk is opened and written.
    const QByteArray ciphertext = bytes(message, "ciphertext");
    // "iv" wins when present; if it is present but not a string, the iv is empty and "nonce" is
    // not tried.
    const QByteArray iv = message.contains("iv") ? bytes(message, "iv") : bytes(message, "nonce");
    message = Message();
    const ReceiveBacklog::Ticket inProgress = ReceiveBacklog::instance().enter(ciphertext.size());
    if (ciphertext.isEmpty() || iv.isEmpty()) {
        qCWarning(lcFileTransferCoordinator).noquote()
            << QStringLiteral("Missing required encryption fields: ciphertext=%1, iv/nonce=%2")
                   .arg(ciphertext.isEmpty() ? QStringLiteral("empty") : QStringLiteral("present"),
                        iv.isEmpty() ? QStringLiteral("empty") : QStringLiteral("present"));
        sendChunkReceived(transferId, index, sender, QStringLiteral("缺少加密字段"));
        co_return;
    }
    const std::shared_ptr<FileTransferJob> job = m_manager.getJobByKey(transferId);
    if (!job || job->isSendJob()) {
        sendChunkReceived(transferId, index, sender, QStringLiteral("找不到传输任务"));
        co_return;
    }
    // Without a cipher, plain stays empty and the chunk is answered as a decryption failure.
    ChunkCipher *cipher = m_manager.context().cipher;
    std::optional<QByteArray> plain;
    if (cipher) {
        QCoro::Task<std::optional<QByteArray>> opening = cipher->decryptBinaryData(sender, ciphertext, iv);
        plain = co_await std::move(opening);
    }
    if (!plain) {
        sendChunkReceived(transferId, index, sender, QStringLiteral("解密失败"));
        co_return;
    }
    // The checksum covers the decrypted bytes, not the ciphertext.
    if (!checksum.isEmpty() && checksum != FileChunk::calculateChunkHash(*plain)) {
        sendChunkReceived(transferId, index, sender, QStringLiteral("校验和不匹配"));
        co_return;
    }
    // The chunk is built here from the message fields, with its last member left empty.
    QCoro::Task<QString> writing = m_files.receiveFileChunk(FileChunk{index, *plain, transferId, {}});
    const QString failure = co_await std::move(writing);
    if (!failure.isEmpty()) {
        qCWarning(lcFileTransferCoordinator).noquote() << "处理加密文件块失败:" << failure;
        sendChunkReceived(transferId, index, sender, failure);
        co_return;
    }
    sendChunkReceived(transferId, index, sender, std::nullopt);
    co_await completeIfDone(transferId, sender, true);
}

// Parameters are taken by value because the coroutine outlives its caller's arguments.
QCoro::Task<> FileTransferCoordinator::completeIfDone(QString transferId, QString receiver, bool encrypted)
{
    const std::shared_ptr<FileTransferJob> job = m_manager.getJobByKey(transferId);
    // One completion per transfer: a late duplicate must not report a failure after success.
    if (!job || !job->hasAllChunks() || m_completing.contains(transferId))
        co_return;
    TransferMessageBook *book = m_manager.messages();
    if (!book || !book->find(transferId)) {
        qCWarning(lcFileTransferCoordinator).noquote() << "找不到对应的文件消息: transferId=" << transferId;
        co_return;
    }
    // The transfer is marked before the await and unmarked after it, so a call arriving meanwhile
    // returns at the check above.
    m_completing.insert(transferId);
    const QString fileName = job->fileName;
    QCoro::Task<PathOrError> completing = m_files.completeTransfer(transferId);
    const PathOrError result = co_await std::move(completing);
    m_completing.remove(transferId);
    if (result.error.isEmpty()) {
        const QString suffix = encrypted ? QStringLiteral(" (端到端加密)") : QString();
        // The order differs by kind: a plain receive confirms to the device before finishing the
        // book entry, and an encrypted one confirms after.
        if (!encrypted)
            sendTransferConfirmed(transferId, receiver, true, result.path, false);
        book->finish(transferId, FileStatus::completed, QStringLiteral("已完成接收: %1").arg(fileName) + suffix,
                     MessageStatus::received, 1.0);
        if (encrypted)
            sendTransferConfirmed(transferId, receiver, true, result.path, true);
    } else {
        qCWarning(lcFileTransferCoordinator).noquote() << "完成文件传输失败:" << result.error;
        // The device is told the localized failure with the file name, not result.error, which is
        // only logged.
        const QString failure = (encrypted ? QStringLiteral("加密文件接收失败: %1") : QStringLiteral("文件接收失败: %1")).arg(fileName);
        book->finish(transferId, FileStatus::failed, failure, MessageStatus::failed);
        sendTransferConfirmed(transferId, receiver, false, failure, encrypted);
    }
}

QCoro::Task<> FileTransferCoordinator::handleCancelTransfer(Message message)
{
    const QString transferId = text(message, "transferId").value_or(QString());
    const QString reason = text(message, "reason").value_or(QStringLiteral("unknown"));
    TransferMessageBook *book = m_manager.messages();
    // A cancel whose transfer has no book entry is ignored, and the manager is not asked to cancel
    // it.
    const std::optional<TransferMessageBook::Entry> entry = book ? book->find(transferId) : std::nullopt;
    if (!entry) {
        qCWarning(lcFileTransferCoordinator).noquote() << "找不到对应的文件消息: transferId=" << transferId;
        co_return;
    }
    qCWarning(lcFileTransferCoordinator).noquote()
        << QStringLiteral("文件传输%1: %2").arg(reason == QLatin1String("timeout") ? QStringLiteral("超时") : QStringLiteral("取消"), entry->fileName);
    // The entry keeps its message status, and its progress is set to 0.0.
    book->finish(transferId, FileStatus::cancelled, entry->fileName, entry->messageStatus, 0.0);
    co_await m_manager.cancelTransfer(transferId);
}

QCoro::Task<> FileTransferCoordinator::handleChunkReceived(Message message)
{
    const std::optional<QString> transferId = text(message, "transferId");
    const std::optional<qint64> index = integer(message, "chunkIndex");
    if (!transferId || !index)
        co_return;
    // A missing checksumMatch counts as a mismatch.
    m_manager.handleChunkConfirmation(*transferId, *index, boolean(message, "checksumMatch").value_or(false));
}

QCoro::Task<> FileTransferCoordinator::handleTransferConfirmed(Message message)
{
    const QString transferId = text(message, "transferId").value_or(QString());
    const bool success = boolean(message, "success").value_or(false);
    // Checked before the manager handles the confirmation, so the book is updated only for a job
    // that existed when the message arrived.
    const bool known = m_manager.getJobByKey(transferId) != nullptr;
    const QString errorMessage = text(message, "errorMessage").value_or(QString());
    QCoro::Task<> confirming = m_manager.handleTransferConfirmed(transferId, success, errorMessage);
    co_await std::move(confirming);
    if (!known)
        co_return;
    TransferMessageBook *book = m_manager.messages();
    const std::optional<TransferMessageBook::Entry> entry = book ? book->find(transferId) : std::nullopt;
    if (!entry) {
        qCWarning(lcFileTransferCoordinator).noquote() << "找不到对应的文件消息: transferId=" << transferId;
        co_return;
    }
    // An entry with an empty file name is reported under a placeholder name.
    const QString name = entry->fileName.isEmpty() ? QStringLiteral("未知文件") : entry->fileName;
    if (success)
        book->setFileStatus(transferId, FileStatus::completed, QStringLiteral("文件已成功传输并确认: %1").arg(name));
    else
        book->setFileStatus(transferId, FileStatus::failed, QStringLiteral("文件传输确认失败: %1").arg(name));
}

QCoro::Task<> FileTransferCoordinator::cancelActiveTransfersForDevice(QString deviceId)
{
    // All work is done by the manager; this only forwards the device id.
    co_await m_manager.cancelActiveTransfersForDevice(deviceId);
}
