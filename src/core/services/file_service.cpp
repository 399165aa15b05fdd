/*
 * Routes file work: receive steps (start, chunk, complete) go to the FileTransferManager and emit
 * changed only on success, while sendFile and cancelPreparing go to the WebTransferManager for web
 * devices and to the FileTransferManager for others. instance returns an injected override when
 * one is set, otherwise a lazily built default service. Errors come back as text, and empty text
 * means success.
 */
#include "services/file_service.h"

#include "services/download_token_manager.h"
#include "services/file_service/web_transfer_manager.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileService, "FileService")

namespace {
// When non-null, instance() returns this instead of the built-in service; setInstance(nullptr)
// restores the default.
FileService *s_override = nullptr;
}

FileService::FileService(FileTransferManager &manager, WebTransferManager &web, IsWebDevice isWebDevice, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_web(web)
    , m_isWebDevice(std::move(isWebDevice))
{
    // The manager is initialized each time a FileService is built around it.
    m_manager.initialize();
}

FileService &FileService::instance()
{
    if (s_override)
        return *s_override;
    // The default service gets an empty web-device check, so every send and cancel goes to the
    // FileTransferManager unless another service is set.
    static WebTransferManager web(FileTransferManager::instance().context(), DownloadTokenManager::instance(), {});
    static FileService service(FileTransferManager::instance(), web, {});
    return service;
}

void FileService::setInstance(FileService *service)
{
    s_override = service;
}

QCoro::Task<QString> FileService::startReceivingFile(QString fileName, qint64 fileSize, qint64 chunkSize,
                                                     std::optional<QString> fileHash, qint64 totalChunks,
                                                     QString transferId, QString senderDeviceId)
{
    // Empty error text means success; any other text is logged and returned unchanged, and changed
    // is not emitted.
    QCoro::Task<QString> starting = m_manager.startReceivingFile(fileName, fileSize, chunkSize, std::move(fileHash),
                                                                 totalChunks, transferId, senderDeviceId);
    const QString error = co_await std::move(starting);
    if (!error.isEmpty()) {
        qCWarning(lcFileService).noquote() << "准备接收文件失败:" << error;
        co_return error;
    }
    Q_EMIT changed();
    co_return QString();
}

QCoro::Task<QString> FileService::receiveFileChunk(FileChunk chunk)
{
    QCoro::Task<QString> writing = m_manager.receiveFileChunk(std::move(chunk));
    const QString error = co_await std::move(writing);
    if (!error.isEmpty()) {
        qCWarning(lcFileService).noquote() << "接收文件块失败:" << error;
        co_return error;
    }
    Q_EMIT changed();
    co_return QString();
}

QCoro::Task<PathOrError> FileService::completeTransfer(QString transferId)
{
    QCoro::Task<PathOrError> completing = m_manager.completeTransfer(transferId);
    const PathOrError result = co_await std::move(completing);
    if (!result.error.isEmpty()) {
        qCWarning(lcFileService).noquote() << "完成文件传输失败:" << result.error;
        co_return result;
    }
    Q_EMIT changed();
    co_return result;
}

QCoro::Task<QString> FileService::sendFile(QString filePath, QString deviceId)
{
    // An unset check counts as not web, so the call takes the FileTransferManager path.
    const bool web = m_isWebDevice && m_isWebDevice(deviceId);
    QCoro::Task<QString> sending = web ? m_web.sendFile(filePath, deviceId) : m_manager.sendFile(filePath, deviceId);
    const QString error = co_await std::move(sending);
    if (!error.isEmpty())
        qCWarning(lcFileService).noquote() << "发送文件失败:" << error;
    co_return error;
}

void FileService::cancelPreparing(const QString &transferId, const QString &deviceId)
{
    if (m_isWebDevice && m_isWebDevice(deviceId))
        m_web.cancelPreparing(transferId);
    else
        m_manager.cancelPreparing(transferId);
}
