/*
 * Declares the admission service, the result verifyCode returns, and the set of collaborators it
 * is built from. Every collaborator is held by reference, so the service depends on objects it
 * does not own.
 */
#pragma once

#include "models/verification_request.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class DeviceManagerService;
class PairingCrypto;
class WebSocketChannel;
class SettingsService;
class TimerSource;
class TrustedDeviceService;
class VerificationDialogService;

// shouldDisconnect is true only after the last allowed wrong code. An unknown or expired request
// fails with it false.
struct VerificationResult
{
    bool success = false;
    QString message;
    bool shouldDisconnect = false;
};

// Decides how each connection is admitted: a trusted device signs a challenge, any other
// enters the six-digit code the desktop shows, and with verification off every connection
// is admitted at once. One code serves every connection that arrives within its 60 s.
class ConnectionVerificationService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionVerificationService)

public:
    // Used for reusing the shared code, the timeout field sent to clients, and both expiry checks.
    // Ages are compared with >, so a code exactly 60000 ms old is still accepted.
    static constexpr qint64 codeLifetimeMs = 60000;
    // How long a trusted device has to answer before it is sent to the code path.
    static constexpr int trustChallengeTimeoutMs = 10000;
    // Interval of the expiry sweep. A request may stay listed up to this long past its code's
    // lifetime, though verifyCode already refuses it.
    static constexpr int timeoutCheckIntervalMs = 5000;
    // The wrong entry that reaches this count removes the request and asks for a disconnect.
    static constexpr int maxAttempts = 3;
    static constexpr int codeLength = 6;

    // Messages returned in VerificationResult by verifyCode.
    static inline const QString successText = QStringLiteral("验证成功");
    static inline const QString invalidRequestText = QStringLiteral("验证失败：无效的验证请求");
    static inline const QString expiredText = QStringLiteral("验证失败：验证码已过期");
    static inline const QString mismatchText = QStringLiteral("验证失败：验证码不匹配");
    static inline const QString processingErrorText = QStringLiteral("Verification processing error");

    using AddressLookup = std::function<std::optional<QString>(WebSocketChannel *)>;
    using RejectionHandler = std::function<void(const QStringList &connectionIds)>;

    // Held by reference; each collaborator must outlive the service.
    struct Collaborators
    {
        SettingsService &settings;
        DeviceManagerService &devices;
        TrustedDeviceService &trustedDevices;
        PairingCrypto &crypto;
        VerificationDialogService &dialog;
        TimerSource &timers;
    };

    explicit ConnectionVerificationService(const Collaborators &collaborators, QObject *parent = nullptr);
    ~ConnectionVerificationService() override;

    static ConnectionVerificationService &instance();
    static void setInstance(ConnectionVerificationService *service);

    // Called once per new WebSocket after it is registered.
    QCoro::Task<> requestVerification(WebSocketChannel *channel, QString connectionId, AddressLookup connectionAddress,
                                      std::optional<nlohmann::ordered_json> deviceInfo);
    // verificationId is the connection id given to requestVerification.
    VerificationResult verifyCode(const QString &code, const QString &verificationId);
    void handleTrustResponse(const QString &connectionId, const nlohmann::ordered_json &message);

    bool hasVerificationRequest(const QString &connectionId) const;
    std::optional<VerificationRequest> getVerificationRequest(const QString &connectionId) const;
    // Returns a copy of the pending list, in arrival order.
    QList<VerificationRequest> pendingRequests() const { return m_requests; }
    void updatePublicKey(const QString &connectionId, const QString &publicKey);
    void updateDeviceInfo(const QString &connectionId, const nlohmann::ordered_json &deviceInfo);
    bool hasTrustChallenge(const QString &connectionId) const { return m_challenges.contains(connectionId); }

    // Whether the connection passed pairing (code, trust challenge, or verification off).
    bool isConnectionAdmitted(const QString &connectionId) const { return m_admitted.contains(connectionId); }

    // Every field is optional. sendVerificationResponse prefers name over deviceName and ip over
    // address.
    struct ResponseDeviceInfo
    {
        std::optional<QString> id;
        std::optional<QString> name;
        std::optional<QString> deviceName;
        std::optional<QString> deviceType;
        std::optional<QString> ip;
        std::optional<QString> address;
    };
    void sendVerificationResponse(WebSocketChannel *channel, bool success, const QString &message,
                                  const std::optional<ResponseDeviceInfo> &deviceInfo = std::nullopt);
    void sendVerificationSuccess(WebSocketChannel *channel, const QString &deviceId,
                                 const std::optional<QString> &deviceType = std::nullopt,
                                 const std::optional<QString> &address = std::nullopt,
                                 const std::optional<int> &port = std::nullopt);
    void sendVerificationSuccessSimple(WebSocketChannel *channel);

    void cleanupVerificationForConnection(const QString &connectionId);
    // Receives the ids of requests that expired or were rejected from the dialog. What happens to
    // those connections is left to the handler.
    void setRejectionHandler(RejectionHandler handler) { m_rejectionHandler = std::move(handler); }
    void _rejectAllPendingVerifications();
    void dispose();

Q_SIGNALS:
    // A connection was admitted, by code, by trust, or because verification is off.
    void connectionAdmitted(const QString &connectionId);

private:
    // Holds what is needed to fall back to requestCode if the challenge fails. channel is a
    // QPointer, so a destroyed socket reads as null.
    struct TrustChallengeInfo
    {
        QString challenge;
        QString deviceId;
        QPointer<WebSocketChannel> channel;
        AddressLookup connectionAddress;
        std::optional<nlohmann::ordered_json> deviceInfo;
        bool completed = false;
    };

    void completeTrustChallenge(const QString &connectionId, bool result);
    void requestCode(WebSocketChannel *channel, const QString &connectionId, const AddressLookup &connectionAddress,
                     const std::optional<nlohmann::ordered_json> &deviceInfo);
    void admit(const QString &connectionId);
    void updateOrCloseDialog();
    void forgetCode();
    void scheduleTimeoutCheck();
    void checkTimeouts();
    QString generateCode() const;
    QString serverIdOrUnknown() const;
    qsizetype indexOfRequest(const QString &connectionId) const;

    SettingsService &m_settings;
    DeviceManagerService &m_devices;
    TrustedDeviceService &m_trustedDevices;
    PairingCrypto &m_crypto;
    VerificationDialogService &m_dialog;
    TimerSource &m_timers;

    // At most one entry per connection, in arrival order; emptied whenever a new code is made.
    QList<VerificationRequest> m_requests;
    QHash<QString, TrustChallengeInfo> m_challenges;
    // Empty means the next request generates a new code.
    std::optional<QString> m_currentCode;
    // Milliseconds from TimerSource::nowMs; 0 once the code is forgotten.
    qint64 m_codeGeneratedAt = 0;
    // Filled only by admit(); cleared per connection in cleanupVerificationForConnection.
    QSet<QString> m_admitted;
    RejectionHandler m_rejectionHandler;
    // Set by dispose(); checked by the sweep and after each suspension point.
    bool m_disposed = false;
};
