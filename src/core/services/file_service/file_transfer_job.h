#pragma once

#include "services/file_service/async_mutex.h"
#include "services/file_service/file_chunk.h"

#include <QFile>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class WakeLock;
class WriteBehind;

// The state of one transfer in one direction. A receive job writes chunks, in any order,
// into a file pre-sized to the announced length; a send job holds its file open for the
// sending loop. Expected failures come back as the error text, never as exceptions.
class FileTransferJob final
{
public:
    enum class Status { preparing, transferring, failed, cancelled, completed };
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    struct Geometry
    {
        QString transferId;
        QString fileName;
        qint64 fileSize = 0;
        qint64 chunkSize = 0;
        qint64 totalChunks = 0;
    };

    FileTransferJob(const Geometry &geometry, const QString &filePath, std::optional<QString> fileHash,
                    std::optional<QString> peerDeviceId, std::optional<QString> senderDeviceId, WakeLock &wakeLock);
    ~FileTransferJob();
    FileTransferJob(const FileTransferJob &) = delete;
    FileTransferJob &operator=(const FileTransferJob &) = delete;

    // Opens the file (a receive job creates and pre-sizes it) and switches the wake lock on.
    QCoro::Task<std::optional<QString>> init();
    QCoro::Task<std::optional<QString>> _preallocateFile();
    QCoro::Task<std::optional<QString>> writeChunk(FileChunk chunk);
    QCoro::Task<> close();
    QCoro::Task<> dispose();

    void markChunkReceived(qint64 index);
    void markChunkFailed(qint64 index);
    bool isChunkReceived(qint64 index) const { return receivedChunks.contains(index); }
    QList<qint64> getMissingChunks() const;
    // Only chunks inside the file are ever marked, so counting them is enough.
    bool hasAllChunks() const { return receivedChunks.size() >= totalChunks; }
    double receiveProgress() const;
    double sendProgress() const;
    void updateSpeed();
    double remainingTime() const;
    void updateActivity();
    void setErrorMessage(const QString &message);
    void cancel();
    bool isSendJob() const { return peerDeviceId.has_value(); }
    Status status() const { return m_status; }
    // Once cancelled, a job stays cancelled.
    void setStatus(Status status);
    // Pending indices in insertion order; sends take the first.
    void addPending(qint64 index);
    std::optional<qint64> takeFirstPending();
    void removePending(qint64 index) { pendingChunks.removeOne(index); }

    void setClock(Clock clock);
    QString filePath() const { return m_filePath; }
    // The file as opened by init; nothing before that.
    QFile *_rafFile() const { return m_file.get(); }

    const QString transferId;
    const QString fileName;
    const qint64 fileSize;
    const qint64 chunkSize;
    const qint64 totalChunks;
    const std::optional<QString> fileHash;
    const std::optional<QString> peerDeviceId;
    const std::optional<QString> senderDeviceId;

    qint64 lastActivity = 0;
    qint64 speedSampleTime = 0;
    qint64 bytesAtLastSample = 0;
    QList<double> speedSamples;
    double instantSpeed = 0;
    double averageSpeed = 0;
    bool isClosed = false;
    bool isPreallocated = false;

    QSet<qint64> receivedChunks;
    QSet<qint64> inFlightChunks;
    QSet<qint64> failedChunks;
    QList<qint64> pendingChunks;
    QSet<qint64> confirmedChunks;

private:
    qint64 now() const { return m_clock(); }
    qint64 bytesDone() const;

    Status m_status = Status::preparing;
    QString m_filePath;
    WakeLock &m_wakeLock;
    Clock m_clock;
    std::unique_ptr<QFile> m_file;
    AsyncMutex m_writeLock;
    std::unique_ptr<WriteBehind> m_writeBehind;
    bool m_wakeLockHeld = false;
};
