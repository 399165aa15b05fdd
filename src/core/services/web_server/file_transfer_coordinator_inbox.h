/*
 * Lets the dispatcher hold a plain FileTransferInbox while all of the work lands on a coordinator
 * that this object does not own.
 */
#pragma once

#include "services/web_server/file_transfer_inbox.h"

class FileTransferCoordinator;

// Hands the dispatcher's file-transfer traffic to the coordinator that speaks the protocol.
class FileTransferCoordinatorInbox final : public FileTransferInbox
{
public:
    // Keeps only a reference, so the coordinator must outlive this adapter.
    explicit FileTransferCoordinatorInbox(FileTransferCoordinator &coordinator) : m_coordinator(coordinator) {}

    QCoro::Task<> handleFileInfo(Json message) override;
    QCoro::Task<> handleFileChunkMeta(Json message) override;
    QCoro::Task<> handleFileChunkBinaryData(QByteArray bytes) override;
    QCoro::Task<> handleEncryptedFileChunk(Json message) override;
    QCoro::Task<> handleChunkReceived(Json message) override;
    QCoro::Task<> handleTransferConfirmed(Json message) override;
    QCoro::Task<> handleCancelTransfer(Json message) override;

private:
    FileTransferCoordinator &m_coordinator;
};
