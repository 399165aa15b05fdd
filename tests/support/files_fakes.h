#pragma once

#include "platform/wake_lock.h"

#include <QString>

// A wake lock that records the switch and how often it was turned on.
class FakeWakeLock final : public WakeLock
{
public:
    void enable() override
    {
        m_enabled = true;
        ++enableCount;
    }
    void disable() override { m_enabled = false; }
    bool isEnabled() const override { return m_enabled; }

    int enableCount = 0;

private:
    bool m_enabled = false;
};

#include "platform/connectivity_source.h"

// Connection types as a test sets them; report() delivers a change event.
class FakeConnectivitySource final : public ConnectivitySource
{
public:
    QStringList types{QStringLiteral("wifi")};
    QStringList currentTypes() override { return types; }
    void report(const QStringList &newTypes)
    {
        types = newTypes;
        Q_EMIT typesChanged(newTypes);
    }
};
