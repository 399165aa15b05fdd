#pragma once

#include "services/file_service/file_transfer_job.h"

#include <memory>
#include <qcoro/qcorotask.h>

class WakeLock;

struct JobOrError
{
    std::shared_ptr<FileTransferJob> job;
    QString error;
};

// Builds initialised jobs: a send job with the desktop's chunk size, or a receive job with
// the geometry a device announced.
class FileTransferJobFactory final
{
public:
    static constexpr qint64 sendChunkSize = 5 * 1024 * 1024;

    // The chunk size the desktop sends with; nothing for a size of 0 or less.
    static std::optional<qint64> _calculateOptimalChunkSize(qint64 fileSize);
    static qint64 chunkCount(qint64 fileSize, qint64 chunkSize);

    static QCoro::Task<JobOrError> createSendJob(QString peerDeviceId, QString filePath,
                                                 QString transferId, WakeLock &wakeLock);
    static QCoro::Task<JobOrError> createReceiveJob(qint64 chunkSize, QString filePath,
                                                    std::optional<QString> fileHash, QString fileName,
                                                    qint64 fileSize, qint64 totalChunks, QString transferId,
                                                    QString senderDeviceId, WakeLock &wakeLock);
};
