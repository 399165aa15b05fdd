/*
 * Keeps the state of one transfer: its fixed geometry, the sets of received, pending, in-flight,
 * failed and confirmed chunk indices, speed samples and the open file. init switches the wake lock
 * on and opens the file, emptying and pre-sizing it for a receive job. writeChunk then writes each
 * chunk at index times chunkSize on a pool thread under an async lock. close takes the same lock,
 * so it waits for a running write before closing the handle. The wake lock is held from init until
 * close or destruction, and progress, speed and remaining time come from the chunk sets and a
 * replaceable millisecond clock.
 */
#include "services/file_service/file_transfer_job.h"

#include "platform/wake_lock.h"
#include "platform/write_behind.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPromise>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

Q_LOGGING_CATEGORY(lcFileTransferJob, "FileTransferJob")

namespace {

// Speeds are averaged over at most this many of the latest samples.
constexpr int maxSpeedSamples = 10;

// Seek, write and flush on a worker thread: a slow disk must not stall the event loop. The
// job's write lock guarantees that nothing else touches the file meanwhile.
QFuture<QString> writeInPool(QFile *file, WriteBehind *writeBehind, qint64 offset, QByteArray data)
{
    // Shared between the returned future and the worker lambda so it lives until the worker has
    // reported; an empty string is the success result.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    // The job's file and WriteBehind go in as raw pointers, so the job has to stay alive while
    // this task runs.
    QThreadPool::globalInstance()->start([promise, file, writeBehind, offset, data = std::move(data)] {
        QString error;
        if (!file->seek(offset))
            error = QStringLiteral("无法定位到偏移 %1: %2").arg(offset).arg(file->errorString());
        else if (file->write(data) != data.size() || !file->flush())
            error = QStringLiteral("写入失败: %1").arg(file->errorString());
        else
            writeBehind->written(file->handle(), offset, data.size());
        promise->addResult(error);
        promise->finish();
    });
    return future;
}

} // namespace

FileTransferJob::FileTransferJob(const Geometry &geometry, const QString &filePath, std::optional<QString> fileHash,
                                 std::optional<QString> peerDeviceId, std::optional<QString> senderDeviceId,
                                 WakeLock &wakeLock)
    : transferId(geometry.transferId)
    , fileName(geometry.fileName)
    , fileSize(geometry.fileSize)
    , chunkSize(geometry.chunkSize)
    , totalChunks(geometry.totalChunks)
    , fileHash(std::move(fileHash))
    , peerDeviceId(std::move(peerDeviceId))
    , senderDeviceId(std::move(senderDeviceId))
    , m_filePath(filePath)
    , m_wakeLock(wakeLock)
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
    , m_writeBehind(std::make_unique<WriteBehind>())
{
    // Both timestamps start from the default wall clock; setClock resets them when the clock is
    // swapped.
    lastActivity = now();
    speedSampleTime = lastActivity;
}

FileTransferJob::~FileTransferJob()
{
    // A job dropped without close must still release what it holds.
    if (m_wakeLockHeld)
        m_wakeLock.disable();
}

void FileTransferJob::setClock(Clock clock)
{
    m_clock = std::move(clock);
    lastActivity = now();
    speedSampleTime = lastActivity;
}

QCoro::Task<std::optional<QString>> FileTransferJob::init()
{
    // The wake lock is taken before the open. If init then fails, m_wakeLockHeld is still true, so
    // close, dispose or the destructor releases it.
    m_wakeLock.enable();
    m_wakeLockHeld = true;
    m_file = std::make_unique<QFile>(m_filePath);
    const bool receiving = !isSendJob();
    // A receive job creates or empties its file; a send job only reads an existing one.
    const QIODevice::OpenMode mode = receiving ? QIODevice::ReadWrite | QIODevice::Truncate : QIODevice::ReadOnly;
    if (!m_file->open(mode)) {
        const QString error = QStringLiteral("无法打开文件 %1: %2").arg(m_filePath, m_file->errorString());
        qCCritical(lcFileTransferJob).noquote() << "初始化文件传输作业失败:" << error;
        co_return error;
    }
    if (receiving) {
        if (std::optional<QString> error = co_await _preallocateFile()) {
            qCCritical(lcFileTransferJob).noquote() << "初始化文件传输作业失败:" << *error;
            co_return error;
        }
    }
    updateActivity();
    qCInfo(lcFileTransferJob).noquote()
        << QStringLiteral("文件传输作业已初始化: %1, 预期大小: %2 字节, 总块数: %3").arg(fileName).arg(fileSize).arg(totalChunks);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> FileTransferJob::_preallocateFile()
{
    // A second call after a successful one does nothing.
    if (isPreallocated)
        co_return std::nullopt;
    // Sizing the file to the announced length lets chunks land at any offset in any order, and the
    // flush reports a failure to grow the file here rather than at a later write.
    if (!m_file || !m_file->resize(fileSize) || !m_file->flush()) {
        const QString reason = m_file ? m_file->errorString() : QStringLiteral("file not open");
        qCCritical(lcFileTransferJob).noquote() << "预分配文件空间失败:" << reason;
        co_return QStringLiteral("预分配文件空间失败: %1 (%2)").arg(reason, m_filePath);
    }
    isPreallocated = true;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> FileTransferJob::writeChunk(FileChunk chunk)
{
    const qint64 index = chunk.chunkIndex;
    std::optional<QString> error;
    // These first checks run without the lock, so a closed job or an index outside 0 to
    // totalChunks-1 is rejected at once.
    if (isClosed)
        error = QStringLiteral("文件已关闭");
    else if (index < 0 || index >= totalChunks)
        error = QStringLiteral("无效的块索引: %1, 总块数: %2").arg(index).arg(totalChunks);
    if (!error) {
        // Example: chunk 2 with 5 MiB chunks starts at offset 10485760.
        const qint64 offset = index * chunkSize;
        AsyncMutex::Guard guard = co_await m_writeLock.lock();
        // Checked again under the lock, because close may have run while this coroutine was
        // waiting for it.
        if (isClosed || !m_file)
            error = QStringLiteral("文件已关闭");
        else if (offset + chunk.data.size() > fileSize)
            error = QStringLiteral("块数据大小 (%1) 超出文件预期大小 (%2) 的限制，无法写入。请检查数据完整性或文件大小设置。")
                        .arg(chunk.data.size())
                        .arg(fileSize);
        else {
            QFuture<QString> writing = writeInPool(m_file.get(), m_writeBehind.get(), offset, chunk.data);
            if (const QString written = co_await writing; !written.isEmpty())
                error = written;
        }
        if (error) {
            // A failed write leaves the index in failedChunks and out of receivedChunks, so
            // getMissingChunks still lists it.
            failedChunks.insert(index);
            qCCritical(lcFileTransferJob).noquote() << "写入文件块时发生错误:" << *error;
        } else {
            updateActivity();
            markChunkReceived(index);
        }
    }
    if (error)
        qCWarning(lcFileTransferJob).noquote() << QStringLiteral("写入文件块失败: 索引=%1, 错误=%2").arg(index).arg(*error);
    co_return error;
}

QCoro::Task<> FileTransferJob::close()
{
    // Repeated calls return at once, which dispose and cleanup rely on when they call close more
    // than once.
    if (isClosed)
        co_return;
    // Set before waiting for the lock, so a writeChunk queued behind the running write sees the
    // job closed and writes nothing more.
    isClosed = true;
    // A write still running on a worker thread finishes before the handle goes.
    AsyncMutex::Guard guard = co_await m_writeLock.lock();
    if (m_file)
        m_file->close();
    if (m_wakeLockHeld) {
        m_wakeLockHeld = false;
        m_wakeLock.disable();
    }
}

QCoro::Task<> FileTransferJob::dispose()
{
    co_await close();
}

void FileTransferJob::markChunkReceived(qint64 index)
{
    // Out-of-range indices are ignored, which keeps the size of receivedChunks within totalChunks
    // for hasAllChunks.
    if (index < 0 || index >= totalChunks)
        return;
    receivedChunks.insert(index);
    // A successful write also clears an earlier failure of the same index.
    failedChunks.remove(index);
    updateActivity();
}

void FileTransferJob::markChunkFailed(qint64 index)
{
    // Unlike markChunkReceived, no range check is made here.
    failedChunks.insert(index);
    inFlightChunks.remove(index);
}

QList<qint64> FileTransferJob::getMissingChunks() const
{
    QList<qint64> missing;
    // Walks every index, so the cost grows with totalChunks, not with the number of missing
    // chunks.
    for (qint64 i = 0; i < totalChunks; ++i) {
        if (!receivedChunks.contains(i))
            missing.append(i);
    }
    return missing;
}

double FileTransferJob::receiveProgress() const
{
    // A job with no chunks, an empty file, reads as complete.
    return totalChunks > 0 ? double(receivedChunks.size()) / double(totalChunks) : 1.0;
}

double FileTransferJob::sendProgress() const
{
    return totalChunks > 0 ? double(confirmedChunks.size()) / double(totalChunks) : 1.0;
}

qint64 FileTransferJob::bytesDone() const
{
    const qint64 count = isSendJob() ? confirmedChunks.size() : receivedChunks.size();
    // Counts whole chunks and caps the total at fileSize because the last chunk may be short: 3
    // chunks of 5 MiB for a 12 MiB file give 15 MiB, capped to 12 MiB.
    return qMin(fileSize, count * chunkSize);
}

void FileTransferJob::updateSpeed()
{
    const qint64 current = now();
    const qint64 done = bytesDone();
    const qint64 delta = done - bytesAtLastSample;
    // With no new bytes there is no sample and the sample time stays put, so the next sample spans
    // the pause.
    if (delta <= 0)
        return;
    const double seconds = double(current - speedSampleTime) / 1000.0;
    // Less than 100 ms since the last sample is too short to measure; the bytes carry over into
    // the next sample.
    if (seconds < 0.1)
        return;
    // Example: 5 MiB done in 2 s gives 2621440 bytes per second. averageSpeed is the plain mean of
    // the kept samples.
    instantSpeed = double(delta) / seconds;
    speedSamples.append(instantSpeed);
    while (speedSamples.size() > maxSpeedSamples)
        speedSamples.removeFirst();
    double sum = 0;
    for (double sample : speedSamples)
        sum += sample;
    averageSpeed = sum / double(speedSamples.size());
    speedSampleTime = current;
    bytesAtLastSample = done;
}

double FileTransferJob::remainingTime() const
{
    // Returns zero before the first speed sample rather than an estimate.
    if (averageSpeed <= 0)
        return 0;
    // The result is in seconds, since averageSpeed is in bytes per second.
    return double(fileSize - bytesDone()) / averageSpeed;
}

void FileTransferJob::updateActivity()
{
    lastActivity = now();
}

void FileTransferJob::setErrorMessage(const QString &message)
{
    // Only logs; the message is not stored on the job.
    qCCritical(lcFileTransferJob).noquote() << "传输错误:" << message;
}

void FileTransferJob::cancel()
{
    // Set directly, bypassing setStatus, and from then on setStatus changes nothing.
    m_status = Status::cancelled;
    setErrorMessage(QStringLiteral("传输已取消"));
    // Clears the send-side bookkeeping. receivedChunks stays, so a receive job keeps its progress.
    pendingChunks.clear();
    inFlightChunks.clear();
    confirmedChunks.clear();
    failedChunks.clear();
    updateActivity();
}

void FileTransferJob::setStatus(Status status)
{
    if (m_status != Status::cancelled)
        m_status = status;
}

void FileTransferJob::addPending(qint64 index)
{
    // Duplicates are skipped with a linear search, so each index is queued at most once.
    if (!pendingChunks.contains(index))
        pendingChunks.append(index);
}

std::optional<qint64> FileTransferJob::takeFirstPending()
{
    if (pendingChunks.isEmpty())
        return std::nullopt;
    return pendingChunks.takeFirst();
}
