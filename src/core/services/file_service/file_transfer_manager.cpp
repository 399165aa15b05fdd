/*
 * Coordinates incoming file transfers. startReceivingFile checks a device's announced name and
 * geometry, creates a receive job that writes to a .partial file in the temporary transfers
 * directory, and starts an idle timer for that transfer. receiveFileChunk writes each chunk
 * through the job, appends its index to an in-memory metadata record that is rewritten to disk,
 * and reports progress to the message book. completeTransfer checks the chunks and the size, moves
 * the file under the save directory and always ends with cleanupTransfer, which drops the job, its
 * timer and every per-transfer map. Cancellation, device disconnects and idle time-outs end in the
 * same cleanup, and a periodic timer deletes stray files from the transfers directory.
 */
#include "services/file_service/file_transfer_manager.h"

#include "platform/wake_lock.h"
#include "services/file_service/file_transfer_job_factory.h"
#include "services/file_service/memory_transfer_message_book.h"
#include "services/file_service/safe_file_name.h"
#include "services/file_service/transfer_message_book.h"
#include "utils/path_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPromise>
#include <QStorageInfo>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

Q_LOGGING_CATEGORY(lcFileTransferManager, "FileTransferManager")

namespace {

// Set by setInstance so that instance() returns a manager built elsewhere with its own context;
// that manager's destructor clears it again.
FileTransferManager *s_override = nullptr;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Moves the finished file on a worker thread: a rename on one file system, a copy across
// file systems, which must not stall the event loop for a large file.
QFuture<QString> moveInPool(QString from, QString to)
{
    // Shared between the returned future and the worker lambda; an empty result string means the
    // move succeeded.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, from, to] {
        QString error;
        // Any file already at the destination is removed first, because QFile::rename does not
        // overwrite an existing file.
        if (QFileInfo::exists(to))
            QFile::remove(to);
        QFile source(from);
        if (!source.rename(to))
            error = source.errorString();
        promise->addResult(error);
        promise->finish();
    });
    return future;
}

} // namespace

FileTransferManager::FileTransferManager(FileTransferContext context, FileTransferConfig &config, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_config(config)
{
    // Only configured here; initialize starts the timer.
    m_cleanupTimer.setInterval(cleanupIntervalMs);
    connect(&m_cleanupTimer, &QTimer::timeout, this, &FileTransferManager::cleanupTempFiles);
}

FileTransferManager::~FileTransferManager()
{
    // Cleared only if it still points at this manager, so destroying some other manager leaves a
    // live override in place.
    if (s_override == this)
        s_override = nullptr;
}

FileTransferManager &FileTransferManager::instance()
{
    if (s_override)
        return *s_override;
    // Until the web server attaches its peers, sending has nowhere to go.
    static MemoryTransferMessageBook book;
    // The default manager reaches no device: every send fails with a fixed error text, the own
    // device id is fixed, there is no cipher, and a MemoryTransferMessageBook serves as the
    // message book. sendFileDir initialises PathManager on each call before asking it for the
    // directory.
    static FileTransferManager manager(
        FileTransferContext{
            [](const QString &, const nlohmann::ordered_json &) { return std::optional<QString>(QStringLiteral("No connection")); },
            [] { return QStringLiteral("unknown_server_device"); },
            &book,
            nullptr,
            &WakeLock::instance(),
            PathManager::instance().userTempDir(),
            PathManager::instance().getAppDirectory(),
            [](const QString &id) {
                PathManager::instance().init();
                return PathManager::instance().getSendFileDir(id);
            }},
        FileTransferConfig::instance());
    return manager;
}

void FileTransferManager::setInstance(FileTransferManager *manager)
{
    s_override = manager;
}

void FileTransferManager::initialize()
{
    // Repeated calls are ignored, so the directory is made and the cleanup timer started only
    // once.
    if (m_initialized)
        return;
    m_initialized = true;
    ensureTempDirectory();
    m_cleanupTimer.start();
    qCInfo(lcFileTransferManager).noquote() << "FileTransferManager 初始化完成，使用传输策略:" << m_strategy.name();
}

QString FileTransferManager::tempDirectory() const
{
    return m_context.tempRoot + QStringLiteral("/transfers");
}

QString FileTransferManager::saveDirectory() const
{
    return m_context.documentsRoot + QStringLiteral("/Documents");
}

QString FileTransferManager::ensureTempDirectory()
{
    // The path is computed, created and cached on the first call. startReceivingFile reads
    // m_tempDirectory directly after calling this, so it depends on the cache being filled.
    if (m_tempDirectory.isEmpty()) {
        m_tempDirectory = tempDirectory();
        QDir().mkpath(m_tempDirectory);
        qCInfo(lcFileTransferManager).noquote() << "临时传输目录初始化:" << m_tempDirectory;
    }
    return m_tempDirectory;
}

QString FileTransferManager::getReceiveFilePath(const QString &transferId, const QString &fileName) const
{
    // Example: id "abc" and file "a.txt" give <documentsRoot>/Documents/abc/a.txt. Each transfer
    // gets its own folder, so equal names from different transfers do not collide.
    return saveDirectory() + QLatin1Char('/') + transferId + QLatin1Char('/') + fileName;
}

QString FileTransferManager::metadataPath(const QString &transferId) const
{
    // Empty for a transfer with no recorded path; writeMetadataFile and completeTransfer both test
    // for that.
    return m_metadataFiles.value(transferId);
}

void FileTransferManager::sendMessage(const QString &deviceId, const nlohmann::ordered_json &message, const char *what)
{
    // Without a sender the message is dropped silently. A failure reported by the sender is only
    // logged and never returned to the caller.
    if (!m_context.sendToDevice)
        return;
    if (const std::optional<QString> error = m_context.sendToDevice(deviceId, message))
        qCWarning(lcFileTransferManager).noquote() << QStringLiteral("发送%1失败: %2").arg(QString::fromUtf8(what), *error);
}

QString FileTransferManager::_formatFileSize(qint64 size)
{
    // The thresholds are powers of 1024, shown with one decimal: 1536 gives "1.5 KB", 1048576
    // gives "1.0 MB", and anything from 1073741824 up is shown in GB.
    if (size < 1024)
        return QStringLiteral("%1 B").arg(size);
    if (size < 1048576)
        return QStringLiteral("%1 KB").arg(double(size) / 1024.0, 0, 'f', 1);
    if (size > 1073741823)
        return QStringLiteral("%1 GB").arg(double(size) / 1073741824.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(size) / 1048576.0, 0, 'f', 1);
}

QCoro::Task<QString> FileTransferManager::startReceivingFile(QString announcedName, qint64 fileSize,
                                                             qint64 chunkSize, std::optional<QString> fileHash,
                                                             qint64 totalChunks, QString transferId,
                                                             QString senderDeviceId)
{
    // Names and geometry come from the device: check them before anything is allocated.
    QString error;
    // The name is cleaned before any check, so the partial, metadata and final paths are all built
    // from the cleaned name.
    const QString fileName = SafeFileName::fromDevice(announcedName);
    if (!FileChunk::isValidTransferId(transferId))
        error = QStringLiteral("无效的传输ID: %1").arg(transferId.left(64));
    else if (m_activeJobs.contains(transferId))
        error = QStringLiteral("传输已存在: %1").arg(transferId);
    else if (fileSize < 0 || chunkSize <= 0 || totalChunks != FileTransferJobFactory::chunkCount(fileSize, chunkSize))
        error = QStringLiteral("无效的文件几何参数: size=%1, chunkSize=%2, totalChunks=%3").arg(fileSize).arg(chunkSize).arg(totalChunks);
    if (error.isEmpty()) {
        const QString dir = ensureTempDirectory();
        const qint64 available = QStorageInfo(dir).bytesAvailable();
        // A negative result, an unknown volume, skips the space check instead of rejecting the
        // transfer.
        if (available >= 0 && fileSize > available)
            error = QStringLiteral("磁盘空间不足: 需要 %1, 可用 %2").arg(_formatFileSize(fileSize), _formatFileSize(available));
    }
    if (!error.isEmpty()) {
        qCWarning(lcFileTransferManager).noquote() << "初始化文件接收失败:" << error;
        co_return error;
    }

    // Each transfer writes into its own sub-directory named by the already validated id;
    // completeTransfer removes that folder once it is empty.
    const QString partialDir = m_tempDirectory + QLatin1Char('/') + transferId;
    QDir().mkpath(partialDir);
    const QString partialPath = partialDir + QLatin1Char('/') + fileName + QStringLiteral(".partial");
    QCoro::Task<JobOrError> creating = FileTransferJobFactory::createReceiveJob(
        chunkSize, partialPath, fileHash, fileName, fileSize, totalChunks, transferId, senderDeviceId, *m_context.wakeLock);
    JobOrError made = co_await std::move(creating);
    if (!made.job) {
        qCWarning(lcFileTransferManager).noquote() << "初始化文件接收失败:" << made.error;
        co_await cancelTransfer(transferId);
        co_return made.error;
    }
    // The job enters the map only after init has succeeded, so chunks for a transfer whose setup
    // failed find no job.
    made.job->setStatus(FileTransferJob::Status::transferring);
    m_activeJobs.insert(transferId, made.job);

    // The metadata file sits directly in the transfers directory, which is where cleanupTempFiles
    // looks for the names it must keep.
    m_metadataFiles.insert(transferId, m_tempDirectory + QLatin1Char('/') + fileName + QStringLiteral(".metadata"));
    m_transferMetadata.insert(transferId, nlohmann::ordered_json{
                                              {"fileName", fileName.toStdString()},
                                              {"fileSize", fileSize},
                                              {"chunkSize", chunkSize},
                                              {"totalChunks", totalChunks},
                                              {"startTime", nowMs()},
                                              {"fileHash", fileHash ? nlohmann::ordered_json(fileHash->toStdString())
                                                                    : nlohmann::ordered_json(nullptr)},
                                              {"receivedChunks", nlohmann::ordered_json::array()},
                                          });
    // The first write creates the file with an empty receivedChunks list; the idle timer then
    // measures against the job's last activity.
    writeMetadataFile(transferId);
    _startTransferTimeout(transferId);
    Q_EMIT changed();
    co_return QString();
}

void FileTransferManager::writeMetadataFile(const QString &transferId)
{
    // Rewritten after every chunk and never read back: overwritten in place, without a sync
    // to disk and without truncating first (either makes the file system flush on close,
    // which would stall the event loop for milliseconds per chunk). The record only grows.
    const QString path = metadataPath(transferId);
    const QByteArray record = QByteArray::fromStdString(m_transferMetadata.value(transferId).dump());
    QFile file(path);
    // The whole JSON record is written at offset 0, and ReadWrite creates the file if it is
    // absent. The resize runs only when longer old content is left. An empty path or any failed
    // step logs a warning and leaves the in-memory record as it is.
    if (path.isEmpty() || !file.open(QIODevice::ReadWrite) || file.write(record) != record.size()
        || (file.size() > record.size() && !file.resize(record.size())) || !file.flush())
        qCWarning(lcFileTransferManager).noquote() << "更新元数据失败:" << path << file.errorString();
}

void FileTransferManager::saveChunkMeta(const QString &transferId, qint64 chunkIndex, nlohmann::ordered_json record)
{
    // Stamps the receipt time and replaces any earlier record for the same index; cleanupTransfer
    // drops these entries along with the transfer.
    record["receivedAt"] = nowMs();
    m_chunkMeta[transferId].insert(chunkIndex, std::move(record));
}

std::optional<nlohmann::ordered_json> FileTransferManager::getChunkMetadata(const QString &transferId,
                                                                            qint64 chunkIndex) const
{
    const auto transfer = m_chunkMeta.constFind(transferId);
    if (transfer == m_chunkMeta.constEnd())
        return std::nullopt;
    const auto chunk = transfer->constFind(chunkIndex);
    if (chunk == transfer->constEnd())
        return std::nullopt;
    return *chunk;
}

QCoro::Task<QString> FileTransferManager::receiveFileChunk(FileChunk chunk)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(chunk.transferId);
    if (!job)
        co_return QStringLiteral("未找到活动的文件传输: %1").arg(chunk.transferId);
    // Activity is refreshed before the duplicate check, so a re-sent chunk still keeps the idle
    // timer from firing.
    job->updateActivity();
    // A chunk that is already written counts as success without a second write, which also keeps
    // its index from appearing twice in the metadata record.
    if (job->isChunkReceived(chunk.chunkIndex))
        co_return QString();
    if (const std::optional<QString> error = co_await job->writeChunk(chunk)) {
        qCWarning(lcFileTransferManager).noquote() << "接收文件块失败:" << *error;
        // writeChunk has already put the index in failedChunks; this call also removes it from
        // inFlightChunks.
        job->markChunkFailed(chunk.chunkIndex);
        co_return *error;
    }
    if (m_transferMetadata.contains(chunk.transferId)) {
        nlohmann::ordered_json &metadata = m_transferMetadata[chunk.transferId];
        // The record only grows by chunks that were written, each once.
        metadata["receivedChunks"].push_back(chunk.chunkIndex);
        metadata["lastUpdated"] = nowMs();
        writeMetadataFile(chunk.transferId);
    }
    updateMessageProgress(chunk.transferId, job->receiveProgress());
    Q_EMIT changed();
    co_return QString();
}

void FileTransferManager::updateMessageProgress(const QString &transferId, double progress)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    // Speed and remaining time are recomputed only when the message book holds a record for the
    // transfer; progressChanged is emitted either way.
    if (job && m_context.messages && m_context.messages->find(transferId)) {
        job->updateSpeed();
        m_context.messages->setProgress(transferId, progress, job->averageSpeed, job->remainingTime());
    }
    Q_EMIT progressChanged(transferId, progress);
}

double FileTransferManager::getTransferProgress(const QString &transferId) const
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    if (!job)
        return 0;
    // Send jobs count confirmed chunks and receive jobs count written chunks; an unknown id reads
    // as 0.
    return job->isSendJob() ? job->sendProgress() : job->receiveProgress();
}

QCoro::Task<PathOrError> FileTransferManager::completeTransfer(QString transferId)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    if (!job)
        co_return PathOrError{{}, QStringLiteral("未找到活动的文件传输: %1").arg(transferId)};
    QString error;
    QString finalPath;
    const QList<qint64> missing = job->getMissingChunks();
    if (!missing.isEmpty()) {
        qCWarning(lcFileTransferManager).noquote()
            << QStringLiteral("文件传输不完整: %1, 缺失 %2 个块").arg(job->fileName).arg(missing.size());
        error = QStringLiteral("文件传输不完成，缺失 %1 个块").arg(missing.size());
    }
    if (error.isEmpty()) {
        // Closing waits for any write still running on the worker thread, so the size checked next
        // includes every chunk.
        co_await job->close();
        const QFileInfo partial(job->filePath());
        if (!partial.exists()) {
            error = QStringLiteral("临时文件不存在: %1").arg(job->filePath());
        } else if (partial.size() != job->fileSize) {
            qCWarning(lcFileTransferManager).noquote()
                << QStringLiteral("文件大小不匹配:\n期望大小: %1\n实际大小: %2").arg(job->fileSize).arg(partial.size());
            error = QStringLiteral("File size mismatch");
        }
    }
    if (error.isEmpty()) {
        finalPath = getReceiveFilePath(transferId, job->fileName);
        QDir().mkpath(QFileInfo(finalPath).absolutePath());
        QFuture<QString> moving = moveInPool(job->filePath(), finalPath);
        const QString moved = co_await moving;
        const QFileInfo result(finalPath);
        // Both the move's error text and the destination's existence are checked, followed by the
        // size of the moved file.
        if (!moved.isEmpty() || !result.exists()) {
            error = QStringLiteral("最终文件创建失败: %1").arg(finalPath);
        } else if (result.size() != job->fileSize) {
            qCWarning(lcFileTransferManager).noquote()
                << QStringLiteral("最终文件大小验证失败:\n期望大小: %1\n实际大小: %2").arg(job->fileSize).arg(result.size());
            error = QStringLiteral("Final file size verification failed");
        }
    }
    if (error.isEmpty()) {
        const QString metadata = metadataPath(transferId);
        if (!metadata.isEmpty() && QFileInfo::exists(metadata))
            QFile::remove(metadata);
        // QDir::rmdir removes only an empty directory, so anything left in the partial's folder
        // keeps that folder in place.
        QDir().rmdir(QFileInfo(job->filePath()).absolutePath()); // the partial's folder, now empty
        qCInfo(lcFileTransferManager).noquote()
            << QStringLiteral("文件传输完成: %1\n大小: %2\n保存位置: %3").arg(job->fileName, _formatFileSize(job->fileSize), finalPath);
        job->setStatus(FileTransferJob::Status::completed);
        if (m_context.messages && m_context.messages->find(transferId))
            m_context.messages->setFileStatus(transferId, TransferMessageBook::FileStatus::completed);
        else
            qCWarning(lcFileTransferManager).noquote() << "未找到传输消息记录:" << transferId;
    } else {
        qCWarning(lcFileTransferManager).noquote() << "完成文件传输失败:" << error;
        job->setErrorMessage(error);
    }
    // Reached on success and on failure alike: the job, its timer and every per-transfer record
    // are dropped in both cases, so a failed completion cannot be retried with the same job.
    co_await cleanupTransfer(transferId);
    co_return PathOrError{error.isEmpty() ? finalPath : QString(), error};
}

QCoro::Task<> FileTransferManager::cleanupTransfer(QString transferId)
{
    // The job is taken out of the map before any await, so chunks or checks that arrive while it
    // closes find no active transfer.
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.take(transferId);
    // deleteLater rather than delete, because this can run from inside that timer's own timeout
    // through checkReceiveTimeout.
    if (QTimer *timer = m_receiveTimers.take(transferId))
        timer->deleteLater();
    m_transferMetadata.remove(transferId);
    m_metadataFiles.remove(transferId);
    m_chunkMeta.remove(transferId);
    m_chunkSentAt.remove(transferId);
    if (job) {
        // dispose calls close again, which returns at once because isClosed is already set.
        co_await job->close();
        co_await job->dispose();
    }
    qCInfo(lcFileTransferManager).noquote() << "清理传输资源:" << transferId;
    Q_EMIT changed();
}

QCoro::Task<> FileTransferManager::cancelTransfer(QString transferId)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    if (!job)
        co_return;
    // The message is marked cancelled before the job. Cleanup then closes the file but does not
    // remove the partial file.
    if (m_context.messages && m_context.messages->find(transferId))
        m_context.messages->setFileStatus(transferId, TransferMessageBook::FileStatus::cancelled);
    job->cancel();
    co_await cleanupTransfer(transferId);
    qCInfo(lcFileTransferManager).noquote() << "已取消传输:" << transferId;
}

QCoro::Task<int> FileTransferManager::cancelActiveTransfersForDevice(QString deviceId)
{
    const bool browser = deviceId == QLatin1String("web_device_browser");
    QStringList cancelled;
    // Ids are collected first and cancelled afterwards, because cancelTransfer removes entries
    // from m_activeJobs and awaits, which would break iteration over the map.
    for (auto it = m_activeJobs.cbegin(); it != m_activeJobs.cend(); ++it) {
        const FileTransferJob &job = **it;
        // Receive jobs carry no peer; the stand-in browser id takes them all.
        const bool matches = job.peerDeviceId ? *job.peerDeviceId == deviceId : browser;
        if (matches)
            cancelled.append(it.key());
    }
    for (const QString &transferId : cancelled) {
        qCInfo(lcFileTransferManager).noquote() << "取消设备断开连接的传输:" << transferId;
        co_await cancelTransfer(transferId);
    }
    if (!cancelled.isEmpty())
        qCInfo(lcFileTransferManager).noquote() << QStringLiteral("已取消设备 %1 的 %2 个传输任务").arg(deviceId).arg(cancelled.size());
    co_return int(cancelled.size());
}

void FileTransferManager::_startTransferTimeout(const QString &transferId)
{
    // Parented to the manager, so it is destroyed with it; otherwise cleanupTransfer or
    // checkReceiveTimeout removes it.
    auto *timer = new QTimer(this);
    timer->setInterval(m_receiveCheckIntervalMs);
    // Captures the id by value and looks the job up again on every tick, so a timer that outlives
    // its job removes itself.
    connect(timer, &QTimer::timeout, this, [this, transferId] { checkReceiveTimeout(transferId); });
    m_receiveTimers.insert(transferId, timer);
    timer->start();
}

QCoro::Task<> FileTransferManager::checkReceiveTimeout(QString transferId)
{
    const std::shared_ptr<FileTransferJob> job = m_activeJobs.value(transferId);
    if (!job) {
        if (QTimer *timer = m_receiveTimers.take(transferId))
            timer->deleteLater();
        co_return;
    }
    // Once every chunk is written, the timer is removed and the job is left for completeTransfer;
    // nothing is completed here.
    if (job->hasAllChunks()) {
        qCInfo(lcFileTransferManager).noquote() << "所有块已接收，跳过超时检查，尝试完成传输:" << job->fileName;
        if (QTimer *timer = m_receiveTimers.take(transferId))
            timer->deleteLater();
        co_return;
    }
    const qint64 idleMs = nowMs() - job->lastActivity;
    // Example: with transferTimeoutSeconds at 30, the limit is 30000 ms in the foreground and
    // 90000 ms in background mode.
    const qint64 limitMs = qint64(m_config.transferTimeoutSeconds) * 1000 * (m_isBackgroundMode ? 3 : 1);
    // In background mode no transfer times out. Idle time past the base timeout is only logged,
    // and the check returns.
    if (m_isBackgroundMode) {
        if (idleMs > qint64(m_config.transferTimeoutSeconds) * 1000)
            qCInfo(lcFileTransferManager).noquote()
                << QStringLiteral("后台模式传输持续中: %1, %2秒无活动，超时阈值: %3秒").arg(job->fileName).arg(idleMs / 1000).arg(limitMs / 1000);
        co_return;
    }
    if (idleMs < limitMs)
        co_return;
    job->setErrorMessage(QStringLiteral("传输超时: 超过%1秒未活动").arg(limitMs / 1000));
    // setStatus leaves a job that is already cancelled as cancelled.
    job->setStatus(FileTransferJob::Status::failed);
    if (m_context.messages && m_context.messages->find(transferId))
        m_context.messages->setFileStatus(transferId, TransferMessageBook::FileStatus::failed);
    // Only a receive job has senderDeviceId, so only the sending device is told about the
    // time-out. senderId is an empty string when no own-id provider is set.
    if (job->senderDeviceId) {
        const nlohmann::ordered_json notice = {
            {"type", "cancel_transfer"},
            {"protocolVersion", "1.0"},
            {"transferId", transferId.toStdString()},
            {"reason", "timeout"},
            {"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()},
            {"senderId", m_context.ownDeviceId ? m_context.ownDeviceId().toStdString() : std::string()},
            {"receiverId", job->senderDeviceId->toStdString()},
        };
        sendMessage(*job->senderDeviceId, notice, "传输取消消息");
        qCInfo(lcFileTransferManager).noquote() << QStringLiteral("已发送传输取消消息: transferId=%1, 原因=timeout").arg(transferId);
    }
    co_await cleanupTransfer(transferId);
}

void FileTransferManager::cleanupTempFiles()
{
    // Reads tempDirectory() rather than the cached path, so it works even before
    // ensureTempDirectory has run; a missing directory means nothing to do.
    const QDir dir(tempDirectory());
    if (!dir.exists())
        return;
    // Files are matched only by name, against the names of every live metadata file.
    QSet<QString> kept;
    for (const QString &path : std::as_const(m_metadataFiles))
        kept.insert(QFileInfo(path).fileName());
    // Only plain files directly in the directory are listed, so the per-transfer sub-directories
    // holding partial files are untouched. Every other file is deleted, including the metadata of
    // transfers that have ended.
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (kept.contains(entry.fileName()))
            continue;
        if (QFile::remove(entry.absoluteFilePath()))
            qCDebug(lcFileTransferManager).noquote() << "删除临时文件:" << entry.absoluteFilePath();
        else
            qCWarning(lcFileTransferManager).noquote() << "删除临时文件失败:" << entry.absoluteFilePath();
    }
}

void FileTransferManager::setBackgroundMode(bool background)
{
    // An unchanged mode returns early, so the shared config is rewritten only on a real switch.
    if (background == m_isBackgroundMode)
        return;
    m_isBackgroundMode = background;
    // The config is shared, so the change applies to every user of it, not just this manager.
    m_config.applyBackgroundMode(background);
    qCInfo(lcFileTransferManager).noquote() << "后台模式:" << (background ? "已启用" : "已禁用");
}
