// The sending half of FileTransferManager: copy, announce, and the window of sealed chunks.
#include "services/file_service/chunk_cipher.h"
#include "services/file_service/file_copier.h"
#include "services/file_service/file_transfer_job_factory.h"
#include "services/file_service/file_transfer_manager.h"
#include "services/file_service/transfer_message_book.h"

#include <QDateTime>
#include <algorithm>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

Q_DECLARE_LOGGING_CATEGORY(lcFileTransferManager)

namespace {

// Wall-clock time, so a clock change shifts sent-at stamps and the ack deadline.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Used for the encrypted_file_chunk timestamp; file_info and transfer_complete use localNow
// instead.
std::string utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

std::string localNow()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
}

// Suspends only the calling coroutine, so the event loop keeps delivering confirmations during the
// wait.
QCoro::Task<> pause(int ms)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

// Cuts after whichever separator comes last; with neither present, lastIndexOf gives -1 and the
// whole string is kept. For example, "C:\a/b.txt" gives "b.txt".
QString baseName(const QString &path)
{
    const qsizetype cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace

// Only records the request. The copier sees it through its cancel check, and sendFile acts on it
// after the copy returns.
void FileTransferManager::cancelPreparing(const QString &transferId)
{
    if (!m_preparingTransfers.contains(transferId))
        return;
    m_cancelledPreparing.insert(transferId);
    qCInfo(lcFileTransferManager).noquote() << "取消文件准备:" << transferId;
}

QCoro::Task<bool> FileTransferManager::_copyFileWithProgress(QString source, QString destination, QString transferId,
                                                             qint64 totalSize)
{
    // The first lambda is the cancel check handed to the copier. The second forwards each progress
    // fraction to the message book when there is one.
    QCoro::Task<FileCopier::Outcome> copying = FileCopier::copy(
        source, destination, totalSize, [this, transferId] { return m_cancelledPreparing.contains(transferId); },
        [this, transferId](double fraction) {
            if (m_context.messages)
                m_context.messages->setPrepareProgress(transferId, fraction);
        });
    const FileCopier::Outcome outcome = co_await std::move(copying);
    if (outcome == FileCopier::Outcome::cancelled)
        qCInfo(lcFileTransferManager).noquote() << "文件复制已取消:" << transferId;
    co_return outcome == FileCopier::Outcome::copied;
}

// Returns an empty string both on success and when preparation was cancelled. Otherwise it returns
// the first failure from the existence check, copy, job creation, announcement or file open.
QCoro::Task<QString> FileTransferManager::sendFile(QString filePath, QString deviceId)
{
    const QFileInfo source(filePath);
    if (!source.isFile()) {
        const QString error = QStringLiteral("File does not exist: %1").arg(filePath);
        qCWarning(lcFileTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }
    const QString transferId = FileChunk::generateTransferId();
    const QString fileName = baseName(filePath);
    const qint64 fileSize = source.size();
    const QString ownId = m_context.ownDeviceId ? m_context.ownDeviceId() : QStringLiteral("unknown_server_device");

    // Registered before the copy starts so that cancelPreparing can flag it while copying.
    m_preparingTransfers.insert(transferId);
    if (m_context.messages)
        m_context.messages->addPreparing(fileName, fileSize, filePath, deviceId, ownId, transferId);
    const QString sendDir = m_context.sendFileDir ? m_context.sendFileDir(transferId) : QString();
    const QString copyPath = sendDir + QLatin1Char('/') + fileName;
    bool copied = false;
    // Without a send directory the copy is skipped, copied stays false, and the transfer fails as
    // a copy failure.
    if (!sendDir.isEmpty()) {
        QCoro::Task<bool> copying = _copyFileWithProgress(filePath, copyPath, transferId, fileSize);
        copied = co_await std::move(copying);
    }
    // Leaving the preparing set first means a cancelPreparing arriving from here on is ignored.
    m_preparingTransfers.remove(transferId);
    // QSet::remove returns whether the flag was present, so this both tests and clears it.
    if (m_cancelledPreparing.remove(transferId)) {
        if (m_context.messages)
            m_context.messages->setFileStatus(transferId, TransferMessageBook::FileStatus::cancelled);
        QDir(sendDir).removeRecursively();
        qCInfo(lcFileTransferManager).noquote() << "文件准备已取消:" << transferId;
        co_return QString();
    }
    if (!copied || !QFileInfo::exists(copyPath)) {
        const QString error = QStringLiteral("File copy failed: %1").arg(copyPath);
        qCWarning(lcFileTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }
    if (m_context.messages)
        m_context.messages->setPrepareComplete(transferId, copyPath);

    QCoro::Task<JobOrError> creating = FileTransferJobFactory::createSendJob(deviceId, copyPath, transferId, *m_context.wakeLock);
    JobOrError made = co_await std::move(creating);
    if (!made.job) {
        qCWarning(lcFileTransferManager).noquote() << "发送文件失败:" << made.error;
        co_return made.error;
    }
    const std::shared_ptr<FileTransferJob> job = made.job;
    job->setStatus(FileTransferJob::Status::transferring);
    // Registered before the announcement so that confirmations arriving for this id find the job.
    m_activeJobs.insert(transferId, job);
    m_transferMetadata.insert(transferId, nlohmann::ordered_json{{"filePath", copyPath.toStdString()},
                                                                 {"fileSize", fileSize},
                                                                 {"chunkSize", job->chunkSize},
                                                                 {"totalChunks", job->totalChunks},
                                                                 {"fileHash", nullptr},
                                                                 {"sentChunks", nlohmann::ordered_json::array()}});
    Q_EMIT changed();

    // The peer must acknowledge file_info before any chunk is read or sent.
    if (const QString error = co_await _sendFileInfo(job, deviceId); !error.isEmpty()) {
        qCWarning(lcFileTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }

    QFile handle(copyPath);
    if (!handle.open(QIODevice::ReadOnly)) {
        const QString error = handle.errorString();
        qCWarning(lcFileTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }
    // Every index is queued up front; runSendingLoop limits how many are in flight at once.
    for (qint64 i = 0; i < job->totalChunks; ++i)
        job->addPending(i);
    // A second timeout check beside the one runSendingLoop makes every round. The timer is local,
    // so it stops firing when sendFile returns.
    QTimer confirmations;
    confirmations.setInterval(confirmationCheckIntervalMs);
    connect(&confirmations, &QTimer::timeout, this, [this, job] { _checkChunkConfirmations(*job); });
    confirmations.start();
    co_await runSendingLoop(&handle, job, deviceId);
    confirmations.stop();

    // The loop ends either when all chunks are confirmed or when the job is cancelled.
    if (m_activeJobs.value(transferId) == job) {
        sendMessage(deviceId,
                    nlohmann::ordered_json{{"type", "transfer_complete"},
                                           {"protocolVersion", "1.0"},
                                           {"transferId", transferId.toStdString()},
                                           {"filename", fileName.toStdString()},
                                           {"totalChunks", job->totalChunks},
                                           {"hash", nullptr},
                                           {"senderId", ownId.toStdString()},
                                           {"receiverId", deviceId.toStdString()},
                                           {"timestamp", localNow()}},
                    "transfer_complete");
        qCInfo(lcFileTransferManager).noquote() << "文件发送完成:" << fileName;
    }
    handle.close();
    co_return QString();
}

// Ignores non-objects, other or missing types (a missing type reads as null), and a transferId
// that is absent or not a string.
void FileTransferManager::handleIncomingMessage(const nlohmann::ordered_json &message)
{
    if (!message.is_object() || message.value("type", nlohmann::ordered_json()) != "file_info_ack")
        return;
    const auto id = message.find("transferId");
    if (id != message.end() && id->is_string())
        Q_EMIT fileInfoAckReceived(QString::fromStdString(id->get<std::string>()));
}

// Sends file_info and then waits up to fileInfoAckTimeoutMs for a file_info_ack carrying the same
// transfer id. Returns the send error, the timeout text, or empty on success.
QCoro::Task<QString> FileTransferManager::_sendFileInfo(std::shared_ptr<FileTransferJob> job, QString deviceId)
{
    const QString ownId = m_context.ownDeviceId ? m_context.ownDeviceId() : QStringLiteral("unknown_server_device");
    const nlohmann::ordered_json info = {
        {"type", "file_info"},
        {"protocolVersion", "1.0"},
        {"transferId", job->transferId.toStdString()},
        {"filename", job->fileName.toStdString()},
        {"size", job->fileSize},
        {"totalChunks", job->totalChunks},
        {"senderId", ownId.toStdString()},
        {"receiverId", deviceId.toStdString()},
        {"timestamp", localNow()},
    };
    // Listen before sending: a quick reply must not slip past.
    bool acknowledged = false;
    const QString transferId = job->transferId;
    // The waiter is the connection's context, so the connection is dropped when the coroutine ends
    // and the lambda never outlives the local flag.
    QObject waiter;
    connect(this, &FileTransferManager::fileInfoAckReceived, &waiter, [&acknowledged, transferId](const QString &id) {
        if (id == transferId)
            acknowledged = true;
    });
    // sendToDevice yields an error text on failure and nothing on success; without that function
    // the send fails as "No connection".
    if (const std::optional<QString> error = m_context.sendToDevice ? m_context.sendToDevice(deviceId, info)
                                                                    : std::optional<QString>(QStringLiteral("No connection")))
        co_return *error;
    const qint64 deadline = nowMs() + fileInfoAckTimeoutMs;
    // Acks for other transfers also wake the wait, so it re-waits for the remaining time. For
    // example, a foreign ack after 3 s leads to a further wait of about 7 s.
    while (!acknowledged && nowMs() < deadline)
        co_await qCoro(this, &FileTransferManager::fileInfoAckReceived, std::chrono::milliseconds(deadline - nowMs()));
    if (!acknowledged)
        co_return QStringLiteral("Waiting for file info confirmation timeout");
    qCInfo(lcFileTransferManager, "收到file_info_ack确认");
    co_return QString();
}

// Each round checks the exit conditions, requeues failed chunks, pauses, requeues timed-out
// chunks, then fills the window up to maxConcurrentChunks. Only full confirmation or cancellation
// ends it, so chunks that hit the retry limit are tried again in later rounds.
QCoro::Task<> FileTransferManager::runSendingLoop(QFile *handle, std::shared_ptr<FileTransferJob> job, QString deviceId)
{
    while (true) {
        // confirmedChunks only takes in-range indices, so reaching totalChunks means every chunk
        // was confirmed.
        if (job->pendingChunks.isEmpty() && job->inFlightChunks.isEmpty() && job->confirmedChunks.size() >= job->totalChunks)
            co_return;
        if (job->status() == FileTransferJob::Status::cancelled) {
            qCInfo(lcFileTransferManager).noquote() << "传输已被取消，停止发送:" << job->transferId;
            co_return;
        }
        for (qint64 index : std::as_const(job->failedChunks))
            job->addPending(index);
        job->failedChunks.clear();

        co_await pause(m_isBackgroundMode ? 200 : 100);
        _checkChunkConfirmations(*job);

        // A chunk joins inFlightChunks only after a successful send, so failed attempts do not use
        // up the window.
        while (!job->pendingChunks.isEmpty() && job->inFlightChunks.size() < m_config.maxConcurrentChunks
               && job->status() != FileTransferJob::Status::cancelled) {
            // The loop condition guarantees a pending index, so the optional is dereferenced
            // directly.
            const qint64 index = *job->takeFirstPending();
            if (const QString error = co_await _sendChunk(handle, job, index, deviceId); !error.isEmpty()) {
                // Attempt number is the stored retryCount plus one. Timeouts in
                // _checkChunkConfirmations also raise retryCount, while each successful send
                // records it as 0.
                const qint64 attempt = getChunkMetadata(job->transferId, index).value_or(nlohmann::ordered_json::object())
                                           .value("retryCount", qint64(0))
                                       + 1;
                // The chunk is parked in failedChunks and requeued at the start of the next round.
                if (attempt >= 5) {
                    qCWarning(lcFileTransferManager).noquote() << QStringLiteral("块 %1 达到最大重试次数").arg(index);
                    job->failedChunks.insert(index);
                } else {
                    saveChunkMeta(job->transferId, index, {{"retryCount", attempt}});
                    const qint64 base = m_isBackgroundMode ? 2000 : 1000;
                    // Exponential back-off capped at 20 s. In the foreground, attempts 1 to 4 wait
                    // 2000, 4000, 8000 and 16000 ms; in the background, attempt 4 would be 32000
                    // ms and is capped to 20000. The whole loop sleeps meanwhile, so no other
                    // chunk is sent.
                    const int delay = int(qMin<qint64>(base << attempt, 20000));
                    qCInfo(lcFileTransferManager).noquote()
                        << QStringLiteral("计划在%1ms后重试块%2, 尝试次数: %3/%4").arg(delay).arg(index).arg(attempt).arg(m_config.maxRetries);
                    co_await pause(delay);
                    job->addPending(index);
                }
            }
            // Spacing between consecutive sends while more chunks are queued.
            if (!job->pendingChunks.isEmpty())
                co_await pause(m_isBackgroundMode ? 150 : 50);
        }
        qCDebug(lcFileTransferManager).noquote()
            << QStringLiteral("传输状态: confirmed=%1, pending=%2, sent=%3, total=%4")
                   .arg(job->confirmedChunks.size())
                   .arg(job->pendingChunks.size())
                   .arg(job->inFlightChunks.size())
                   .arg(job->totalChunks);
        Q_EMIT changed();
    }
}

// Reads the chunk at index × chunkSize and sends two messages: file_chunk_meta carrying the
// chunk's metadata, then encrypted_file_chunk with the same metadata plus ciphertext and iv. Only
// when both sends succeed is the chunk marked in flight.
QCoro::Task<QString> FileTransferManager::_sendChunk(QFile *handle, std::shared_ptr<FileTransferJob> job, qint64 index,
                                                     QString deviceId)
{
    const QString ownId = m_context.ownDeviceId ? m_context.ownDeviceId() : QStringLiteral("unknown_server_device");
    const qint64 offset = index * job->chunkSize;
    // For example, with chunkSize 1048576, fileSize 2500000 and index 2, offset is 2097152 and end
    // is 2500000, so 402848 bytes are read and isLast is true.
    const qint64 end = qMin(offset + job->chunkSize, job->fileSize);
    QString error;
    QByteArray bytes;
    if (handle->seek(offset))
        bytes = handle->read(end - offset);
    // A failed seek or an index past the end of the file yields no bytes and counts as a failure.
    if (bytes.isEmpty())
        error = QStringLiteral("读取到空块: %1").arg(index);
    nlohmann::ordered_json meta;
    if (error.isEmpty()) {
        const QString checksum = FileChunk::calculateChunkHash(bytes);
        const bool isLast = offset + bytes.size() >= job->fileSize;
        meta = {{"transferId", job->transferId.toStdString()},
                {"chunkIndex", index},
                {"chunkSize", bytes.size()},
                {"offset", offset},
                {"isLast", isLast},
                {"checksum", checksum.toStdString()},
                {"senderId", ownId.toStdString()},
                {"receiverId", deviceId.toStdString()}};
        nlohmann::ordered_json announce = {{"type", "file_chunk_meta"}, {"protocolVersion", "1.0"}};
        announce.update(meta);
        announce["timestamp"] = nowMs();
        if (const std::optional<QString> sent = m_context.sendToDevice(deviceId, announce))
            error = *sent;
    }
    if (error.isEmpty()) {
        co_await pause(m_isBackgroundMode ? 50 : 10);
        std::optional<ChunkCipher::Sealed> sealed;
        if (m_context.cipher) {
            QCoro::Task<std::optional<ChunkCipher::Sealed>> sealing = m_context.cipher->encryptBinaryData(deviceId, bytes);
            sealed = co_await std::move(sealing);
        }
        // A context without a cipher also leaves sealed empty, so it fails the same way as an
        // encryption error.
        if (!sealed) {
            qCWarning(lcFileTransferManager).noquote()
                << QStringLiteral("加密文件块失败: transferId=%1, chunkIndex=%2").arg(job->transferId).arg(index);
            error = QStringLiteral("Failed to encrypt file chunk");
        } else {
            nlohmann::ordered_json chunk = {{"type", "encrypted_file_chunk"}, {"protocolVersion", "1.0"}};
            chunk.update(meta);
            chunk["ciphertext"] = sealed->ciphertext.toStdString();
            chunk["iv"] = sealed->iv.toStdString();
            chunk["timestamp"] = utcNow();
            if (const std::optional<QString> sent = m_context.sendToDevice(deviceId, chunk))
                error = *sent;
        }
    }
    if (!error.isEmpty()) {
        qCWarning(lcFileTransferManager).noquote() << QStringLiteral("发送块 %1 失败: %2").arg(index).arg(error);
        co_return error;
    }
    job->inFlightChunks.insert(index);
    job->removePending(index);
    if (m_transferMetadata.contains(job->transferId)) {
        nlohmann::ordered_json &sentChunks = m_transferMetadata[job->transferId]["sentChunks"];
        if (std::find(sentChunks.begin(), sentChunks.end(), nlohmann::ordered_json(index)) == sentChunks.end())
            sentChunks.push_back(index);
    }
    const qint64 now = nowMs();
    // The send time is kept in both the chunk record and m_chunkSentAt; the timeout check reads
    // only the latter.
    saveChunkMeta(job->transferId, index, {{"sentAt", now}, {"retryCount", 0}});
    m_chunkSentAt[job->transferId].insert(index, now);
    job->updateActivity();
    if (m_isBackgroundMode)
        co_await pause(100);
    co_return QString();
}

// Any in-flight chunk with no recorded send time, or one older than chunkAckTimeoutMs, gets its
// retryCount raised and goes back to pending. Indices are collected first because inFlightChunks
// must not change while it is being iterated. Nothing happens for a transfer with no send times.
void FileTransferManager::_checkChunkConfirmations(FileTransferJob &job)
{
    const auto sentAt = m_chunkSentAt.constFind(job.transferId);
    if (sentAt == m_chunkSentAt.constEnd())
        return;
    const qint64 now = nowMs();
    QList<qint64> timedOut;
    for (qint64 index : std::as_const(job.inFlightChunks)) {
        const auto sent = sentAt->constFind(index);
        if (sent != sentAt->constEnd() && now - *sent <= m_config.chunkAckTimeoutMs)
            continue;
        const qint64 retries = getChunkMetadata(job.transferId, index).value_or(nlohmann::ordered_json::object())
                                   .value("retryCount", qint64(0));
        saveChunkMeta(job.transferId, index, {{"retryCount", retries + 1}, {"lastTimeout", now}});
        timedOut.append(index);
    }
    if (timedOut.isEmpty())
        return;
    // Sorted so the timed-out chunks are logged and requeued in ascending order.
    std::sort(timedOut.begin(), timedOut.end());
    qCWarning(lcFileTransferManager).noquote() << "检测到超时块:" << timedOut;
    for (qint64 index : timedOut) {
        job.inFlightChunks.remove(index);
        job.addPending(index);
    }
}

// Unknown ids are logged and dropped. Otherwise the chunk always leaves inFlightChunks and the
// send progress is emitted, whatever the outcome.
void FileTransferManager::handleChunkConfirmation(const QString &transferId, qint64 chunkIndex, bool ok)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    if (!job) {
        qCInfo(lcFileTransferManager).noquote() << "收到未知传输的块确认:" << transferId;
        return;
    }
    job->updateActivity();
    job->inFlightChunks.remove(chunkIndex);
    if (ok) {
        // Out-of-range indices are never counted, so they cannot complete the transfer early.
        if (chunkIndex >= 0 && chunkIndex < job->totalChunks)
            job->confirmedChunks.insert(chunkIndex);
        job->removePending(chunkIndex); // a late confirmation of a chunk queued again
        qCDebug(lcFileTransferManager).noquote()
            << QStringLiteral("块确认成功: transferId=%1, 索引=%2, 确认进度=%3%")
                   .arg(transferId)
                   .arg(chunkIndex)
                   .arg(job->sendProgress() * 100, 0, 'f', 2);
    } else if (job->status() != FileTransferJob::Status::cancelled && !job->confirmedChunks.contains(chunkIndex)) {
        job->addPending(chunkIndex);
        qCInfo(lcFileTransferManager).noquote()
            << QStringLiteral("块校验失败需要重发: transferId=%1, 索引=%2").arg(transferId).arg(chunkIndex);
    }
    Q_EMIT progressChanged(transferId, job->sendProgress());
}

// Success and failure both end in cleanupTransfer; they differ only in what is logged.
QCoro::Task<> FileTransferManager::handleTransferConfirmed(QString transferId, bool success, QString errorMessage)
{
    if (!m_activeJobs.contains(transferId)) {
        qCInfo(lcFileTransferManager).noquote() << "收到未知传输的确认消息:" << transferId;
        co_return;
    }
    if (success)
        qCInfo(lcFileTransferManager).noquote() << "传输确认成功: transferId=" << transferId;
    else
        qCWarning(lcFileTransferManager).noquote()
            << QStringLiteral("传输确认失败: transferId=%1, 错误=%2").arg(transferId, errorMessage);
    co_await cleanupTransfer(transferId);
}
