#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

// What the message dispatcher hands to the file-transfer side: every message of the
// transfer family (already opened when it came sealed) and every binary chunk frame of an
// admitted connection. Each operation catches its own failures; the dispatcher awaits it.
class FileTransferInbox
{
public:
    using Json = nlohmann::ordered_json;

    virtual ~FileTransferInbox() = default;

    virtual QCoro::Task<> handleFileInfo(Json message) = 0;
    virtual QCoro::Task<> handleFileChunkMeta(Json message) = 0;
    virtual QCoro::Task<> handleFileChunkBinaryData(QByteArray bytes) = 0;
    virtual QCoro::Task<> handleEncryptedFileChunk(Json message) = 0;
    virtual QCoro::Task<> handleChunkReceived(Json message) = 0;
    virtual QCoro::Task<> handleTransferConfirmed(Json message) = 0;
    virtual QCoro::Task<> handleCancelTransfer(Json message) = 0;
};
