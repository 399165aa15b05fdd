/*
 * Admits each new WebSocket connection by one of three paths. A device whose id is already trusted
 * must sign a random challenge within trustChallengeTimeoutMs. Any other device gets a
 * verification_required message and must type the code shown in the desktop dialog. With
 * verification switched off, the connection is admitted at once. One code serves every request
 * that arrives while it is younger than codeLifetimeMs. Pending requests live in m_requests, open
 * challenges in m_challenges keyed by connection id, and admitted ids in m_admitted. A
 * self-rescheduling sweep drops expired requests, and the dialog closes and the code is forgotten
 * whenever the request list empties.
 */
#include "services/web_server/connection_verification_service.h"

#include "config/preferences_store.h"
#include "services/crypto_service_pairing.h"
#include "services/device_name_resolver.h"
#include "services/pairing_crypto.h"
#include "services/settings_service.h"
#include "services/trusted_device_service.h"
#include "services/verification_dialog_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/websocket_channel.h"
#include "utils/json_text.h"
#include "utils/timer_source.h"

#include <QLoggingCategory>
#include <QTimer>
#include <sodium.h>

Q_LOGGING_CATEGORY(lcConnectionVerificationService, "ConnectionVerificationService")

using JsonText::Json;

namespace {

// The object instance() returns. setInstance may replace it, and the destructor clears it only
// while it still points at the object being destroyed.
ConnectionVerificationService *s_instance = nullptr;

// Sends only when the channel exists, is connected and the send reports more than zero bytes. Any
// other case logs one warning naming the message type in `what`, with no retry and nothing
// reported to the caller.
void sendJson(WebSocketChannel *channel, const Json &message, const char *what)
{
    if (!channel || channel->state() != QAbstractSocket::ConnectedState || channel->sendTextMessage(JsonText::dump(message)) <= 0)
        qCWarning(lcConnectionVerificationService, "发送%s失败：连接不可用", what);
}

} // namespace

ConnectionVerificationService::ConnectionVerificationService(const Collaborators &collaborators, QObject *parent)
    : QObject(parent)
    , m_settings(collaborators.settings)
    , m_devices(collaborators.devices)
    , m_trustedDevices(collaborators.trustedDevices)
    , m_crypto(collaborators.crypto)
    , m_dialog(collaborators.dialog)
    , m_timers(collaborators.timers)
{
    // libsodium must be initialised before generateCode calls randombytes_uniform. A failure is
    // logged, but construction carries on.
    if (sodium_init() < 0)
        qCCritical(lcConnectionVerificationService, "随机数生成器初始化失败");
    // Starts the expiry sweep, which keeps rescheduling itself until dispose() sets m_disposed.
    scheduleTimeoutCheck();
}

ConnectionVerificationService::~ConnectionVerificationService()
{
    if (s_instance == this)
        s_instance = nullptr;
}

// Builds the default service lazily from the other singletons and the system clock, but only if
// s_instance is null at call time. An object installed through setInstance is returned instead.
ConnectionVerificationService &ConnectionVerificationService::instance()
{
    if (!s_instance) {
        static ConnectionVerificationService service({SettingsService::instance(), DeviceManagerService::instance(),
                                                      TrustedDeviceService::instance(),
                                                      CryptoServicePairing::instance(),
                                                      VerificationDialogService::instance(), TimerSource::system()});
        s_instance = &service;
    }
    return *s_instance;
}

void ConnectionVerificationService::setInstance(ConnectionVerificationService *service)
{
    s_instance = service;
}

QString ConnectionVerificationService::serverIdOrUnknown() const
{
    return m_devices.serverDeviceIdOrUnknown();
}

// Each digit is independent and uniform from randombytes_uniform(10) added to '0', so leading
// zeros occur. A code such as "007315" is valid, and the result always has exactly codeLength
// characters.
QString ConnectionVerificationService::generateCode() const
{
    QString code;
    for (int i = 0; i < codeLength; ++i)
        code.append(QChar(u'0' + char16_t(randombytes_uniform(10))));
    return code;
}

// Linear search by verificationId, which holds the connection id; returns -1 when absent.
// requestCode removes an older entry before appending, so the list holds at most one entry per
// connection.
qsizetype ConnectionVerificationService::indexOfRequest(const QString &connectionId) const
{
    for (qsizetype i = 0; i < m_requests.size(); ++i) {
        if (m_requests[i].verificationId == connectionId)
            return i;
    }
    return -1;
}

QCoro::Task<> ConnectionVerificationService::requestVerification(WebSocketChannel *channel, QString connectionId,
                                                                 AddressLookup connectionAddress,
                                                                 std::optional<Json> deviceInfo)
{
    // Wrapped in a QPointer because ensureKeys may suspend while the socket is destroyed. After
    // resuming, a vanished socket or a disposed service ends the task quietly.
    QPointer<WebSocketChannel> socket(channel);
    co_await m_crypto.ensureKeys();
    if (!socket || m_disposed) {
        qCInfo(lcConnectionVerificationService).noquote() << "Connection went away before verification:" << connectionId;
        co_return;
    }
    // With no deviceInfo, no id in it, or an id that is not trusted, control falls through to
    // requestCode at the end.
    const std::optional<QString> deviceId = deviceInfo ? JsonText::string(*deviceInfo, "id") : std::nullopt;
    if (deviceId && m_trustedDevices.isTrusted(*deviceId)) {
        TrustChallengeInfo info{m_trustedDevices.generateChallenge(), *deviceId, socket, connectionAddress, deviceInfo};
        const QString challenge = info.challenge;
        // Stored under the connection id, replacing any earlier challenge for that connection. The
        // timeout below compares the challenge text, so an older timer cannot end a newer
        // challenge.
        m_challenges.insert(connectionId, info);
        QString senderId = serverIdOrUnknown();
        // Forces the prefix. For example, "unknown_server_device" becomes
        // "server_unknown_server_device", while an id already starting with "server_" is kept as
        // it is.
        if (!senderId.startsWith(QLatin1String("server_")))
            senderId.prepend(QStringLiteral("server_"));
        Json message = Json::object();
        message["type"] = "trust_challenge";
        message["challenge"] = JsonText::toStd(challenge);
        message["senderId"] = JsonText::toStd(senderId);
        message["timestamp"] = JsonText::toStd(m_timers.nowLocalIso());
        sendJson(socket, message, "trust_challenge");
        qCInfo(lcConnectionVerificationService).noquote()
            << "Trust challenge sent to device" << *deviceId << "on" << connectionId;
        // An unanswered challenge is failed, which moves the device on to the code path rather
        // than rejecting it. If a response already completed the challenge, the lookup finds
        // nothing or a different challenge and the timer does nothing.
        m_timers.singleShot(trustChallengeTimeoutMs, this, [this, connectionId, challenge] {
            const auto it = m_challenges.constFind(connectionId);
            if (it != m_challenges.constEnd() && it->challenge == challenge) {
                qCInfo(lcConnectionVerificationService).noquote() << "Trust challenge timed out on" << connectionId;
                completeTrustChallenge(connectionId, false);
            }
        });
        co_return;
    }
    requestCode(socket, connectionId, connectionAddress, deviceInfo);
}

// Ends a challenge at most once: the entry is copied and erased first, so a late timer or a second
// response finds nothing. Success records the address, admits the connection and sends
// device_info. Failure falls back to requestCode with the address lookup and device info saved
// when the challenge was issued.
void ConnectionVerificationService::completeTrustChallenge(const QString &connectionId, bool result)
{
    const auto it = m_challenges.find(connectionId);
    if (it == m_challenges.end() || it->completed)
        return;
    const TrustChallengeInfo info = *it;
    m_challenges.erase(it);
    // A connection that ended meanwhile goes no further, admitted or not.
    if (!info.channel || m_disposed)
        return;
    if (result) {
        m_trustedDevices.updateLastConnected(info.deviceId, info.connectionAddress(info.channel));
        admit(connectionId);
        sendVerificationSuccessSimple(info.channel);
        qCInfo(lcConnectionVerificationService).noquote()
            << "Trusted device" << info.deviceId << "admitted on" << connectionId;
        return;
    }
    requestCode(info.channel, connectionId, info.connectionAddress, info.deviceInfo);
}

void ConnectionVerificationService::requestCode(WebSocketChannel *channel, const QString &connectionId,
                                                const AddressLookup &connectionAddress,
                                                const std::optional<Json> &deviceInfo)
{
    // With verification off, the connection is admitted without a code and no request is recorded.
    if (!m_settings.connectionVerificationEnabled()) {
        admit(connectionId);
        sendVerificationSuccessSimple(channel);
        qCInfo(lcConnectionVerificationService).noquote() << "Verification is off; admitted" << connectionId;
        return;
    }
    const qint64 now = m_timers.nowMs();
    // Example: a code made at t=0 is reused by a connection at t=60000, and a connection at
    // t=60001 gets a fresh code. A missing code, as after forgetCode, also forces a new one.
    // Clearing the list drops every request issued under the previous code.
    const bool isNew = !m_currentCode || now - m_codeGeneratedAt > codeLifetimeMs;
    if (isNew) {
        m_currentCode = generateCode();
        m_codeGeneratedAt = now;
        m_requests.clear();
    }
    VerificationRequest request;
    request.code = *m_currentCode;
    request.verificationId = connectionId;
    // Each request carries the issue time of the shared code, not its own arrival time. A
    // connection joining late in the code's life therefore gets only what remains of
    // codeLifetimeMs in verifyCode and checkTimeouts.
    request.codeIssuedAt = m_codeGeneratedAt;
    // The lookup is an optional std::function; when it is empty the IP stays unset.
    request.ipAddress = connectionAddress ? connectionAddress(channel) : std::nullopt;
    request.deviceInfo = deviceInfo;
    request.deviceId = deviceInfo ? JsonText::string(*deviceInfo, "id") : std::nullopt;
    if (deviceInfo) {
        if (const auto type = JsonText::string(*deviceInfo, "deviceType"))
            request.deviceType = *type;
    }
    // A repeated request for the same connection replaces the older entry and moves it to the end
    // of the list.
    const qsizetype existing = indexOfRequest(connectionId);
    if (existing >= 0)
        m_requests.removeAt(existing);
    m_requests.append(request);

    Json message = Json::object();
    message["type"] = "verification_required";
    message["protocolVersion"] = "1.0";
    message["message"] = "请输入验证码以连接到此设备";
    message["verificationId"] = JsonText::toStd(connectionId);
    message["codeLength"] = codeLength;
    // Sent in milliseconds, the same value the expiry checks use.
    message["timeout"] = codeLifetimeMs;
    message["timestamp"] = JsonText::toStd(m_timers.nowUtcIso());
    sendJson(channel, message, "verification_required");
    qCInfo(lcConnectionVerificationService).noquote()
        << "Verification required for" << connectionId << (isNew ? "(new code)" : "(current code)");

    // The dialog reads the request table once this step has finished.
    const QString code = *m_currentCode;
    // Skips the update when every request was resolved meanwhile or a different code has been
    // issued, so the dialog is never given a stale code. A new code opens the dialog with a reject
    // callback; a reused code only refreshes the device list and count.
    QTimer::singleShot(0, this, [this, isNew, code] {
        if (m_requests.isEmpty() || m_currentCode != code)
            return;
        if (isNew) {
            m_dialog.showVerificationDialog([this] { _rejectAllPendingVerifications(); }, int(m_requests.size()),
                                            m_requests, code);
        } else {
            m_dialog.updatePendingDevices(m_requests);
            m_dialog.updatePendingConnectionsCount(int(m_requests.size()));
        }
    });
}

// Unknown id: invalid-request failure, connection kept. Expired: request dropped, no attempt
// counted, no disconnect. Correct code: request removed, dialog updated, connection admitted.
// Wrong code: attempts counted. With maxAttempts 3, attempts 1 and 2 return the mismatch with
// shouldDisconnect false, and attempt 3 removes the request and returns it true.
VerificationResult ConnectionVerificationService::verifyCode(const QString &code, const QString &verificationId)
{
    const qsizetype index = indexOfRequest(verificationId);
    if (index < 0)
        return {false, invalidRequestText, false};
    // A reference into the list. It is read only before removeAt, which would leave it dangling.
    VerificationRequest &request = m_requests[index];
    if (m_timers.nowMs() - request.codeIssuedAt > codeLifetimeMs) {
        m_requests.removeAt(index);
        updateOrCloseDialog();
        qCInfo(lcConnectionVerificationService).noquote() << "Code expired for" << verificationId;
        return {false, expiredText, false};
    }
    ++request.attempts;
    if (code == request.code) {
        request.status = QStringLiteral("verified");
        m_requests.removeAt(index);
        m_dialog.updatePendingDevices(m_requests);
        updateOrCloseDialog();
        admit(verificationId);
        qCInfo(lcConnectionVerificationService).noquote() << "Code verified for" << verificationId;
        return {true, successText, false};
    }
    // Copied out before the removeAt below can invalidate the reference.
    const int attempts = request.attempts;
    qCInfo(lcConnectionVerificationService).noquote()
        << "Wrong code from" << verificationId << "attempt" << attempts << "of" << maxAttempts;
    if (attempts < maxAttempts)
        return {false, mismatchText, false};
    m_requests.removeAt(index);
    updateOrCloseDialog();
    return {false, mismatchText, true};
}

// A response succeeds only when it repeats the exact challenge still open for this connection and
// the trusted-device service accepts the signature over it. A missing field, a different challenge
// or a rejected signature is a failure, which continues on the code path. A response with no open
// challenge is logged and ignored.
void ConnectionVerificationService::handleTrustResponse(const QString &connectionId, const Json &message)
{
    const auto it = m_challenges.constFind(connectionId);
    if (it == m_challenges.constEnd()) {
        qCWarning(lcConnectionVerificationService).noquote() << "Trust response without an open challenge on" << connectionId;
        return;
    }
    const std::optional<QString> challenge = JsonText::string(message, "challenge");
    const std::optional<QString> signature = JsonText::string(message, "signature");
    bool result = false;
    if (challenge && signature && *challenge == it->challenge)
        result = m_trustedDevices.verifyDeviceIdentity(it->deviceId, *challenge, *signature);
    completeTrustChallenge(connectionId, result);
}

bool ConnectionVerificationService::hasVerificationRequest(const QString &connectionId) const
{
    return indexOfRequest(connectionId) >= 0;
}

std::optional<VerificationRequest> ConnectionVerificationService::getVerificationRequest(const QString &connectionId) const
{
    const qsizetype index = indexOfRequest(connectionId);
    return index < 0 ? std::nullopt : std::optional<VerificationRequest>(m_requests[index]);
}

// Ignored for connections without a pending request. Unlike updateDeviceInfo, it does not refresh
// the dialog.
void ConnectionVerificationService::updatePublicKey(const QString &connectionId, const QString &publicKey)
{
    const qsizetype index = indexOfRequest(connectionId);
    if (index >= 0)
        m_requests[index].publicKey = publicKey;
}

// Refreshes the dialog's device list so the new details show while the request is pending.
void ConnectionVerificationService::updateDeviceInfo(const QString &connectionId, const Json &deviceInfo)
{
    const qsizetype index = indexOfRequest(connectionId);
    if (index < 0)
        return;
    m_requests[index].deviceInfo = deviceInfo;
    m_dialog.updatePendingDevices(m_requests);
}

// The only place a connection is marked admitted. The id is inserted before the signal, so
// isConnectionAdmitted is already true inside any slot.
void ConnectionVerificationService::admit(const QString &connectionId)
{
    m_admitted.insert(connectionId);
    Q_EMIT connectionAdmitted(connectionId);
}

// On success each device_info field falls back in turn: name, then deviceName, then "Server"; ip,
// then address, then an empty string; type defaults to "Server"; id goes through textOrNull. A
// failure response carries neither auto_trust nor device_info.
void ConnectionVerificationService::sendVerificationResponse(WebSocketChannel *channel, bool success,
                                                             const QString &message,
                                                             const std::optional<ResponseDeviceInfo> &deviceInfo)
{
    Json response = Json::object();
    response["type"] = "verification_response";
    response["protocolVersion"] = "1.0";
    response["success"] = success;
    response["message"] = JsonText::toStd(message);
    response["timestamp"] = JsonText::toStd(m_timers.nowUtcIso());
    if (success) {
        const ResponseDeviceInfo info = deviceInfo.value_or(ResponseDeviceInfo{});
        response["auto_trust"] = true;
        Json device = Json::object();
        device["id"] = JsonText::textOrNull(info.id);
        device["name"] = JsonText::toStd(info.name.value_or(info.deviceName.value_or(QStringLiteral("Server"))));
        device["type"] = JsonText::toStd(info.deviceType.value_or(QStringLiteral("Server")));
        device["ip"] = JsonText::toStd(info.ip.value_or(info.address.value_or(QString())));
        response["device_info"] = device;
    }
    sendJson(channel, response, "verification_response");
}

// The message describes this desktop, not the client: name is the system device name, and both id
// and senderId are deviceId. deviceType defaults to "Unknown Device" and port to JSON null.
void ConnectionVerificationService::sendVerificationSuccess(WebSocketChannel *channel, const QString &deviceId,
                                                            const std::optional<QString> &deviceType,
                                                            const std::optional<QString> &address,
                                                            const std::optional<int> &port)
{
    Json message = Json::object();
    message["type"] = "device_info";
    message["id"] = JsonText::toStd(deviceId);
    message["name"] = JsonText::toStd(DeviceNameResolver::getSystemDeviceName());
    message["deviceType"] = JsonText::toStd(deviceType.value_or(QStringLiteral("Unknown Device")));
    message["nickname"] = "Server";
    message["isConnected"] = true;
    message["timestamp"] = JsonText::toStd(m_timers.nowLocalIso());
    message["address"] = JsonText::textOrNull(address);
    message["port"] = port ? Json(*port) : Json(nullptr);
    message["senderId"] = JsonText::toStd(deviceId);
    message["isWebDevice"] = false;
    sendJson(channel, message, "device_info");
}

void ConnectionVerificationService::sendVerificationSuccessSimple(WebSocketChannel *channel)
{
    sendVerificationSuccess(channel, serverIdOrUnknown(), DeviceNameResolver::getSystemDeviceName());
}

// Called after every removal. An empty list closes the dialog and forgets the code, so the next
// connection gets a fresh code even inside the 60 s window.
void ConnectionVerificationService::updateOrCloseDialog()
{
    if (m_requests.isEmpty()) {
        m_dialog.closeVerificationDialog();
        forgetCode();
    } else {
        m_dialog.updatePendingDevices(m_requests);
    }
}

void ConnectionVerificationService::forgetCode()
{
    m_currentCode.reset();
    m_codeGeneratedAt = 0;
}

// Removes the connection's admission and pending request. A still-open challenge is left for its
// own timer or response to erase.
void ConnectionVerificationService::cleanupVerificationForConnection(const QString &connectionId)
{
    m_admitted.remove(connectionId);
    // The challenge stays for its timer, but leads nowhere once the connection is gone.
    const auto challenge = m_challenges.find(connectionId);
    if (challenge != m_challenges.end())
        challenge->channel = nullptr;
    const qsizetype index = indexOfRequest(connectionId);
    if (index < 0)
        return;
    m_requests.removeAt(index);
    updateOrCloseDialog();
}

// A chain of single shots instead of a repeating timer: once disposed, the pending shot returns
// without scheduling another, and the sweep stops.
void ConnectionVerificationService::scheduleTimeoutCheck()
{
    m_timers.singleShot(timeoutCheckIntervalMs, this, [this] {
        if (m_disposed)
            return;
        checkTimeouts();
        scheduleTimeoutCheck();
    });
}

// Walks the list backwards so removeAt never shifts entries not yet visited, and prepends ids so
// they come out in list order. Example: requests A then B, both issued at t=0 and checked at
// now=60001, are both removed and the handler gets [A, B].
void ConnectionVerificationService::checkTimeouts()
{
    if (m_requests.isEmpty())
        return;
    const qint64 now = m_timers.nowMs();
    QStringList expired;
    for (qsizetype i = m_requests.size() - 1; i >= 0; --i) {
        if (now - m_requests[i].codeIssuedAt > codeLifetimeMs) {
            expired.prepend(m_requests[i].verificationId);
            m_requests.removeAt(i);
        }
    }
    if (expired.isEmpty())
        return;
    qCInfo(lcConnectionVerificationService) << "Pending verifications expired:" << expired.size();
    // The handler hears of the expired ids before the dialog is updated. Without a handler the
    // requests are simply dropped.
    if (m_rejectionHandler)
        m_rejectionHandler(expired);
    updateOrCloseDialog();
}

// Passed to the dialog as its reject callback. The ids go to the rejection handler at once.
// Closing the dialog, clearing the list and forgetting the code wait for the next event-loop turn,
// after the current call has returned.
void ConnectionVerificationService::_rejectAllPendingVerifications()
{
    QStringList ids;
    for (const VerificationRequest &request : std::as_const(m_requests))
        ids.append(request.verificationId);
    qCInfo(lcConnectionVerificationService) << "Rejecting pending verifications:" << ids.size();
    if (!ids.isEmpty() && m_rejectionHandler)
        m_rejectionHandler(ids);
    QTimer::singleShot(0, this, [this] {
        m_dialog.closeVerificationDialog();
        m_requests.clear();
        forgetCode();
    });
}

// Stops the sweep and any work that resumes after an await, and drops pending requests and the
// code. Open challenges and admitted ids are kept.
void ConnectionVerificationService::dispose()
{
    m_disposed = true;
    m_requests.clear();
    forgetCode();
}
