#pragma once

#include <QString>
#include <memory>

// Keeps the machine (and its screen) awake while switched on. A single on/off switch, not a
// counter: whoever switches it off ends it for everyone.
class WakeLock
{
public:
    virtual ~WakeLock() = default;
    virtual void enable() = 0;
    virtual void disable() = 0;
    virtual bool isEnabled() const = 0;

    // The process-wide lock of this platform, unless a test installed another.
    static WakeLock &instance();
    static void setInstance(WakeLock *lock);
};

// The freedesktop screen-saver inhibition over the session bus when the build has QtDBus
// and a bus answers; otherwise it only records and logs the switch.
class SystemWakeLock final : public WakeLock
{
public:
    SystemWakeLock();
    ~SystemWakeLock() override;
    SystemWakeLock(const SystemWakeLock &) = delete;
    SystemWakeLock &operator=(const SystemWakeLock &) = delete;

    void enable() override;
    void disable() override;
    bool isEnabled() const override { return m_enabled; }

private:
    bool m_enabled = false;
    quint32 m_cookie = 0;
    bool m_inhibited = false;
};
