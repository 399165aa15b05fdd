/*
 * sendFile runs as a coroutine. It records the transfer as preparing, copies the file into a
 * per-transfer send directory while reporting progress, then issues a token bound to the device's
 * address and sends a web_file_send message containing the link. cancelPreparing marks an id only
 * while its copy is running. The copier polls that mark, and sendFile checks it again after the
 * copy, so a cancel that arrives after the last poll still wins. If the context has no message
 * book, only the copy and the message to the device take place.
 */
#include "services/file_service/web_transfer_manager.h"

#include "services/download_token_manager.h"
#include "services/file_service/file_chunk.h"
#include "services/file_service/file_copier.h"
#include "services/file_service/transfer_message_book.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcWebTransferManager, "WebTransferManager")

WebTransferManager::WebTransferManager(FileTransferContext context, DownloadTokenManager &tokens,
                                       DeviceAddressLookup deviceAddress)
    : m_context(std::move(context))
    , m_tokens(tokens)
    , m_deviceAddress(std::move(deviceAddress))
{
}

QString WebTransferManager::downloadUrl(const QString &deviceId, const QString &transferId, const QString &fileName,
                                        const QString &token)
{
    QString name = fileName;
    // '%' is escaped first so the escapes added for '?' and '#' are not escaped a second time. For
    // example, "a?b%.txt" becomes "a%3Fb%25.txt". All other characters pass through unchanged.
    name.replace(QLatin1Char('%'), QStringLiteral("%25"));
    name.replace(QLatin1Char('?'), QStringLiteral("%3F"));
    name.replace(QLatin1Char('#'), QStringLiteral("%23"));
    return QStringLiteral("/files/%1/%2/%3?token=%4").arg(deviceId, transferId, name, token);
}

void WebTransferManager::cancelPreparing(const QString &transferId)
{
    // Ids that are not being prepared are ignored, so a late cancel cannot leave a stale mark that
    // a later transfer might see.
    if (!m_preparingTransfers.contains(transferId))
        return;
    m_cancelledPreparing.insert(transferId);
    qCInfo(lcWebTransferManager).noquote() << "取消文件准备:" << transferId;
}

QCoro::Task<QString> WebTransferManager::sendFile(QString filePath, QString deviceId)
{
    const QFileInfo source(filePath);
    if (!source.isFile()) {
        const QString error = QStringLiteral("文件不存在: %1").arg(filePath);
        qCWarning(lcWebTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }
    const QString transferId = FileChunk::generateTransferId();
    const QString fileName = source.fileName();
    const qint64 fileSize = source.size();
    // Used as the sender id whenever the context has no own-id provider.
    const QString ownId = m_context.ownDeviceId ? m_context.ownDeviceId() : QStringLiteral("unknown_server_device");
    // Marked before the message is added, so cancelPreparing accepts the id as soon as the
    // preparing message exists.
    m_preparingTransfers.insert(transferId);
    TransferMessageBook *book = m_context.messages;
    if (book)
        book->addPreparing(fileName, fileSize, filePath, deviceId, ownId, transferId);

    // If there is no provider, or it returns an empty directory, no copy is attempted and the
    // outcome stays failed.
    const QString sendDir = m_context.sendFileDir ? m_context.sendFileDir(transferId) : QString();
    const QString copyPath = sendDir + QLatin1Char('/') + fileName;
    FileCopier::Outcome outcome = FileCopier::Outcome::failed;
    if (!sendDir.isEmpty()) {
        // The cancel callback captures this, so the manager must outlive the copy. The progress
        // callback captures the book pointer, which may be null.
        QCoro::Task<FileCopier::Outcome> copying = FileCopier::copy(
            filePath, copyPath, fileSize, [this, transferId] { return m_cancelledPreparing.contains(transferId); },
            [book, transferId](double fraction) {
                if (book)
                    book->setPrepareProgress(transferId, fraction);
            });
        outcome = co_await std::move(copying);
    }
    // Removed before the outcome checks, so isPreparing turns false whatever the outcome.
    m_preparingTransfers.remove(transferId);
    if (outcome == FileCopier::Outcome::cancelled || m_cancelledPreparing.contains(transferId)) {
        m_cancelledPreparing.remove(transferId);
        if (book)
            book->setFileStatus(transferId, TransferMessageBook::FileStatus::cancelled);
        // Deletes the whole send directory, including any partial copy. A cancel returns empty
        // text because it is not a failure.
        QDir(sendDir).removeRecursively();
        qCInfo(lcWebTransferManager).noquote() << "文件准备已取消:" << transferId;
        co_return QString();
    }
    // Also treated as a failure when the copier reports success but no file exists at the copy
    // path.
    if (outcome != FileCopier::Outcome::copied || !QFileInfo::exists(copyPath)) {
        const QString error = QStringLiteral("文件拷贝失败: %1").arg(copyPath);
        qCWarning(lcWebTransferManager).noquote() << "发送文件失败:" << error;
        co_return error;
    }

    const QString clientIp = (m_deviceAddress ? m_deviceAddress(deviceId) : std::nullopt).value_or(QStringLiteral("127.0.0.1"));
    const QString token = m_tokens.generateToken(transferId, deviceId, fileSize, clientIp);
    const QString url = downloadUrl(deviceId, transferId, fileName, token);
    qCInfo(lcWebTransferManager).noquote()
        << QStringLiteral("安全文件传输链接已生成: /files/%1/%2/%3 (令牌: %4)").arg(deviceId, transferId, fileName, DownloadTokenManager::shortToken(token));
    if (book) {
        book->setPrepareComplete(transferId, copyPath);
        // The chat message is marked completed as soon as the link exists; the send result below
        // does not change it.
        book->setFileStatus(transferId, TransferMessageBook::FileStatus::completed);
    }
    const nlohmann::ordered_json message = {
        {"type", "web_file_send"},
        {"protocolVersion", "1.0"},
        {"transferId", transferId.toStdString()},
        {"timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()},
        {"senderId", ownId.toStdString()},
        {"receiverId", deviceId.toStdString()},
        {"fileName", fileName.toStdString()},
        {"fileSize", fileSize},
        {"url", url.toStdString()},
        {"securityLevel", "token_protected"},
        {"downloadToken", token.toStdString()},
    };
    // sendToDevice returns an error text or nullopt. A missing sender counts as the error "No
    // connection".
    if (const std::optional<QString> error =
            m_context.sendToDevice ? m_context.sendToDevice(deviceId, message) : std::optional<QString>(QStringLiteral("No connection"))) {
        qCWarning(lcWebTransferManager).noquote() << "发送文件失败:" << *error;
        co_return *error;
    }
    co_return QString();
}
