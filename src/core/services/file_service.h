#pragma once

#include "services/file_service/file_chunk.h"
#include "services/file_service/file_transfer_manager.h"

#include <QObject>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class WebTransferManager;

// The entry point for files: receiving steps forward to the transfer manager (listeners hear
// `changed` after each successful step); sending picks a download link for browsers and
// sealed chunks over the socket for every other device.
class FileService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileService)

public:
    using IsWebDevice = std::function<bool(const QString &deviceId)>;

    FileService(FileTransferManager &manager, WebTransferManager &web, IsWebDevice isWebDevice,
                QObject *parent = nullptr);

    static FileService &instance();
    static void setInstance(FileService *service);

    FileTransferManager &transferManager() { return m_manager; }
    WebTransferManager &webTransferManager() { return m_web; }

    QCoro::Task<QString> startReceivingFile(QString fileName, qint64 fileSize, qint64 chunkSize,
                                            std::optional<QString> fileHash, qint64 totalChunks,
                                            QString transferId, QString senderDeviceId);
    QCoro::Task<QString> receiveFileChunk(FileChunk chunk);
    QCoro::Task<PathOrError> completeTransfer(QString transferId);
    // The failure text, empty on success.
    QCoro::Task<QString> sendFile(QString filePath, QString deviceId);
    void cancelPreparing(const QString &transferId, const QString &deviceId);

Q_SIGNALS:
    void changed();

private:
    FileTransferManager &m_manager;
    WebTransferManager &m_web;
    IsWebDevice m_isWebDevice;
};
