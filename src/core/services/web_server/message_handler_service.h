#pragma once

#include "services/web_server/encrypted_envelope.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class ConnectionVerificationService;
class CryptoService;
class FileTransferInbox;
class MessageStoreService;
class PairingMessageHandler;
class WebSocketChannel;
class WebSocketConnectionManager;

// The one dispatcher every WebSocket frame passes through, and the one way application
// messages leave the desktop.
//
// Incoming: pairing messages go to pairing, the key handshake and sealed envelopes to the
// envelope code, file-transfer messages and binary chunk frames to the file-transfer side,
// chat texts, heartbeats and download confirmations are handled here. Only connections that
// passed pairing may send application messages or binary frames; anything else from a
// connection that did not is answered by closing it. A validated device that holds a session
// box must seal: plaintext from it gets an "error" answer and is dropped.
//
// Outgoing: `sendToDevice` seals every message for the device and writes it only to the
// device's admitted connections; it never falls back to plaintext.
//
// Every application message the desktop accepts, sealed or not, is published on `messages`
// before it is handled.
class MessageHandlerService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageHandlerService)

public:
    using Json = nlohmann::ordered_json;

    static inline const QString encryptionRequiredCode = QStringLiteral("ENCRYPTION_REQUIRED");
    static inline const QString encryptionRequiredText =
        QStringLiteral("All messages must be encrypted after handshake completion");

    struct Collaborators
    {
        WebSocketConnectionManager &connections;
        // Absent until the file-transfer side is wired in; its messages are then only logged.
        FileTransferInbox *fileTransfers;
        ConnectionVerificationService &verification;
        // The desktop's device id, or "unknown_server_device".
        std::function<QString()> serverId;
        PairingMessageHandler &pairing;
        CryptoService &crypto;
        MessageStoreService &store;
        // The envelope code's clock (expiry, nonce ages); the wall clock when empty.
        EncryptedEnvelope::Clock clock = {};
    };

    explicit MessageHandlerService(const Collaborators &collaborators, QObject *parent = nullptr);
    ~MessageHandlerService() override;

    // The one the web server built; null before.
    static MessageHandlerService *instance();
    static void setInstance(MessageHandlerService *service);

    // Every frame of a connection, in arrival order. Returns without waiting for the
    // asynchronous work it starts; nothing a peer sends makes it throw.
    void handleWebSocketMessage(WebSocketChannel *channel, const QByteArray &text); // UTF-8
    void handleWebSocketBinaryMessage(WebSocketChannel *channel, const QByteArray &data);

    // Seals `message` (any JSON value) for the device and writes it to each of its admitted
    // connections. An unknown device, or one without admitted connections, is not an error:
    // nothing is sent and nullopt comes back. Otherwise the error text, which begins
    // "End-to-end encryption required: ", when nothing could be sent sealed.
    std::optional<QString> sendToDevice(const QString &deviceId, const Json &message);
    // sendToDevice for every known device, in the registry's order; never fails.
    void broadcast(const Json &message);

    // The file-transfer side, when it is built after the dispatcher; null detaches it.
    void setFileTransfers(FileTransferInbox *fileTransfers) { m_fileTransfers = fileTransfers; }

    // Tells the envelope code that a connection ended (the registry's clean-up calls this).
    void connectionClosed(const QString &connectionId);
    EncryptedEnvelope &envelope() { return m_envelope; }

    // Stops the nonce clean-up, forgets the nonces and closes `messages`.
    void dispose();

Q_SIGNALS:
    // The stream of accepted application messages, each a JSON object.
    void messages(const nlohmann::ordered_json &message);
    // `messages` ends here: nothing more is published.
    void messagesClosed();

private:
    void dispatchText(WebSocketChannel *channel, const QByteArray &text);
    void _handleEncryptionHandshake(WebSocketChannel *channel, const Json &message);
    void _handleEncryptedMessage(WebSocketChannel *channel, const Json &message);
    // Application messages from a connection that passed pairing: publish, then route.
    void acceptApplicationMessage(const Json &message, const std::optional<QString> &connectionDeviceId);
    QCoro::Task<> _handleWebMessage(Json message);
    void _handleTextMessage(const Json &message);
    void _handleHeartbeat(const Json &message);
    void _handleWebFileReceived(const Json &message);
    void sendEncryptionRequired(WebSocketChannel *channel);
    bool isAdmitted(WebSocketChannel *channel) const;

    WebSocketConnectionManager &m_connections;
    FileTransferInbox *m_fileTransfers;
    ConnectionVerificationService &m_verification;
    std::function<QString()> m_serverId;
    PairingMessageHandler &m_pairing;
    CryptoService &m_crypto;
    MessageStoreService &m_store;
    EncryptedEnvelope m_envelope;
    bool m_disposed = false;
};
