/*
 * Builds jobs and opens them before handing them out. A send job comes from an existing file split
 * into fixed 5 MiB chunks; a receive job takes the announced geometry as given. If init fails, the
 * job is disposed, which releases its wake lock and file, and only the error text is returned.
 */
#include "services/file_service/file_transfer_job_factory.h"

#include <QFileInfo>

std::optional<qint64> FileTransferJobFactory::_calculateOptimalChunkSize(qint64 fileSize)
{
    // Every positive size gets the same fixed chunk size.
    if (fileSize <= 0)
        return std::nullopt;
    return sendChunkSize;
}

qint64 FileTransferJobFactory::chunkCount(qint64 fileSize, qint64 chunkSize)
{
    // Ceiling division: a 12 MiB file in 5 MiB chunks gives (12+5-1)/5 = 3. A size of 0 gives 0
    // chunks, and so does a chunk size of 0 or less.
    return chunkSize > 0 ? (fileSize + chunkSize - 1) / chunkSize : 0;
}

QCoro::Task<JobOrError> FileTransferJobFactory::createSendJob(QString peerDeviceId, QString filePath,
                                                              QString transferId, WakeLock &wakeLock)
{
    const QFileInfo info(filePath);
    // isFile rejects both a missing path and a directory.
    if (!info.isFile())
        co_return JobOrError{nullptr, QStringLiteral("文件不存在: %1").arg(filePath)};
    const qint64 size = info.size();
    const std::optional<qint64> chunkSize = _calculateOptimalChunkSize(size);
    if (!chunkSize)
        co_return JobOrError{nullptr, QStringLiteral("文件大小必须大于0")};
    const FileTransferJob::Geometry geometry{transferId, info.fileName(), size, *chunkSize, chunkCount(size, *chunkSize)};
    // Passing peerDeviceId is what makes this a send job for isSendJob; the hash is left empty.
    auto job = std::make_shared<FileTransferJob>(geometry, filePath, std::nullopt, peerDeviceId, std::nullopt, wakeLock);
    if (std::optional<QString> error = co_await job->init()) {
        co_await job->dispose();
        co_return JobOrError{nullptr, *error};
    }
    co_return JobOrError{job, {}};
}

QCoro::Task<JobOrError> FileTransferJobFactory::createReceiveJob(qint64 chunkSize, QString filePath,
                                                                 std::optional<QString> fileHash,
                                                                 QString fileName, qint64 fileSize,
                                                                 qint64 totalChunks, QString transferId,
                                                                 QString senderDeviceId, WakeLock &wakeLock)
{
    // The geometry is not checked here; startReceivingFile validates it before calling.
    const FileTransferJob::Geometry geometry{transferId, fileName, fileSize, chunkSize, totalChunks};
    auto job = std::make_shared<FileTransferJob>(geometry, filePath, std::move(fileHash), std::nullopt, senderDeviceId,
                                                 wakeLock);
    if (std::optional<QString> error = co_await job->init()) {
        co_await job->dispose();
        co_return JobOrError{nullptr, *error};
    }
    co_return JobOrError{job, {}};
}
