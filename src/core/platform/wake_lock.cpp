/*
 * Provides one process-wide wake lock that tests can replace through setInstance, and a system
 * lock that asks the desktop session bus to inhibit the screen saver. The system lock keeps the
 * cookie returned by Inhibit so that disable can hand the same cookie back to UnInhibit.
 */
#include "platform/wake_lock.h"

#include <QLoggingCategory>

#ifdef TESSALY_HAVE_QTDBUS
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>
#endif

Q_LOGGING_CATEGORY(lcWakeLock, "WakeLock")

namespace {
WakeLock *s_override = nullptr;
}

WakeLock &WakeLock::instance()
{
    // An installed override always wins; passing nullptr to setInstance brings back the built-in
    // lock. That lock is created on first use.
    if (s_override)
        return *s_override;
    static SystemWakeLock lock;
    return lock;
}

void WakeLock::setInstance(WakeLock *lock)
{
    s_override = lock;
}

SystemWakeLock::SystemWakeLock() = default;

SystemWakeLock::~SystemWakeLock()
{
    // disable returns at once when the lock is off, so destroying an idle lock makes no bus call.
    disable();
}

void SystemWakeLock::enable()
{
    // A repeated enable does nothing, so a second Inhibit can never overwrite the cookie of the
    // first.
    if (m_enabled)
        return;
    // The flag is set before the bus call, so isEnabled reports true even when no inhibition was
    // granted.
    m_enabled = true;
#ifdef TESSALY_HAVE_QTDBUS
    QDBusInterface screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                               QStringLiteral("org.freedesktop.ScreenSaver"), QDBusConnection::sessionBus());
    if (screenSaver.isValid()) {
        const QDBusReply<quint32> reply =
            screenSaver.call(QStringLiteral("Inhibit"), QStringLiteral("Tessaly"), QStringLiteral("File transfer"));
        if (reply.isValid()) {
            m_cookie = reply.value();
            m_inhibited = true;
            qCInfo(lcWakeLock, "屏幕常亮已开启 (ScreenSaver)");
            return;
        }
    }
#endif
    // No inhibition service here (a server without a desktop session): nothing to hold.
    qCInfo(lcWakeLock, "屏幕常亮已开启 (无系统服务，仅记录)");
}

void SystemWakeLock::disable()
{
    if (!m_enabled)
        return;
    m_enabled = false;
#ifdef TESSALY_HAVE_QTDBUS
    // There is a cookie to return only when Inhibit answered.
    if (m_inhibited) {
        QDBusInterface screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"),
                                   QStringLiteral("/org/freedesktop/ScreenSaver"),
                                   QStringLiteral("org.freedesktop.ScreenSaver"), QDBusConnection::sessionBus());
        screenSaver.call(QStringLiteral("UnInhibit"), m_cookie);
        m_inhibited = false;
    }
#endif
    qCInfo(lcWakeLock, "屏幕常亮已关闭");
}
