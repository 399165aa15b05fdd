#pragma once

#include "pairing_test_server.h"
#include "services/message_store_service.h"
#include "services/web_server/file_transfer_inbox.h"
#include "services/web_server/message_handler_service.h"
#include "test_ws_client.h"

#include <QList>
#include <QPair>
#include <memory>
#include <vector>

// Records what the dispatcher hands to the file-transfer side.
class RecordingFileInbox final : public FileTransferInbox
{
public:
    QCoro::Task<> handleFileInfo(Json message) override { return record("file_info", std::move(message)); }
    QCoro::Task<> handleFileChunkMeta(Json message) override { return record("file_chunk_meta", std::move(message)); }
    QCoro::Task<> handleFileChunkBinaryData(QByteArray bytes) override
    {
        binaryFrames.append(bytes);
        co_return;
    }
    QCoro::Task<> handleEncryptedFileChunk(Json message) override
    {
        return record("encrypted_file_chunk", std::move(message));
    }
    QCoro::Task<> handleChunkReceived(Json message) override { return record("chunk_received", std::move(message)); }
    QCoro::Task<> handleTransferConfirmed(Json message) override
    {
        return record("transfer_confirmed", std::move(message));
    }
    QCoro::Task<> handleCancelTransfer(Json message) override { return record("cancel_transfer", std::move(message)); }

    QList<QPair<std::string, Json>> messages;
    QList<QByteArray> binaryFrames;

private:
    QCoro::Task<> record(std::string entry, Json message)
    {
        messages.append({std::move(entry), std::move(message)});
        co_return;
    }
};

// The pairing test server with the message dispatcher and a fresh message store wired in, and
// helpers that take test clients through pairing.
class MessagingTestServer : public PairingTestServer
{
public:
    using Json = nlohmann::ordered_json;

    MessagingTestServer();
    ~MessagingTestServer();

    QString serverId() const { return server->getDeviceId(); }

    // A client from `source` that made its handshake, introduced itself and entered the code:
    // admitted, validated and holding a session box. Null when any step failed.
    TestWsClient *pairedClient(const char *source, bool withHandshake = true, const QString &deviceId = QString());
    // A client that connected and introduced itself but was never admitted.
    TestWsClient *strangerClient(const char *source, const QString &deviceId = QString());

    // Sends a sealed heartbeat and waits for the sealed reply: the connection still works.
    static bool answersHeartbeat(TestWsClient &client);
    // The next sealed message from the desktop, opened.
    static std::optional<Json> nextSealed(TestWsClient &client, int timeoutMs = 5000);

    MessageStoreService store{[this] { return server->getDeviceId(); }};
    RecordingFileInbox inbox;
    std::unique_ptr<MessageHandlerService> handler;
    std::vector<std::unique_ptr<TestWsClient>> clients;
    QList<Json> published;
};
