/*
 * Wires a MessageHandlerService onto the server so tests can drive messaging over real WebSocket
 * connections. Text and binary frames go to the handler, and each message it publishes is kept in
 * published. pairedClient and strangerClient open clients the server keeps for its lifetime,
 * either through full pairing or only up to the server's first reply. nextSealed and
 * answersHeartbeat then use the encrypted envelope.
 */
#include "messaging_test_server.h"

#include "services/web_server/pairing_message_handler.h"
#include "services/web_server/websocket_connection_manager.h"

#include <utility>

namespace {

std::string text(const QString &value)
{
    return value.toStdString();
}

} // namespace

MessagingTestServer::MessagingTestServer()
{
    // The device-id callback asks the server at call time rather than capturing a value now.
    handler = std::make_unique<MessageHandlerService>(MessageHandlerService::Collaborators{
        server->connectionManager(), &inbox, verification, [this] { return server->getDeviceId(); },
        server->pairingMessageHandler(), crypto, store});
    // The first router takes text frames, the second binary frames.
    server->setMessageRouters(
        [this](WebSocketChannel *socket, const QByteArray &frame) { handler->handleWebSocketMessage(socket, frame); },
        [this](WebSocketChannel *socket, const QByteArray &frame) {
            handler->handleWebSocketBinaryMessage(socket, frame);
        });
    QObject::connect(handler.get(), &MessageHandlerService::messages, handler.get(),
                     [this](const Json &message) { published.append(message); });
}

MessagingTestServer::~MessagingTestServer()
{
    // Teardown order matters: routers are cleared so no frame reaches the handler, then the
    // clients are destroyed, and only then is the handler disposed.
    server->setMessageRouters({}, {});
    clients.clear();
    handler->dispose();
}

TestWsClient *MessagingTestServer::pairedClient(const char *source, bool withHandshake, const QString &deviceId)
{
    // The client is owned by clients, so the returned pointer stays valid while the server lives;
    // a failed step returns nullptr but leaves the client in the list.
    clients.push_back(std::make_unique<TestWsClient>(deviceId, QHostAddress(QString::fromLatin1(source))));
    TestWsClient &client = *clients.back();
    if (!client.open(port(), TestWsClient::pathWithDeviceInfo(client.browserDeviceInfo())))
        return nullptr;
    // With withHandshake false the key exchange is skipped and pairing goes ahead without the
    // desktop's keys.
    if (withHandshake) {
        client.sendJson(client.handshakeMessage());
        const auto keys = client.waitForType(QStringLiteral("key_exchange"));
        if (!keys || !client.acceptDesktopKeys(*keys))
            return nullptr;
    }
    client.sendJson(client.deviceInfoMessage());
    const auto required = client.waitForType(QStringLiteral("verification_required"));
    if (!required)
        return nullptr;
    settle(); // the dialog shows the code after the current step
    // The code is taken from the test presenter rather than from any output.
    client.sendJson(Json{{"type", "verification_code"},
                         {"code", text(presenter.lastCode())},
                         {"verificationId", (*required)["verificationId"]}});
    const auto response = client.waitForType(QStringLiteral("verification_response"));
    // Pairing counts only when success is true and the server then sends device_info.
    if (!response || (*response)["success"] != true || !client.waitForType(QStringLiteral("device_info")))
        return nullptr;
    return &client;
}

TestWsClient *MessagingTestServer::strangerClient(const char *source, const QString &deviceId)
{
    clients.push_back(std::make_unique<TestWsClient>(deviceId, QHostAddress(QString::fromLatin1(source))));
    TestWsClient &client = *clients.back();
    if (!client.open(port(), TestWsClient::pathWithDeviceInfo(client.browserDeviceInfo())))
        return nullptr;
    // No handshake and no pairing answer: the client only introduces itself.
    client.sendJson(client.deviceInfoMessage());
    // Its first pairing message ("verification_required", or "trust_challenge" when it names
    // a trusted device) shows the server has seen it.
    if (!TestWsClient::waitUntil([&] { return !client.received().isEmpty(); }))
        return nullptr;
    settle();
    return &client;
}

bool MessagingTestServer::answersHeartbeat(TestWsClient &client)
{
    // The heartbeat goes inside a sealed envelope carrying the client's id, and only a sealed
    // heartbeat_reply passes.
    client.sendJson(client.seal(Json{{"type", "heartbeat"}, {"senderId", text(client.deviceId())}}));
    const auto reply = nextSealed(client);
    return reply && (*reply)["type"] == "heartbeat_reply";
}

std::optional<MessagingTestServer::Json> MessagingTestServer::nextSealed(TestWsClient &client, int timeoutMs)
{
    const auto envelope = client.waitForType(QStringLiteral("encrypted_message"), timeoutMs);
    // std::as_const selects the const open overload; no envelope in time gives no value.
    return envelope ? std::as_const(client).open(*envelope) : std::nullopt;
}
