/*
 * Declares a QObject manager that keeps every transfer job in a hash keyed by transfer id, with
 * side tables for per-transfer metadata, per-chunk records, chunk send times, receive timers and
 * preparation flags that share the same key. Receiving runs through startReceivingFile, then
 * receiveFileChunk for each chunk, and ends in completeTransfer or cancelTransfer. Sending runs
 * through sendFile, which drives the private announcement, chunk and sending-loop coroutines. The
 * peer's replies come back through handleChunkConfirmation, handleTransferConfirmed and
 * handleIncomingMessage. The changed and progressChanged signals report the resulting job updates
 * to listeners.
 */
#pragma once

#include "services/file_service/file_chunk.h"
#include "services/file_service/file_transfer_config.h"
#include "services/file_service/file_transfer_context.h"
#include "services/file_service/file_transfer_job.h"
#include "services/file_service/transfer_strategies.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

// Result of completeTransfer: the final path when error is empty, otherwise the failure text.
struct PathOrError
{
    QString path;
    QString error; // empty on success
};

// Owns the transfer jobs and their files. Receiving: the temporary directory, the pre-sized
// ".partial" files and their metadata files, the inactivity check and the final move into
// the documents. Sending: the copy into the send directory, the announcement, the window of
// unconfirmed sealed chunks with re-sends and back-off.
class FileTransferManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileTransferManager)

public:
    // One mebibyte, in bytes.
    static constexpr qint64 defaultDeviceChunkSize = 1048576;
    static constexpr int receiveCheckIntervalMs = 10000;
    // Period of the timer that sendFile runs during its sending loop to find unconfirmed chunks.
    static constexpr int confirmationCheckIntervalMs = 5000;
    // One hour, in milliseconds.
    static constexpr int cleanupIntervalMs = 3600 * 1000;
    // How long _sendFileInfo waits for a matching file_info_ack before sendFile gives up.
    static constexpr int fileInfoAckTimeoutMs = 10000;

    // The config is kept by reference, so it must outlive the manager.
    FileTransferManager(FileTransferContext context, FileTransferConfig &config, QObject *parent = nullptr);
    ~FileTransferManager() override;

    static FileTransferManager &instance();
    static void setInstance(FileTransferManager *manager);

    void initialize();
    QString tempDirectory() const;
    QString saveDirectory() const;

    // Receiving. Every "Task<QString>" yields the failure text, empty on success.
    QCoro::Task<QString> startReceivingFile(QString fileName, qint64 fileSize, qint64 chunkSize,
                                            std::optional<QString> fileHash, qint64 totalChunks,
                                            QString transferId, QString senderDeviceId);
    QCoro::Task<QString> receiveFileChunk(FileChunk chunk);
    QCoro::Task<PathOrError> completeTransfer(QString transferId);
    QCoro::Task<> cancelTransfer(QString transferId);
    QCoro::Task<int> cancelActiveTransfersForDevice(QString deviceId);
    void saveChunkMeta(const QString &transferId, qint64 chunkIndex, nlohmann::ordered_json record);
    // Callers in the sending code treat an empty result as an empty object, so a chunk without a
    // record reads as retryCount 0.
    std::optional<nlohmann::ordered_json> getChunkMetadata(const QString &transferId, qint64 chunkIndex) const;
    QString getReceiveFilePath(const QString &transferId, const QString &fileName) const;
    void updateMessageProgress(const QString &transferId, double progress);
    void cleanupTempFiles();

    // Sending.
    QCoro::Task<QString> sendFile(QString filePath, QString deviceId);
    // Only flags transfers still in the copy phase; ids not in m_preparingTransfers are ignored.
    void cancelPreparing(const QString &transferId);
    // ok false requeues the chunk unless the job is cancelled or the chunk is already confirmed.
    void handleChunkConfirmation(const QString &transferId, qint64 chunkIndex, bool ok);
    QCoro::Task<> handleTransferConfirmed(QString transferId, bool success, QString errorMessage);
    // Every decoded application message from any device; "file_info_ack" ends a wait.
    void handleIncomingMessage(const nlohmann::ordered_json &message);
    // True only for a completed copy; cancellation and every other copier outcome give false.
    QCoro::Task<bool> _copyFileWithProgress(QString source, QString destination, QString transferId, qint64 totalSize);

    // How often a receive looks for inactivity (10 s unless a test shortens it).
    void setReceiveCheckInterval(int ms) { m_receiveCheckIntervalMs = ms; }
    // In the sending code, background mode lengthens every pause and doubles the retry back-off
    // base.
    void setBackgroundMode(bool background);
    bool isBackgroundMode() const { return m_isBackgroundMode; }
    const FileTransferConfig &config() const { return m_config; }
    // QHash keys, so the order is unspecified.
    QStringList getActiveTransfers() const { return m_activeJobs.keys(); }
    // A null pointer when the id has no job.
    std::shared_ptr<FileTransferJob> getJobByKey(const QString &transferId) const { return m_activeJobs.value(transferId); }
    double getTransferProgress(const QString &transferId) const;
    TransferMessageBook *messages() const { return m_context.messages; }
    const FileTransferContext &context() const { return m_context; }

    static QString _formatFileSize(qint64 size);

Q_SIGNALS:
    // The progress stream: one transfer's progress, 0 to 1.
    void progressChanged(const QString &transferId, double progress);
    // Listeners are told after each change of the jobs.
    void changed();
    // Emitted by handleIncomingMessage; _sendFileInfo waits on it for its own transfer id.
    void fileInfoAckReceived(const QString &transferId);

private:
    QString ensureTempDirectory();
    QString metadataPath(const QString &transferId) const;
    void writeMetadataFile(const QString &transferId);
    void _startTransferTimeout(const QString &transferId);
    QCoro::Task<> checkReceiveTimeout(QString transferId);
    QCoro::Task<> cleanupTransfer(QString transferId);
    void sendMessage(const QString &deviceId, const nlohmann::ordered_json &message, const char *what);

    QCoro::Task<QString> _sendFileInfo(std::shared_ptr<FileTransferJob> job, QString deviceId);
    QCoro::Task<QString> _sendChunk(QFile *handle, std::shared_ptr<FileTransferJob> job, qint64 index,
                                    QString deviceId);
    void _checkChunkConfirmations(FileTransferJob &job);
    QCoro::Task<> runSendingLoop(QFile *handle, std::shared_ptr<FileTransferJob> job, QString deviceId);

    FileTransferContext m_context;
    FileTransferConfig &m_config;
    BinaryTransferStrategy m_strategy;
    // sendFile compares the entry after its loop, and sends transfer_complete only if the entry is
    // still the same job.
    QHash<QString, std::shared_ptr<FileTransferJob>> m_activeJobs;
    // For sends, holds the copy's path, sizes and a sentChunks list that _sendChunk appends to
    // without duplicates.
    QHash<QString, nlohmann::ordered_json> m_transferMetadata;
    QHash<QString, QString> m_metadataFiles;
    QHash<QString, QHash<qint64, nlohmann::ordered_json>> m_chunkMeta;
    // Wall-clock milliseconds of each chunk's last successful send, which _checkChunkConfirmations
    // compares against chunkAckTimeoutMs.
    QHash<QString, QHash<qint64, qint64>> m_chunkSentAt;
    QHash<QString, QTimer *> m_receiveTimers;
    // Ids whose file is still being copied into the send directory.
    QSet<QString> m_preparingTransfers;
    // Cancel flags polled by the copier; sendFile consumes the flag once the copy returns.
    QSet<QString> m_cancelledPreparing;
    QTimer m_cleanupTimer;
    QString m_tempDirectory;
    bool m_isBackgroundMode = false;
    bool m_initialized = false;
    int m_receiveCheckIntervalMs = receiveCheckIntervalMs;
};
