#pragma once

#include "services/file_service/file_transfer_context.h"

#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class DownloadTokenManager;

// Hands a file to a browser as a link: copies it into the transfer's send directory, issues
// a download token bound to the browser's address and sends "web_file_send". The download
// endpoint serves the copy from then on.
class WebTransferManager final
{
public:
    // The connection address of a device on record, if any.
    using DeviceAddressLookup = std::function<std::optional<QString>(const QString &deviceId)>;

    WebTransferManager(FileTransferContext context, DownloadTokenManager &tokens, DeviceAddressLookup deviceAddress);
    WebTransferManager(const WebTransferManager &) = delete;
    WebTransferManager &operator=(const WebTransferManager &) = delete;

    // The failure text, empty on success (a cancelled preparation is no failure).
    QCoro::Task<QString> sendFile(QString filePath, QString deviceId);
    void cancelPreparing(const QString &transferId);
    bool isPreparing(const QString &transferId) const { return m_preparingTransfers.contains(transferId); }

    // The link path; the characters that would end or corrupt the path are escaped.
    static QString downloadUrl(const QString &deviceId, const QString &transferId, const QString &fileName,
                               const QString &token);

private:
    FileTransferContext m_context;
    DownloadTokenManager &m_tokens;
    DeviceAddressLookup m_deviceAddress;
    QSet<QString> m_preparingTransfers;
    QSet<QString> m_cancelledPreparing;
};
