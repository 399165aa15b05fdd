#pragma once

#include "services/web_server/file_transfer_inbox.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class FileService;
class FileTransferManager;

// Speaks the file-transfer protocol with the devices. The dispatcher hands it every message
// of the family (already opened from its envelope) and every binary frame of an admitted
// device; the connection registry tells it when a device's connection ends. Each entry point
// catches its own failures and never closes the connection.
class FileTransferCoordinator final : public QObject, public FileTransferInbox
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileTransferCoordinator)

public:
    using Message = nlohmann::ordered_json;
    using SendToDevice = std::function<std::optional<QString>(const QString &deviceId, const Message &message)>;

    FileTransferCoordinator(std::function<QString()> ownDeviceId, SendToDevice sendToDevice, FileService &files,
                            QObject *parent = nullptr);

    // "file_info": a device announces a file.
    QCoro::Task<> handleFileInfo(Message message) override;
    // "file_chunk_meta": the checksum and sender of the binary frame that follows.
    QCoro::Task<> handleFileChunkMeta(Message message) override;
    // One binary WebSocket message of an admitted device: a chunk frame.
    QCoro::Task<> handleFileChunkBinaryData(QByteArray bytes) override;
    // "encrypted_file_chunk": one sealed chunk.
    QCoro::Task<> handleEncryptedFileChunk(Message message) override;
    // "cancel_transfer", whichever side sent it.
    QCoro::Task<> handleCancelTransfer(Message message) override;
    // Replies to files the desktop sends over the socket.
    QCoro::Task<> handleChunkReceived(Message message) override;
    QCoro::Task<> handleTransferConfirmed(Message message) override;
    // A device's connection ended.
    QCoro::Task<> cancelActiveTransfersForDevice(QString deviceId);

private:
    QString ownId() const;
    void send(const QString &deviceId, Message message);
    void sendChunkReceived(const QString &transferId, qint64 index, const QString &receiver,
                           const std::optional<QString> &failure);
    void sendTransferConfirmed(const QString &transferId, const QString &receiver, bool success,
                               const QString &filePathOrError, bool encrypted);
    QCoro::Task<> completeIfDone(QString transferId, QString receiver, bool encrypted);

    std::function<QString()> m_ownDeviceId;
    SendToDevice m_sendToDevice;
    FileService &m_files;
    FileTransferManager &m_manager;
    QSet<QString> m_completing;
};
