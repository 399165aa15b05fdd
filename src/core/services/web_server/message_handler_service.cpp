/*
 * Routes each WebSocket frame from a device. Pairing and encryption frames go to the pairing
 * handler or the envelope before any admission check. Every other frame needs a validated device
 * on an admitted connection, and must arrive sealed once that device has a session key. Opened
 * envelopes and permitted plaintext both reach acceptApplicationMessage, which drops messages
 * naming another device, emits messages and dispatches by type: text storage, heartbeat replies,
 * file confirmations or the file transfer inbox. Outgoing messages are sealed per device by
 * m_envelope and written only to admitted connections. One process-wide instance pointer is kept
 * through setInstance and instance.
 */
#include "services/web_server/message_handler_service.h"

#include "models/device_model.h"
#include "models/message_model.h"
#include "services/crypto_service.h"
#include "services/message_store_service.h"
#include "services/web_server/connection_verification_service.h"
#include "services/web_server/file_transfer_inbox.h"
#include "services/web_server/pairing_message_handler.h"
#include "services/web_server/websocket_channel.h"
#include "services/web_server/websocket_connection_manager.h"
#include "utils/iso_timestamp.h"
#include "utils/json_text.h"

#include <QLoggingCategory>
#include <QSet>
#include <exception>

Q_LOGGING_CATEGORY(lcMessageHandlerService, "MessageHandlerService")

namespace {

using Json = MessageHandlerService::Json;

// Only setInstance writes this pointer, and the destructor clears it only when it still points at
// the object being destroyed.
MessageHandlerService *s_instance = nullptr;

// Absent and null both count as "not given".
bool isGiven(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

QString typeForLog(const Json &message)
{
    const auto type = JsonText::string(message, "type");
    return type ? *type : QStringLiteral("<none>");
}

// The device a message says it comes from, when it names one other than `deviceId`.
std::optional<QString> otherDeviceNamed(const Json &message, const QString &deviceId)
{
    // senderId is checked before deviceId, and the first one that yields a string different from
    // `deviceId` is returned. For a connection of "A" with senderId "A" and deviceId "B", the
    // result is "B".
    for (const char *key : {"senderId", "deviceId"}) {
        if (const auto named = JsonText::string(message, key); named && *named != deviceId)
            return named;
    }
    return std::nullopt;
}

} // namespace

MessageHandlerService::MessageHandlerService(const Collaborators &collaborators, QObject *parent)
    : QObject(parent)
    , m_connections(collaborators.connections)
    , m_fileTransfers(collaborators.fileTransfers)
    , m_verification(collaborators.verification)
    , m_serverId(collaborators.serverId)
    , m_pairing(collaborators.pairing)
    , m_crypto(collaborators.crypto)
    , m_store(collaborators.store)
    , m_envelope(collaborators.crypto, collaborators.serverId, collaborators.clock)
{
    // Admission by the verification service is forwarded so the envelope knows which connections
    // may exchange sealed messages.
    connect(&m_verification, &ConnectionVerificationService::connectionAdmitted, this,
            [this](const QString &connectionId) { m_envelope.connectionAdmitted(connectionId); });
}

MessageHandlerService::~MessageHandlerService()
{
    if (s_instance == this)
        s_instance = nullptr;
}

MessageHandlerService *MessageHandlerService::instance()
{
    return s_instance;
}

void MessageHandlerService::setInstance(MessageHandlerService *service)
{
    s_instance = service;
}

// ---- Incoming frames ----------------------------------------------------------------------

void MessageHandlerService::handleWebSocketMessage(WebSocketChannel *channel, const QByteArray &text)
{
    // A peer's frame must never take the server down: whatever escapes ends this frame only.
    try {
        // Only std::exception is caught; anything else thrown still leaves this method.
        dispatchText(channel, text);
    } catch (const std::exception &error) {
        qCWarning(lcMessageHandlerService) << "Error while dispatching a frame, dropped:" << error.what();
    }
}

void MessageHandlerService::dispatchText(WebSocketChannel *channel, const QByteArray &text)
{
    // The device is looked up before parsing but is used only after the pairing and envelope types
    // have been routed.
    const std::optional<DeviceModel> device = m_connections.getDeviceInfoByWebSocket(channel);
    const Json message = JsonText::parse(text);
    if (message.is_discarded()) {
        qCWarning(lcMessageHandlerService) << "Frame is not JSON, dropped (" << text.size() << "bytes)";
        return;
    }
    // Valid JSON that is not an object, such as an array or a number, is dropped without a log
    // line.
    if (!message.is_object())
        return;

    const auto type = message.find("type");
    const bool hasType = type != message.end() && !type->is_null();
    // A type that is present but not a string gives an empty name. Such a message is not treated
    // as untyped, so it needs admission and is not exempt from the sealing rule below.
    const std::string typeName = hasType && type->is_string() ? type->get<std::string>() : std::string();

    // These five types are routed before the admission check, so a connection that is still
    // pairing can use them.
    if (typeName == "verification_code") {
        m_pairing._handleVerificationCode(channel, JsonText::string(message, "code").value_or(QString()),
                                          JsonText::string(message, "verificationId").value_or(QString()));
        return;
    }
    if (typeName == "device_info") {
        m_pairing._handleDeviceInfoUpdate(channel, message);
        return;
    }
    if (typeName == "handshake" || typeName == "key_exchange") {
        _handleEncryptionHandshake(channel, message);
        return;
    }
    if (typeName == "trust_response") {
        m_pairing._handleTrustResponse(channel, message);
        return;
    }
    if (typeName == "encrypted_message") {
        _handleEncryptedMessage(channel, message);
        return;
    }

    // Missing any of the three conditions (a known device, a validated device, an admitted
    // connection) closes the connection instead of just dropping the frame.
    if (!device || !device->isValidated || !isAdmitted(channel)) {
        qCWarning(lcMessageHandlerService).noquote()
            << "Message" << typeForLog(message) << "from a connection that has not passed pairing"
            << (device ? QStringLiteral("(device %1)").arg(device->id) : QStringLiteral("(no device)"))
            << "- disconnecting";
        m_connections.disconnectWithReason(channel, QStringLiteral("server_disconnect"));
        return;
    }

    // Two cases skip the sealing rule. Untyped messages are exempt, and _handleWebMessage later
    // ignores them. An encrypted_file_chunk is exempt only when both ciphertext and iv are
    // non-null; missing either one makes it subject to the rule.
    const bool exempt = !hasType || (typeName == "encrypted_file_chunk" && isGiven(message, "ciphertext")
                                     && isGiven(message, "iv"));
    if (!exempt) {
        // The connection's own device decides as well as the id the message names, so naming
        // a device without keys does not open a plaintext path.
        const QString named = JsonText::string(message, "senderId").value_or(device->id);
        // If either id has a session key, plaintext is refused with an error frame. The connection
        // stays open.
        if (m_crypto.getSessionKey(device->id) || m_crypto.getSessionKey(named)) {
            qCWarning(lcMessageHandlerService).noquote()
                << "Plaintext" << typeForLog(message) << "from" << device->id << "refused: it must be sealed";
            sendEncryptionRequired(channel);
            return;
        }
    }
    acceptApplicationMessage(message, device->id);
}

void MessageHandlerService::handleWebSocketBinaryMessage(WebSocketChannel *channel, const QByteArray &data)
{
    const std::optional<DeviceModel> device = m_connections.getDeviceInfoByWebSocket(channel);
    // Binary frames need the same admission as text frames but are not checked against session
    // keys.
    if (!device || !device->isValidated || !isAdmitted(channel)) {
        qCWarning(lcMessageHandlerService) << "Binary frame of" << data.size()
                                           << "bytes from a connection that has not passed pairing - disconnecting";
        m_connections.disconnectWithReason(channel, QStringLiteral("server_disconnect"));
        return;
    }
    // m_fileTransfers is a pointer that may be null; in that case binary data is dropped.
    if (!m_fileTransfers) {
        qCWarning(lcMessageHandlerService) << "Binary frame dropped: file transfer is not available";
        return;
    }
    m_fileTransfers->handleFileChunkBinaryData(data);
}

bool MessageHandlerService::isAdmitted(WebSocketChannel *channel) const
{
    // Admission needs both a registered connection id and the verification service's approval for
    // that id.
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    return connectionId && m_verification.isConnectionAdmitted(*connectionId);
}

void MessageHandlerService::sendEncryptionRequired(WebSocketChannel *channel)
{
    Json error = Json::object();
    error["type"] = "error";
    error["code"] = encryptionRequiredCode.toStdString();
    error["message"] = encryptionRequiredText.toStdString();
    error["timestamp"] = IsoTimestamp::nowUtc().toStdString();
    // The error goes straight to this channel as plaintext, not through sendToDevice, so it is
    // never sealed.
    channel->sendTextMessage(JsonText::dump(error));
}

// ---- Handshake and envelope ---------------------------------------------------------------

void MessageHandlerService::_handleEncryptionHandshake(WebSocketChannel *channel, const Json &message)
{
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    if (!connectionId) {
        qCWarning(lcMessageHandlerService) << "Handshake on an unregistered connection, ignored";
        return;
    }
    // The envelope decides on the handshake from the admission state. Its reply, when there is
    // one, is sent whether or not the handshake was accepted.
    const auto outcome = m_envelope.handleHandshake(*connectionId, m_verification.isConnectionAdmitted(*connectionId),
                                                    message);
    // The peer's public key reaches the verification service only for an accepted handshake on a
    // connection with a pending verification request.
    if (outcome.accepted && m_verification.hasVerificationRequest(*connectionId))
        m_verification.updatePublicKey(*connectionId, outcome.publicKey);
    if (outcome.reply)
        channel->sendTextMessage(*outcome.reply);
}

void MessageHandlerService::_handleEncryptedMessage(WebSocketChannel *channel, const Json &message)
{
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    if (!connectionId) {
        qCWarning(lcMessageHandlerService) << "Envelope on an unregistered connection, dropped";
        return;
    }
    const auto outcome = m_envelope.openEnvelope(*connectionId, m_verification.isConnectionAdmitted(*connectionId),
                                                 message);
    // The reply goes out before the opened message is checked, so an error reply is sent even when
    // nothing was opened.
    if (outcome.reply)
        channel->sendTextMessage(*outcome.reply);
    if (!outcome.message)
        return;
    const std::optional<DeviceModel> device = m_connections.getDeviceInfoByWebSocket(channel);
    const QString sealedBy = JsonText::string(message, "senderId").value_or(QString());
    // The connection's device id takes precedence. With no device record, the envelope's outer
    // senderId becomes the identity, so the inner message may only name that same id.
    acceptApplicationMessage(*outcome.message, device ? device->id : sealedBy);
}

// ---- Application messages -----------------------------------------------------------------

void MessageHandlerService::acceptApplicationMessage(const Json &message,
                                                     const std::optional<QString> &connectionDeviceId)
{
    // A connection speaks for its own device only; a message naming another one would act on
    // that device's conversation and transfers.
    if (connectionDeviceId) {
        // The named-device check runs only when a device id is given, and each caller in this file
        // passes one.
        if (const auto other = otherDeviceNamed(message, *connectionDeviceId)) {
            qCWarning(lcMessageHandlerService).noquote()
                << "Message" << typeForLog(message) << "on a connection of" << *connectionDeviceId
                << "names device" << *other << "- dropped";
            return;
        }
    }
    // After dispose the signal is no longer emitted, but the message is still dispatched below.
    if (!m_disposed)
        Q_EMIT messages(message);
    // The returned task is not kept; the handler's own catch deals with its errors.
    _handleWebMessage(message);
}

QCoro::Task<> MessageHandlerService::_handleWebMessage(Json message)
{
    try {
        const auto type = message.find("type");
        if (type == message.end() || type->is_null()) {
            qCWarning(lcMessageHandlerService) << "Message without a type, ignored";
            co_return;
        }
        // A non-string type gives an empty name and ends in the unknown-type branch.
        const std::string name = type->is_string() ? type->get<std::string>() : std::string();
        if (name == "text") {
            _handleTextMessage(message);
        } else if (name == "heartbeat") {
            _handleHeartbeat(message);
        } else if (name == "web_file_received") {
            _handleWebFileReceived(message);
        } else if (name == "transfer_complete") {
            qCInfo(lcMessageHandlerService).noquote()
                << "收到文件传输完成消息:" << JsonText::string(message, "filename").value_or(QString())
                << "发送者:" << JsonText::string(message, "senderId").value_or(QString());
        } else if (name == "file_info" || name == "file_chunk_meta" || name == "encrypted_file_chunk"
                   || name == "chunk_received" || name == "transfer_confirmed" || name == "cancel_transfer") {
            FileTransferInbox *files = m_fileTransfers;
            if (!files) {
                qCWarning(lcMessageHandlerService).noquote() << "File message" << typeForLog(message)
                                                             << "dropped: file transfer is not available";
                co_return;
            }
            // Nothing of this object is touched after the handler's wait.
            if (name == "file_info")
                co_await files->handleFileInfo(std::move(message));
            else if (name == "file_chunk_meta")
                co_await files->handleFileChunkMeta(std::move(message));
            else if (name == "encrypted_file_chunk")
                co_await files->handleEncryptedFileChunk(std::move(message));
            else if (name == "chunk_received")
                co_await files->handleChunkReceived(std::move(message));
            else if (name == "transfer_confirmed")
                co_await files->handleTransferConfirmed(std::move(message));
            else
                co_await files->handleCancelTransfer(std::move(message));
        } else {
            qCWarning(lcMessageHandlerService).noquote() << "Unknown message type" << typeForLog(message) << "ignored";
        }
    } catch (const std::exception &error) {
        qCWarning(lcMessageHandlerService) << "Error while handling a message, dropped:" << error.what();
    }
}

void MessageHandlerService::_handleTextMessage(const Json &message)
{
    // contains only tests presence, so null values pass here. They are then caught by the type
    // check below, because null is not a string.
    if (!message.contains("content") || !message.contains("senderId") || !message.contains("id")) {
        qCWarning(lcMessageHandlerService) << "Text message without content, senderId or id, dropped";
        return;
    }
    const auto id = JsonText::string(message, "id");
    const auto content = JsonText::string(message, "content");
    const auto deviceId = JsonText::string(message, "deviceId");
    const auto senderId = JsonText::string(message, "senderId");
    // deviceId and senderId may be absent or null, but if either is present it must be a string,
    // otherwise the whole message is dropped.
    if (!id || !content || (isGiven(message, "deviceId") && !deviceId) || (isGiven(message, "senderId") && !senderId)) {
        qCWarning(lcMessageHandlerService) << "Text message with fields of the wrong type, dropped";
        return;
    }
    // The sender is deviceId, then senderId, then a fixed browser id. For example, deviceId null
    // and senderId "X" give "X".
    const QString sender = deviceId ? *deviceId : senderId ? *senderId : QStringLiteral("web_device_browser");
    // Duplicates are detected by message id alone, so a repeated id is dropped even from another
    // sender.
    if (m_store.containsMessageId(*id)) {
        qCInfo(lcMessageHandlerService).noquote() << "Duplicate text" << *id << "from" << sender << "dropped";
        return;
    }
    QDateTime time = QDateTime::currentDateTime();
    // An absent or null timestamp means the local current time. A timestamp that is present but
    // not a parseable string drops the whole message.
    if (isGiven(message, "timestamp")) {
        const auto text = JsonText::string(message, "timestamp");
        const auto parsed = text ? IsoTimestamp::parse(*text) : std::nullopt;
        if (!parsed) {
            qCWarning(lcMessageHandlerService).noquote() << "Text" << *id << "with an unreadable timestamp, dropped";
            return;
        }
        time = *parsed;
    }
    // The server is stored as the receiver, and the new message starts in the sending status.
    m_store.addMessage(MessageModel{*id, sender, m_serverId(), *content, MessageType::text, time,
                                    MessageStatus::sending, std::nullopt});
    qCInfo(lcMessageHandlerService).noquote() << "Text" << *id << "from" << sender << "stored";
}

void MessageHandlerService::_handleHeartbeat(const Json &message)
{
    const auto senderId = JsonText::string(message, "senderId");
    if (!senderId) {
        qCWarning(lcMessageHandlerService) << "Heartbeat without a text senderId, ignored";
        return;
    }
    // An empty sender id would give a reply with no addressee, so it is ignored.
    if (senderId->isEmpty()) {
        qCWarning(lcMessageHandlerService) << "Heartbeat with an empty senderId, ignored";
        return;
    }
    Json reply = Json::object();
    reply["type"] = "heartbeat_reply";
    reply["protocolVersion"] = "1.0";
    reply["senderId"] = m_serverId().toStdString();
    reply["receiverId"] = senderId->toStdString();
    reply["timestamp"] = IsoTimestamp::nowUtc().toStdString();
    // The reply goes through sendToDevice, so it is sealed. An unknown device or one without an
    // admitted connection returns nothing, so only seal or write failures are logged here.
    if (const auto error = sendToDevice(*senderId, reply))
        qCWarning(lcMessageHandlerService).noquote() << "Heartbeat reply to" << *senderId << "failed:" << *error;
}

void MessageHandlerService::_handleWebFileReceived(const Json &message)
{
    const auto transferId = JsonText::string(message, "transferId");
    const auto fileName = JsonText::string(message, "fileName");
    const auto senderId = JsonText::string(message, "senderId");
    if (!transferId || !fileName || !senderId) {
        qCWarning(lcMessageHandlerService) << "web_file_received without transferId, fileName or senderId, dropped";
        return;
    }
    const std::optional<MessageModel> found = m_store.getMessageByTransferId(*transferId);
    if (!found) {
        qCWarning(lcMessageHandlerService).noquote() << QStringLiteral("找不到对应的文件消息: transferId=") + *transferId;
        return;
    }
    // Only the device the file went to can confirm it.
    if (m_store.conversationKeyOf(*found) != *senderId) {
        qCWarning(lcMessageHandlerService).noquote()
            << "web_file_received from" << *senderId << "for a transfer of another device, ignored";
        return;
    }
    m_store.updateMessage(
        found->copyWithStatus(FileMessageStatus::completed, QStringLiteral("文件已成功接收: ") + *fileName));
}

// ---- Outgoing -----------------------------------------------------------------------------

std::optional<QString> MessageHandlerService::sendToDevice(const QString &deviceId, const Json &message)
{
    // An unknown device, or one with no admitted connection, returns nullopt after a log line.
    // Only seal failures and failed writes return error text.
    const std::optional<DeviceModel> device = m_connections.getDeviceInfo(deviceId);
    if (!device) {
        qCWarning(lcMessageHandlerService).noquote() << "No device" << deviceId << "- nothing sent";
        return std::nullopt;
    }
    QList<WebSocketChannel *> targets;
    const QList<WebSocketChannel *> connections = m_connections.getDeviceConnections(deviceId).value_or(
        QList<WebSocketChannel *>());
    for (WebSocketChannel *socket : connections) {
        if (isAdmitted(socket))
            targets.append(socket);
    }
    if (targets.isEmpty()) {
        qCWarning(lcMessageHandlerService).noquote()
            << "Device" << device->label() << QStringLiteral("(%1)").arg(deviceId) << "has no admitted connection - nothing sent";
        return std::nullopt;
    }
    // The message is sealed once per device, and the same text is written to every admitted
    // connection.
    const EncryptedEnvelope::SealOutcome sealed = m_envelope.sealForDevice(deviceId, message);
    switch (sealed.status) {
    case EncryptedEnvelope::SealStatus::NoSessionBox:
    case EncryptedEnvelope::SealStatus::SealFailed:
        qCWarning(lcMessageHandlerService).noquote() << sealed.text;
        return sealed.text;
    // A refused double seal is logged but is not reported to the caller as an error.
    case EncryptedEnvelope::SealStatus::DoubleEncryption:
        qCWarning(lcMessageHandlerService).noquote() << "Refused to seal an envelope again for" << deviceId;
        return std::nullopt;
    case EncryptedEnvelope::SealStatus::Sealed:
        break;
    }
    int written = 0;
    for (WebSocketChannel *socket : targets) {
        // One successful write is enough for success. Closed sockets and writes that return zero
        // or less are counted as failures.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->sendTextMessage(sealed.text) > 0)
            ++written;
        else
            qCWarning(lcMessageHandlerService).noquote() << "Write to a connection of" << deviceId << "failed";
    }
    // An error is returned only when every target write failed.
    if (written == 0) {
        const QString error = EncryptedEnvelope::sendFailedError(deviceId);
        qCWarning(lcMessageHandlerService).noquote() << error;
        return error;
    }
    return std::nullopt;
}

void MessageHandlerService::broadcast(const Json &message)
{
    // A non-object value is wrapped, so 5 becomes {"data":5}.
    const Json payload = message.is_object() ? message : Json{{"data", message}};
    QSet<WebSocketChannel *> reached;
    // Every connection of a listed device counts as reached, even one that is not admitted or
    // whose write failed. Only connections that belong to no device are left over.
    for (const DeviceModel &device : m_connections.deviceInfoMap()) {
        const QList<WebSocketChannel *> connections = m_connections.getDeviceConnections(device.id).value_or(
            QList<WebSocketChannel *>());
        for (WebSocketChannel *socket : connections)
            reached.insert(socket);
        if (const auto error = sendToDevice(device.id, payload))
            qCWarning(lcMessageHandlerService).noquote() << "Broadcast to" << device.id << "failed:" << *error;
    }
    // Connections that belong to no device are only logged; nothing is sent to them in plaintext.
    for (WebSocketChannel *socket : m_connections.allConnections()) {
        if (!reached.contains(socket))
            qCCritical(lcMessageHandlerService).noquote()
                << "Refusing an unencrypted broadcast to unverified connection"
                << m_connections.getConnectionId(socket).value_or(QStringLiteral("<unknown>"));
    }
}

void MessageHandlerService::connectionClosed(const QString &connectionId)
{
    m_envelope.connectionClosed(connectionId);
}

void MessageHandlerService::dispose()
{
    // The flag makes dispose idempotent, so the envelope is disposed and messagesClosed is emitted
    // at most once.
    if (m_disposed)
        return;
    m_disposed = true;
    m_envelope.dispose();
    Q_EMIT messagesClosed();
}
