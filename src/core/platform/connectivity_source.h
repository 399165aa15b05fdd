#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

// The active connection types of this machine: "wifi", "ethernet", "mobile", "vpn", "other",
// or just "none". typesChanged is emitted whenever the list may have changed.
class ConnectivitySource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    virtual QStringList currentTypes() = 0;

Q_SIGNALS:
    void typesChanged(const QStringList &types);
};

// QNetworkInformation when a backend loads; otherwise the interface list, polled every 2 s.
class SystemConnectivitySource final : public ConnectivitySource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemConnectivitySource)

public:
    static constexpr int pollIntervalMs = 2000;

    explicit SystemConnectivitySource(QObject *parent = nullptr);
    QStringList currentTypes() override;
    // What the interface list says, for machines without a network-information backend.
    static QStringList typesFromInterfaces();

private:
    void poll();

    bool m_useBackend = false;
    QTimer m_pollTimer;
    QStringList m_lastTypes;
};
