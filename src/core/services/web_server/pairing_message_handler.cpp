/*
 * Handles the three clear-text pairing messages a browser sends, passing their effects to the
 * verification, device-registry, trust and discovery collaborators. A correct code marks the
 * sender's device validated and trusts it when a peer public key is known. The browser then gets a
 * verification response with the desktop's identity, followed by a verification success with the
 * desktop's id. Device information updates the connection-to-device mapping, the stored record and
 * the discovery list. The exception is a connection not yet admitted that names an already
 * validated device: its message is held in m_deferredDeviceInfo and replayed when the verification
 * service reports the connection admitted.
 */
#include "services/web_server/pairing_message_handler.h"

#include "services/device_name_resolver.h"
#include "services/discovery_service.h"
#include "services/pairing_crypto.h"
#include "services/trusted_device_service.h"
#include "services/web_server/connection_verification_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/websocket_channel.h"
#include "services/web_server/websocket_connection_manager.h"
#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPairingMessageHandler, "PairingMessageHandler")

using JsonText::Json;

PairingMessageHandler::PairingMessageHandler(const Collaborators &collaborators, QObject *parent)
    : QObject(parent)
    , m_connections(collaborators.connections)
    , m_verification(collaborators.verification)
    , m_devices(collaborators.devices)
    , m_trustedDevices(collaborators.trustedDevices)
    , m_crypto(collaborators.crypto)
    , m_discovery(collaborators.discovery)
    , m_timers(collaborators.timers)
{
    // The admission signal is what replays held device information; without it a held message
    // would stay in the map until forgetConnection drops it.
    connect(&m_verification, &ConnectionVerificationService::connectionAdmitted, this,
            &PairingMessageHandler::onConnectionAdmitted);
}

bool PairingMessageHandler::handlePairingMessage(WebSocketChannel *channel, const Json &message)
{
    // A missing or non-text "type" becomes "", which matches none of the three types, so false is
    // returned and the caller keeps the message.
    const QString type = JsonText::string(message, "type").value_or(QString());
    if (type == QLatin1String("verification_code")) {
        _handleVerificationCode(channel, JsonText::string(message, "code").value_or(QString()),
                                JsonText::string(message, "verificationId").value_or(QString()));
        return true;
    }
    if (type == QLatin1String("device_info")) {
        _handleDeviceInfoUpdate(channel, message);
        return true;
    }
    if (type == QLatin1String("trust_response")) {
        _handleTrustResponse(channel, message);
        return true;
    }
    return false;
}

void PairingMessageHandler::_handleVerificationCode(WebSocketChannel *channel, const QString &code,
                                                    const QString &verificationId)
{
    // A channel the connection manager does not know yields nullopt and gets the same
    // invalid-request answer as a mismatched id.
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    // A code counts for the connection that sends it only: another connection's id would
    // let a stranger use up its attempts, or pass pairing on its behalf.
    if (!connectionId || verificationId != *connectionId) {
        qCWarning(lcPairingMessageHandler).noquote()
            << "Verification code for another connection refused on" << connectionId.value_or(QStringLiteral("?"));
        m_verification.sendVerificationResponse(channel, false, ConnectionVerificationService::invalidRequestText);
        return;
    }
    // On failure the verification service's own message is passed to the browser, and the socket
    // is closed only when the result asks for it.
    const VerificationResult result = m_verification.verifyCode(code, verificationId);
    if (!result.success) {
        m_verification.sendVerificationResponse(channel, false, result.message);
        if (result.shouldDisconnect)
            m_connections.disconnectWithReason(channel, QStringLiteral("verification_failed"));
        return;
    }
    // Validation and trust are recorded only if a "device_info" already gave this connection a
    // device record; otherwise the code still succeeds but no device is marked validated.
    if (const std::optional<DeviceModel> device = m_connections.getDeviceInfoByWebSocket(channel)) {
        m_devices.updateDeviceValidationStatusById(device->id);
        // Without a stored public key for the device id, the device is validated in the device
        // manager but not added to the trusted devices.
        const std::optional<QString> publicKey = m_crypto.getPeerPublicKeyPem(device->id);
        if (publicKey)
            m_trustedDevices.trustDevice(device->id, device->name, device->deviceType, device->ip, *publicKey);
        else
            qCInfo(lcPairingMessageHandler).noquote() << "Device" << device->id << "has no public key; not trusted";
    } else {
        qCInfo(lcPairingMessageHandler).noquote() << "Verified connection" << *connectionId << "has no device record yet";
    }
    ConnectionVerificationService::ResponseDeviceInfo desktop;
    desktop.id = m_devices.serverDeviceIdOrUnknown();
    desktop.name = DeviceNameResolver::getSystemDeviceName();
    desktop.deviceType = QStringLiteral("Server");
    desktop.ip = QString();
    m_verification.sendVerificationResponse(channel, true, ConnectionVerificationService::successText, desktop);
    // Sent after the verification response, so the browser sees the result before the desktop's
    // id.
    _sendVerificationSuccess(channel);
}

void PairingMessageHandler::_sendVerificationSuccess(WebSocketChannel *channel)
{
    m_verification.sendVerificationSuccess(channel, m_devices.serverDeviceIdOrUnknown());
}

void PairingMessageHandler::_handleTrustResponse(WebSocketChannel *channel, const Json &message)
{
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    // A frame from an unknown connection is logged and dropped with no answer to the browser.
    if (!connectionId) {
        qCWarning(lcPairingMessageHandler, "Trust response from an unknown connection");
        return;
    }
    m_verification.handleTrustResponse(*connectionId, message);
}

void PairingMessageHandler::_handleDeviceInfoUpdate(WebSocketChannel *channel, const Json &message)
{
    const std::optional<QString> connectionId = m_connections.getConnectionId(channel);
    if (!connectionId) {
        qCWarning(lcPairingMessageHandler, "Device information from an unknown connection");
        return;
    }
    // The id falls back from "id" to "senderId" to "web_device_browser"; for example
    // {"senderId":"web_abc"} gives "web_abc", which the prefix check below then treats as a web
    // client.
    const QString deviceId = JsonText::string(message, "id")
                                 .value_or(JsonText::string(message, "senderId").value_or(QStringLiteral("web_device_browser")));
    const std::optional<bool> isWebDevice = JsonText::boolean(message, "isWebDevice");
    const std::optional<QString> givenName = JsonText::string(message, "name");
    const QString platform = JsonText::string(message, "platform").value_or(QString());
    // Web clients (flag true, or id starting "web_") get a formatted name from the given name
    // (default "Web Browser") and the platform; other devices keep the given name or "Unknown
    // Device".
    const QString name = isWebDevice.value_or(false) || deviceId.startsWith(QLatin1String("web_"))
        ? DeviceNameResolver::formatWebClientName(givenName.value_or(QStringLiteral("Web Browser")), platform)
        : givenName.value_or(QStringLiteral("Unknown Device"));
    const QString deviceType = JsonText::string(message, "deviceType").value_or(QStringLiteral("Unknown"));
    // Here a missing "isWebDevice" counts as true, while the naming above counts it as false:
    // {"id":"phone1"} gets the name "Unknown Device" and is stored with isWebDevice true.
    const bool webFlag = isWebDevice.value_or(true);
    const std::optional<QString> address = m_connections.getConnectionAddress(channel);

    const std::optional<DeviceModel> existing = m_devices.getDeviceInfo(deviceId);
    const bool admitted = m_verification.isConnectionAdmitted(*connectionId);

    // The pending verification request gets the latest name, type, web flag and platform even when
    // the rest of the message is held below.
    if (m_verification.hasVerificationRequest(*connectionId)) {
        Json requestInfo = Json::object();
        requestInfo["name"] = JsonText::toStd(name);
        requestInfo["deviceType"] = JsonText::toStd(deviceType);
        requestInfo["isWebDevice"] = webFlag;
        requestInfo["platform"] = JsonText::toStd(platform);
        m_verification.updateDeviceInfo(*connectionId, requestInfo);
    }

    // Until this connection is admitted it cannot speak for a device that already passed
    // pairing: no rename, no new address, no binding to that device's connections.
    if (existing && existing->isValidated && !admitted) {
        // Inserting replaces any message already held for this connection, so only the latest one
        // is replayed.
        m_deferredDeviceInfo.insert(*connectionId, message);
        qCInfo(lcPairingMessageHandler).noquote()
            << "Device information for validated device" << deviceId << "held until" << *connectionId << "is admitted";
        return;
    }
    // Applying a message now drops any older held one, so it cannot be replayed later over this
    // newer information.
    m_deferredDeviceInfo.remove(*connectionId);

    DeviceModel record;
    // A new device starts unvalidated and not connected, with port 0 and the connection's address
    // as both address and ip ("" when the address is unknown).
    if (!existing) {
        record.id = deviceId;
        record.name = name;
        record.deviceType = deviceType;
        record.isWebDevice = webFlag;
        record.address = address.value_or(QString());
        record.ip = record.address;
        record.port = 0;
        record.isConnected = false;
        record.isValidated = false;
        record.lastSeen = m_timers.now();
    } else {
        // An existing record keeps its other fields, including isValidated; the ip falls back to
        // the previous one when the connection has no address.
        record = existing->copyWith({.name = name,
                                     .deviceType = deviceType,
                                     .ip = address.value_or(existing->ip),
                                     .isWebDevice = webFlag,
                                     .lastSeen = m_timers.now()});
    }
    m_connections.updateDeviceMapping(*connectionId, deviceId);
    m_connections.updateDeviceInfo(deviceId, record);
    m_connections.registerDeviceConnection(deviceId, channel);

    // The discovery entry always says connected, whatever the stored record holds, and carries
    // lastSeen as local ISO text instead of the record's value.
    Json announced = record.toJson();
    announced["isConnected"] = true;
    announced["isValidated"] = record.isValidated;
    announced["lastSeen"] = JsonText::toStd(m_timers.nowLocalIso());
    m_discovery.addDevice(announced);
}

void PairingMessageHandler::onConnectionAdmitted(const QString &connectionId)
{
    const auto it = m_deferredDeviceInfo.find(connectionId);
    if (it == m_deferredDeviceInfo.end())
        return;
    // The message is copied before erasing, since erase invalidates the iterator; erasing first
    // means the replay, which now sees the connection admitted, starts from an empty slot.
    const Json message = *it;
    m_deferredDeviceInfo.erase(it);
    // If the connection manager has no socket for this id any more, the held message is simply
    // discarded.
    if (WebSocketChannel *channel = m_connections.getSocketByConnectionId(connectionId))
        _handleDeviceInfoUpdate(channel, message);
}
