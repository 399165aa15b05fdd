/*
 * Forwards each of the dispatcher's seven file-transfer operations to the coordinator, passing the
 * message or frame by move. It adds no checks, state or error handling of its own. The
 * coordinator's per-device cancel is not one of these operations, so it cannot be reached through
 * this adapter.
 */
#include "services/web_server/file_transfer_coordinator_inbox.h"

#include "services/web_server/file_transfer_coordinator.h"

// Each call returns the coordinator's own task, so the caller awaits its whole work.

QCoro::Task<> FileTransferCoordinatorInbox::handleFileInfo(Json message)
{
    return m_coordinator.handleFileInfo(std::move(message));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleFileChunkMeta(Json message)
{
    return m_coordinator.handleFileChunkMeta(std::move(message));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleFileChunkBinaryData(QByteArray bytes)
{
    return m_coordinator.handleFileChunkBinaryData(std::move(bytes));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleEncryptedFileChunk(Json message)
{
    return m_coordinator.handleEncryptedFileChunk(std::move(message));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleChunkReceived(Json message)
{
    return m_coordinator.handleChunkReceived(std::move(message));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleTransferConfirmed(Json message)
{
    return m_coordinator.handleTransferConfirmed(std::move(message));
}

QCoro::Task<> FileTransferCoordinatorInbox::handleCancelTransfer(Json message)
{
    return m_coordinator.handleCancelTransfer(std::move(message));
}
