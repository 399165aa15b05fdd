/*
 * Drives a MessagingTestServer through real WebSocket clients to pin down how incoming frames are
 * admitted, opened, checked and routed, and how the desktop sends back. Each test pairs one or
 * more TestWsClient instances, sends sealed or clear JSON, then looks at the server's message
 * store, its inbox of frames handed to the transfer side, its list of published messages, and what
 * each client received. A connection's frames are handled in order, so a test often sends a
 * heartbeat last and waits for its answer. That answer shows every earlier frame was processed
 * before the test checks that nothing was stored.
 */
#include "messaging_test_server.h"
#include "services/crypto_service.h"
#include "services/web_server/connection_verification_service.h"
#include "services/web_server/receive_backlog.h"
#include "services/web_server/websocket_connection_manager.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace {

using Json = nlohmann::ordered_json;

// Converts to a UTF-8 std::string so Qt values can be placed in nlohmann JSON or compared with its
// strings.
std::string text(const QString &value)
{
    return value.toStdString();
}

// Builds a plain text payload as a browser would send it, naming the client's own device as
// sender. The timestamp is a fixed UTC instant so the stored time can be compared exactly.
Json textMessage(const TestWsClient &client, const std::string &id, const std::string &content = "hello")
{
    return Json{{"type", "text"}, {"id", id}, {"senderId", text(client.deviceId())}, {"content", content},
                {"timestamp", "2024-06-10T12:34:56.789Z"}};
}

class MessageHandlerTest : public ::testing::Test
{
protected:
    // A fresh server per test, so the store, inbox and published lists start empty.
    MessagingTestServer server;

    // Ids of every stored message in store order, for comparing what got through.
    QStringList storedIds() const
    {
        QStringList ids;
        for (const MessageModel &message : server.store.getMessages())
            ids << message.id;
        return ids;
    }
};

TEST_F(MessageHandlerTest, SealedTextsTravelBothWays)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);

    // A non-ASCII letter and a character outside the Basic Multilingual Plane check that content
    // survives sealing and storage unchanged.
    client->sendJson(client->seal(textMessage(*client, "m1", "héllo 🌐")));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.store.getMessages().size() == 1; }));
    const MessageModel stored = server.store.getMessages().at(0);
    EXPECT_EQ(stored.id, QStringLiteral("m1"));
    EXPECT_EQ(stored.senderId, client->deviceId());
    EXPECT_EQ(stored.receiverId, server.serverId());
    EXPECT_EQ(stored.content, QStringLiteral("héllo 🌐"));
    // A received text is stored with status sending and addressed to the server's own id.
    EXPECT_EQ(stored.status, MessageStatus::sending);
    // The trailing Z in the payload's timestamp yields a UTC time, with its milliseconds kept.
    EXPECT_EQ(stored.timestamp, QDateTime(QDate(2024, 6, 10), QTime(12, 34, 56, 789), Qt::UTC));
    EXPECT_EQ(server.store.getMessagesForDevice(client->deviceId()).size(), 1);
    // Incoming texts are also published to listeners; the last one published is this message.
    ASSERT_FALSE(server.published.isEmpty());
    EXPECT_EQ(server.published.last()["id"], "m1");

    const MessageModel reply = MessageModel::createTextMessage(QStringLiteral("back"), client->deviceId(),
                                                               server.serverId());
    // sendToDevice returns an error text only on failure; an empty optional means the reply was
    // handed to the connection.
    EXPECT_FALSE(server.handler->sendToDevice(client->deviceId(), reply.toJson()));
    const auto envelope = client->waitForType(QStringLiteral("encrypted_message"));
    ASSERT_TRUE(envelope);
    std::vector<std::string> keys;
    for (auto it = envelope->begin(); it != envelope->end(); ++it)
        keys.push_back(it.key());
    // ordered_json keeps insertion order, so this pins the exact field order of the outgoing
    // envelope.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "senderId", "ciphertext", "iv", "signature", "timestamp"}));
    EXPECT_EQ((*envelope)["senderId"], text(server.serverId()));
    EXPECT_TRUE(QString::fromStdString((*envelope)["timestamp"]).endsWith(QLatin1Char('Z')));
    // std::as_const selects the const overload of open; opening the envelope must give back
    // exactly the JSON that was sent.
    EXPECT_EQ(std::as_const(*client).open(*envelope), reply.toJson());
}

// While the received work in progress is over its mark, no connection is read; what a device
// sent meanwhile is handled once the work is done.
TEST_F(MessageHandlerTest, NothingIsReadWhileTheReceiveBacklogIsFull)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    // Holding a ticket one byte past the high mark marks the backlog full, which should stop every
    // connection from reading.
    std::optional<ReceiveBacklog::Ticket> busy = ReceiveBacklog::instance().enter(ReceiveBacklog::highMarkBytes + 1);
    client->sendJson(client->seal(textMessage(*client, "waiting")));
    // 300 ms with nothing stored shows the frame is left unread rather than dropped, as the next
    // step proves.
    EXPECT_FALSE(TestWsClient::waitUntil([&] { return !server.store.getMessages().isEmpty(); }, 300));

    // Releasing the ticket takes the backlog under its low mark, so reading resumes and the
    // waiting frame is handled.
    busy.reset();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.store.getMessages().size() == 1; }));
    EXPECT_EQ(storedIds(), QStringList{QStringLiteral("waiting")});
}

// Frames that are not one JSON object, or objects with nonsense where fields belong: each is
// dropped, nothing is stored, and the connection keeps working.
TEST_F(MessageHandlerTest, HostileTextFramesAreDroppedAndTheConnectionStays)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    const Json id = text(client->deviceId());
    // 100000 nested arrays check that deep nesting is treated like any other malformed frame
    // instead of ending the connection.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const QList<QByteArray> clearFrames = {
        "", "not json", "{\"type\":", "[1,2,3]", "42", "\"text\"", "null", QByteArray::fromStdString(deep),
        "{\"type\":\"encrypted_message\"}", "{\"type\":\"encrypted_message\",\"senderId\":5,\"ciphertext\":[]}",
        "{\"type\":\"handshake\",\"senderId\":{},\"publicKey\":7}",
        "{\"type\":\"verification_code\",\"code\":123456,\"verificationId\":null}",
        "{\"type\":\"trust_response\",\"challenge\":1}",
    };
    for (const QByteArray &frame : clearFrames)
        client->sendText(frame);
    // Sent in clear on a paired connection, with an array for the id and a string for the port.
    client->sendJson(Json{{"type", "device_info"}, {"id", Json::array()}, {"senderId", id}, {"port", "x"}});
    // Each sealed payload has a missing field or one of the wrong type, a malformed timestamp, an
    // unknown or non-string type, or no type at all; none may be stored or handed on.
    const QList<Json> sealedPayloads = {
        Json{{"type", "text"}, {"id", 5}, {"senderId", id}, {"content", "x"}},
        Json{{"type", "text"}, {"id", "a"}, {"senderId", id}, {"content", 5}},
        Json{{"type", "text"}, {"id", "b"}, {"senderId", id}},
        Json{{"type", "text"}, {"id", "c"}, {"senderId", id}, {"content", "x"}, {"timestamp", "yesterday"}},
        Json{{"type", "text"}, {"id", "d"}, {"senderId", id}, {"content", "x"}, {"timestamp", 17}},
        Json{{"type", "text"}, {"id", "e"}, {"senderId", id}, {"content", "x"}, {"deviceId", Json::array()}},
        Json{{"type", "text"}, {"id", "f"}, {"senderId", 12}, {"content", "x"}},
        Json{{"type", "heartbeat"}, {"senderId", 3}},
        Json{{"type", "heartbeat"}},
        Json{{"type", "web_file_received"}, {"transferId", 1}, {"fileName", "a"}, {"senderId", id}},
        Json{{"type", 17}},
        Json{{"type", "no_such_type"}},
        Json{{"no", "type"}},
    };
    for (const Json &payload : sealedPayloads)
        client->sendJson(client->seal(payload));
    // A payload that is sealed but is not an object, and one that is not JSON at all.
    Json notAnObject = client->seal(Json::array({1, 2}));
    client->sendJson(notAnObject);

    // The heartbeat answer arrives only after all earlier frames were handled, so the checks below
    // see their final effect.
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));
    EXPECT_TRUE(client->isOpen());
    EXPECT_TRUE(server.store.getMessages().isEmpty());
    // The inbox of frames for the transfer side stays empty too.
    EXPECT_TRUE(server.inbox.messages.isEmpty());
}

TEST_F(MessageHandlerTest, TextsAreStoredOnceWithTheirSenderAndTime)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    // Two texts with the same id: only the first is kept, as the hello content checked below
    // shows.
    client->sendJson(client->seal(textMessage(*client, "dup")));
    client->sendJson(client->seal(textMessage(*client, "dup", "again")));
    // No sender named at all: the placeholder sender; no timestamp: now.
    client->sendJson(client->seal(Json{{"type", "text"}, {"id", "anon"}, {"senderId", nullptr}, {"content", "x"}}));
    // A payload encoded twice is opened twice.
    client->sendJson(client->seal(Json(textMessage(*client, "twice").dump())));
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));

    const QList<MessageModel> all = server.store.getMessagesForDevice(client->deviceId());
    // Two messages for this device, the first dup and twice; the anonymous one is filed under the
    // placeholder id instead.
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].content, QStringLiteral("hello"));
    EXPECT_EQ(all[1].id, QStringLiteral("twice"));
    const QList<MessageModel> anonymous = server.store.getMessagesForDevice(QStringLiteral("web_device_browser"));
    ASSERT_EQ(anonymous.size(), 1);
    // Without a timestamp the message gets the current local time, here within five seconds of
    // now.
    EXPECT_LE(qAbs(anonymous[0].timestamp.secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_EQ(anonymous[0].timestamp.timeSpec(), Qt::LocalTime);
}

TEST_F(MessageHandlerTest, PlaintextFromADeviceWithASessionBoxIsRefusedWithAnError)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    // Unsealed text sent after the handshake set up a session key.
    client->sendJson(textMessage(*client, "clear"));
    const auto error = client->waitForType(QStringLiteral("error"));
    ASSERT_TRUE(error);
    std::vector<std::string> keys;
    for (auto it = error->begin(); it != error->end(); ++it)
        keys.push_back(it.key());
    // Exact field order of the error frame, which ordered_json preserves.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "code", "message", "timestamp"}));
    EXPECT_EQ((*error)["code"], "ENCRYPTION_REQUIRED");
    EXPECT_EQ((*error)["message"], "All messages must be encrypted after handshake completion");

    // Naming a device without keys does not open a plaintext path either.
    Json disguised = textMessage(*client, "disguised");
    // Claiming a sender id that has no keys still draws the same error on this connection.
    disguised["senderId"] = "web_nobody";
    client->sendJson(disguised);
    EXPECT_TRUE(client->waitForType(QStringLiteral("error")));

    // Exempt in clear: a message without a type, and a chunk that is sealed itself.
    client->sendJson(Json{{"hello", "there"}});
    client->sendJson(Json{{"type", "encrypted_file_chunk"}, {"senderId", text(client->deviceId())},
                          {"ciphertext", "AAAA"}, {"iv", "BBBB"}});
    // A chunk without ciphertext is not exempt and draws an error. The heartbeat and the 50 ms of
    // silence after it show this is the only error among these three frames.
    client->sendJson(Json{{"type", "encrypted_file_chunk"}, {"senderId", text(client->deviceId())}, {"iv", "BBBB"}});
    EXPECT_TRUE(client->waitForType(QStringLiteral("error")));
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));
    EXPECT_FALSE(client->receivesType(QStringLiteral("error"), 50));
    EXPECT_TRUE(server.store.getMessages().isEmpty());
    // Only the chunk carrying ciphertext reaches the transfer side.
    ASSERT_EQ(server.inbox.messages.size(), 1);
    EXPECT_EQ(server.inbox.messages[0].first, "encrypted_file_chunk");
    EXPECT_TRUE(client->isOpen());
}

TEST_F(MessageHandlerTest, AValidatedDeviceWithoutSessionBoxMaySendInClear)
{
    // withHandshake false leaves the device validated by pairing but without a session key.
    TestWsClient *client = server.pairedClient("127.0.0.2", /*withHandshake=*/false);
    ASSERT_TRUE(client);
    client->sendJson(textMessage(*client, "plain"));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.store.getMessages().size() == 1; }));
    EXPECT_EQ(server.store.getMessages()[0].senderId, client->deviceId());
    // The desktop never answers such a device in clear.
    const auto error = server.handler->sendToDevice(client->deviceId(), Json{{"type", "text"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QStringLiteral("End-to-end encryption required: No session key available for device %1. "
                                     "Please reconnect to establish secure communication.")
                          .arg(client->deviceId()));
    // The refused message must not reach the client at all.
    EXPECT_FALSE(client->receivesType(QStringLiteral("text"), 100));
}

// One parameter set: name gives the test suffix, binary picks a binary frame over a JSON text, and
// namesPairedDevice makes the stranger claim the paired device's id.
struct StrangerCase
{
    const char *name;
    bool binary;
    bool namesPairedDevice;
};

class MessageHandlerStranger : public MessageHandlerTest, public ::testing::WithParamInterface<StrangerCase>
{};

// A connection that has not passed pairing is closed for anything but pairing traffic, even
// when it names a device that passed pairing on another connection.
TEST_P(MessageHandlerStranger, IsDisconnected)
{
    const StrangerCase &c = GetParam();
    TestWsClient *paired = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(paired);
    TestWsClient *stranger = server.strangerClient("127.0.0.3", c.namesPairedDevice ? paired->deviceId() : QString());
    ASSERT_TRUE(stranger);
    // Garbage that is not an object changes nothing; the stranger is still connected.
    stranger->sendText("not json");
    stranger->sendText("[]");
    if (c.binary)
        stranger->sendBinary(QByteArray(4096, '\x7f'));
    else
        stranger->sendJson(textMessage(*stranger, "intruder"));

    // A text or binary frame, unlike the earlier garbage, draws a disconnect notice with this
    // reason.
    const auto disconnect = stranger->waitForType(QStringLiteral("disconnect"));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ((*disconnect)["reason"], "server_disconnect");
    // The close follows the notice after closeDelayMs; advancing the server's timers by that
    // amount triggers it without a real wait.
    server.timers.advance(WebSocketConnectionManager::closeDelayMs);
    ASSERT_TRUE(stranger->waitForClosed());
    // 1000 is the WebSocket normal closure code.
    EXPECT_EQ(stranger->closeCode(), 1000);
    EXPECT_TRUE(server.store.getMessages().isEmpty());
    EXPECT_TRUE(server.inbox.binaryFrames.isEmpty());
    // The paired connection whose id was claimed keeps working.
    EXPECT_TRUE(MessagingTestServer::answersHeartbeat(*paired));
}

// The lambda names each instance after its case, giving four tests that cover each frame kind with
// and without a claimed id.
INSTANTIATE_TEST_SUITE_P(Frames, MessageHandlerStranger,
                         ::testing::Values(StrangerCase{"text", false, false}, StrangerCase{"binary", true, false},
                                           StrangerCase{"textAsPairedDevice", false, true},
                                           StrangerCase{"binaryAsPairedDevice", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageHandlerTest, DevicesMessagesReachOnlyItsAdmittedConnections)
{
    TestWsClient *paired = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(paired);
    TestWsClient *stranger = server.strangerClient("127.0.0.3", paired->deviceId());
    ASSERT_TRUE(stranger);
    // However the stranger's "device_info" was taken, its socket is listed under the device.
    WebSocketConnectionManager &registry = server.server->connectionManager();
    // Forces both sockets under the paired device, so delivery must depend on each connection's
    // own admission and not on this listing.
    for (WebSocketChannel *socket : registry.allConnections())
        registry.registerDeviceConnection(paired->deviceId(), socket);
    ASSERT_EQ(registry.getDeviceConnections(paired->deviceId())->size(), 2);

    EXPECT_FALSE(server.handler->sendToDevice(paired->deviceId(), Json{{"type", "text"}, {"content", "for you"}}));
    const auto opened = MessagingTestServer::nextSealed(*paired);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["content"], "for you");
    // The stranger's socket is listed but was never admitted, so it gets nothing.
    EXPECT_FALSE(stranger->receivesType(QStringLiteral("encrypted_message"), 200));

    // A sealed envelope on the stranger's connection is dropped without an answer.
    stranger->adoptIdentity(*paired);
    ASSERT_TRUE(stranger->acceptDesktopKeys(Json{{"publicKey", text(*server.crypto.getPublicKeyPem())}}));
    stranger->sendJson(stranger->seal(textMessage(*stranger, "sneaky")));
    EXPECT_FALSE(stranger->receivesType(QStringLiteral("encrypted_message"), 200));
    // A zero timeout is enough because the 200 ms wait above already covered any reply.
    EXPECT_FALSE(stranger->receivesType(QStringLiteral("handshake"), 0));
    EXPECT_TRUE(server.store.getMessages().isEmpty());
}

TEST_F(MessageHandlerTest, SendingRulesForDevicesAndValues)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    // Unknown device: nothing sent, no error.
    EXPECT_FALSE(server.handler->sendToDevice(QStringLiteral("web_unknown"), Json{{"type", "text"}}));
    // An envelope is never sealed again.
    EXPECT_FALSE(server.handler->sendToDevice(client->deviceId(), Json{{"type", "encrypted_message"}}));
    // Nothing arrives within 100 ms, so the envelope was neither sealed again nor passed on raw.
    EXPECT_FALSE(client->receivesType(QStringLiteral("encrypted_message"), 100));
    // Values that are not objects travel as {"data": ...}.
    EXPECT_FALSE(server.handler->sendToDevice(client->deviceId(), Json("just text")));
    EXPECT_EQ(MessagingTestServer::nextSealed(*client), (Json{{"data", "just text"}}));
    // A number is wrapped too, with its value turned into the string 42.
    EXPECT_FALSE(server.handler->sendToDevice(client->deviceId(), Json(42)));
    EXPECT_EQ(MessagingTestServer::nextSealed(*client), (Json{{"data", "42"}}));
}

TEST_F(MessageHandlerTest, BroadcastReachesEveryDeviceThatCanBeReached)
{
    TestWsClient *sealed = server.pairedClient("127.0.0.2");
    TestWsClient *clear = server.pairedClient("127.0.0.3", /*withHandshake=*/false);
    TestWsClient *stranger = server.strangerClient("127.0.0.4");
    ASSERT_TRUE(sealed && clear && stranger);
    // Only the connection with a session key can receive. The clear device is skipped because
    // nothing goes out unencrypted, and the stranger was never admitted.
    server.handler->broadcast(Json{{"type", "background_mode_status"}, {"isBackground", true}});
    const auto opened = MessagingTestServer::nextSealed(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["type"], "background_mode_status");
    EXPECT_FALSE(clear->receivesType(QStringLiteral("background_mode_status"), 100));
    EXPECT_FALSE(clear->receivesType(QStringLiteral("encrypted_message"), 0));
    EXPECT_FALSE(stranger->receivesType(QStringLiteral("encrypted_message"), 0));
    EXPECT_FALSE(stranger->receivesType(QStringLiteral("background_mode_status"), 0));
}

TEST_F(MessageHandlerTest, HeartbeatsAreAnsweredSealedToTheirOwnSenderOnly)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    TestWsClient *other = server.pairedClient("127.0.0.3");
    ASSERT_TRUE(client && other);
    // Three heartbeats: one with an empty sender, one naming another device, and one naming the
    // client itself.
    client->sendJson(client->seal(Json{{"type", "heartbeat"}, {"senderId", ""}}));
    // Naming another device must not make the desktop write to it.
    client->sendJson(client->seal(Json{{"type", "heartbeat"}, {"senderId", text(other->deviceId())}}));
    client->sendJson(client->seal(Json{{"type", "heartbeat"}, {"senderId", text(client->deviceId())}}));
    const auto reply = MessagingTestServer::nextSealed(*client);
    ASSERT_TRUE(reply);
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it)
        keys.push_back(it.key());
    // Field order of the heartbeat answer inside the envelope.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocolVersion", "senderId", "receiverId", "timestamp"}));
    EXPECT_EQ((*reply)["receiverId"], text(client->deviceId()));
    EXPECT_EQ((*reply)["senderId"], text(server.serverId()));
    // No second envelope follows, so the three heartbeats produce exactly one reply, and the other
    // device gets none.
    EXPECT_FALSE(client->receivesType(QStringLiteral("encrypted_message"), 100));
    EXPECT_FALSE(other->receivesType(QStringLiteral("encrypted_message"), 0));
}

TEST_F(MessageHandlerTest, AConnectionSpeaksOnlyForItsOwnDevice)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    TestWsClient *victim = server.pairedClient("127.0.0.3");
    ASSERT_TRUE(client && victim);
    // Each forged frame names the victim, as sender, as device or on a file message. The sealing
    // connection belongs to client, so all of them are dropped.
    Json forged = textMessage(*client, "forged");
    forged["senderId"] = text(victim->deviceId());
    client->sendJson(client->seal(forged));
    Json forgedDevice = textMessage(*client, "forged2");
    forgedDevice["deviceId"] = text(victim->deviceId());
    client->sendJson(client->seal(forgedDevice));
    client->sendJson(client->seal(Json{{"type", "file_info"}, {"senderId", text(victim->deviceId())}}));
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));
    EXPECT_TRUE(server.store.getMessagesForDevice(victim->deviceId()).isEmpty());
    EXPECT_TRUE(server.inbox.messages.isEmpty());
}

TEST_F(MessageHandlerTest, FileMessagesReachTheTransferSideAndTheStream)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    const Json id = text(client->deviceId());
    const std::vector<std::string> types = {"file_info",          "file_chunk_meta",    "encrypted_file_chunk",
                                            "chunk_received",     "transfer_confirmed", "cancel_transfer",
                                            "file_info_ack",      "transfer_complete"};
    for (const std::string &type : types)
        client->sendJson(client->seal(Json{{"type", type}, {"senderId", id}, {"transferId", "t"}}));
    // A binary frame from an admitted connection goes to the transfer side unchanged.
    client->sendBinary(QByteArray("\x01\x02\x03", 3));
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));

    QStringList handed;
    for (const auto &entry : server.inbox.messages)
        handed << QString::fromStdString(entry.first);
    // The first six types reach the transfer side in sending order; file_info_ack and
    // transfer_complete do not.
    EXPECT_EQ(handed, (QStringList{QStringLiteral("file_info"), QStringLiteral("file_chunk_meta"),
                                   QStringLiteral("encrypted_file_chunk"), QStringLiteral("chunk_received"),
                                   QStringLiteral("transfer_confirmed"), QStringLiteral("cancel_transfer")}));
    ASSERT_EQ(server.inbox.binaryFrames.size(), 1);
    EXPECT_EQ(server.inbox.binaryFrames[0], QByteArray("\x01\x02\x03", 3));
    // Listeners (the socket file sender waits there for its acknowledgement) see every one.
    QStringList seen;
    // The published list is searched for the two types that did not reach the inbox.
    for (const Json &message : server.published)
        seen << QString::fromStdString(message.value("type", std::string()));
    EXPECT_TRUE(seen.contains(QStringLiteral("file_info_ack")));
    EXPECT_TRUE(seen.contains(QStringLiteral("transfer_complete")));
}

TEST_F(MessageHandlerTest, ABrowserConfirmsOnlyItsOwnDownloads)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    TestWsClient *other = server.pairedClient("127.0.0.3");
    ASSERT_TRUE(client && other);
    const QString transferId = QStringLiteral("0123456789abcdef0123456789abcdef");
    // A prepared file message between the client's device and the server, with a 32-hex-digit
    // transferId, stored once preparation is complete.
    const MessageModel sending = MessageModel::createPreparingFileMessage(
        QStringLiteral("a.txt"), 3, QStringLiteral("/p/a.txt"), client->deviceId(), server.serverId(), transferId);
    server.store.addMessage(sending.copyWithPrepareComplete(QStringLiteral("/send/a.txt")));

    // Sends a web_file_received for the given transfer from one client, then waits for a heartbeat
    // answer so the confirmation is handled before the caller checks.
    const auto confirm = [&](TestWsClient &from, const QString &id) {
        from.sendJson(from.seal(Json{{"type", "web_file_received"}, {"transferId", text(id)},
                                     {"fileName", "a.txt"}, {"senderId", text(from.deviceId())}}));
        ASSERT_TRUE(MessagingTestServer::answersHeartbeat(from));
    };
    // First the right device with the wrong transferId, then the right transferId from a device
    // not named in the message; neither completes the transfer.
    confirm(*client, QStringLiteral("ffffffffffffffffffffffffffffffff"));
    confirm(*other, transferId);
    EXPECT_EQ(server.store.getMessageByTransferId(transferId)->file->status, FileMessageStatus::transferring);

    // Only the device named in the message, giving the right transfer, completes it and has the
    // content replaced with the fixed received text.
    confirm(*client, transferId);
    const MessageModel done = *server.store.getMessageByTransferId(transferId);
    EXPECT_EQ(done.file->status, FileMessageStatus::completed);
    EXPECT_EQ(done.content, QStringLiteral("文件已成功接收: a.txt"));
}

TEST_F(MessageHandlerTest, RepeatedAndUnadmittedEnvelopesAreNotProcessed)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    ASSERT_TRUE(client);
    const Json envelope = client->seal(textMessage(*client, "once"));
    // The same envelope 50 times: only one copy is stored, so repeats are recognised and skipped.
    for (int i = 0; i < 50; ++i)
        client->sendJson(envelope);
    ASSERT_TRUE(MessagingTestServer::answersHeartbeat(*client));
    EXPECT_EQ(server.store.getMessages().size(), 1);

    // A flood of envelopes from a connection that never passed pairing leaves nothing behind.
    const qsizetype noncesBefore = server.handler->envelope().nonceCacheSize();
    TestWsClient *stranger = server.strangerClient("127.0.0.3");
    ASSERT_TRUE(stranger);
    stranger->adoptIdentity(*client);
    ASSERT_TRUE(stranger->acceptDesktopKeys(Json{{"publicKey", text(*server.crypto.getPublicKeyPem())}}));
    // 2000 distinct sealed texts, each with a new nonce.
    for (int i = 0; i < 2000; ++i)
        stranger->sendJson(stranger->seal(textMessage(*stranger, "flood" + std::to_string(i))));
    // Frames of one connection are handled in order: once this is answered, the flood was read.
    const auto answer = [&] {
        // A stranger still gets an answer to pairing traffic, even with a bogus verificationId.
        // The 20 s limit leaves room for the flood queued ahead of it.
        stranger->sendJson(Json{{"type", "verification_code"}, {"code", "000000"}, {"verificationId", "nope"}});
        return stranger->waitForType(QStringLiteral("verification_response"), 20000);
    }();
    ASSERT_TRUE(answer);
    EXPECT_EQ(server.handler->envelope().nonceCacheSize(), noncesBefore);
    EXPECT_EQ(server.store.getMessages().size(), 1);
    // Unlike a text sent in clear, these envelopes do not get the stranger disconnected.
    EXPECT_TRUE(stranger->isOpen());
}

TEST_F(MessageHandlerTest, AnOversizedFrameEndsOnlyThatConnection)
{
    TestWsClient *client = server.pairedClient("127.0.0.2");
    TestWsClient *big = server.strangerClient("127.0.0.3");
    ASSERT_TRUE(client && big);
    // One byte over the largest message the server accepts.
    big->sendText(QByteArray(WebServerService::maxIncomingMessageBytes + 1, 'x'));
    ASSERT_TRUE(big->waitForClosed(20000));
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(big->closeCode(), 1009);
    EXPECT_TRUE(MessagingTestServer::answersHeartbeat(*client));
}

} // namespace
