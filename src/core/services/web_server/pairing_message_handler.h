#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

class ConnectionVerificationService;
class DeviceManagerService;
class DiscoveryService;
class PairingCrypto;
class WebSocketChannel;
class TimerSource;
class TrustedDeviceService;
class WebSocketConnectionManager;

// The pairing messages a browser sends in clear, as the message dispatcher hands them over:
// "verification_code", "device_info" and "trust_response". The dispatcher calls these
// entry points with the socket the frame arrived on and the parsed JSON object; each one
// answers the browser itself and never throws.
class PairingMessageHandler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PairingMessageHandler)

public:
    struct Collaborators
    {
        WebSocketConnectionManager &connections;
        ConnectionVerificationService &verification;
        DeviceManagerService &devices;
        TrustedDeviceService &trustedDevices;
        PairingCrypto &crypto;
        DiscoveryService &discovery;
        TimerSource &timers;
    };

    explicit PairingMessageHandler(const Collaborators &collaborators, QObject *parent = nullptr);

    // "verification_code": `code` and `verificationId` are the message's texts, "" when
    // absent or not texts. Only the sending connection's own verification id counts.
    void _handleVerificationCode(WebSocketChannel *channel, const QString &code, const QString &verificationId);
    // "device_info" from any connection, admitted or not.
    void _handleDeviceInfoUpdate(WebSocketChannel *channel, const nlohmann::ordered_json &message);
    // "trust_response" to the challenge sent on this connection.
    void _handleTrustResponse(WebSocketChannel *channel, const nlohmann::ordered_json &message);
    // The desktop's own "device_info", sent after a verified code.
    void _sendVerificationSuccess(WebSocketChannel *channel);

    // Routes one of the three pairing types above; false for any other message.
    bool handlePairingMessage(WebSocketChannel *channel, const nlohmann::ordered_json &message);
    // Drops what was held for a connection that ended.
    void forgetConnection(const QString &connectionId) { m_deferredDeviceInfo.remove(connectionId); }

private:
    void onConnectionAdmitted(const QString &connectionId);

    WebSocketConnectionManager &m_connections;
    ConnectionVerificationService &m_verification;
    DeviceManagerService &m_devices;
    TrustedDeviceService &m_trustedDevices;
    PairingCrypto &m_crypto;
    DiscoveryService &m_discovery;
    TimerSource &m_timers;
    // "device_info" of connections not yet admitted that name an already validated device:
    // applied once the connection is admitted.
    QHash<QString, nlohmann::ordered_json> m_deferredDeviceInfo;
};
