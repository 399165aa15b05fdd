/*
 * Picks candidate LAN IPv4 addresses for this machine from two injected sources: the default route
 * and the interface list. A default-route address comes first. Interface addresses follow, ordered
 * wired, wireless, other, after dropping interfaces whose names contain a listed fragment;
 * duplicates are skipped. Only the 10., 192.168. and 172.16–31 ranges qualify, and a looser pass
 * runs only when nothing qualifies. Every check compares text prefixes rather than parsed
 * addresses.
 */
#include "utils/network_utility.h"

#include "platform/default_route.h"
#include "platform/network_interfaces.h"
#include "platform/process_runner.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNetworkUtility, "NetworkUtility")

namespace {

// Virtual, tunnel, mobile and loopback interfaces never carry the advertised address.
const char *const excludedFragments[] = {
    "cellular", "rmnet", "pdp", "ppp", "wwan", "wwlan", "tun", "tap", "vpn", "utun", "ipsec",
    "docker", "veth", "vmnet", "vboxnet", "virbr", "vethernet", "awdl", "llw", "wsl", "virtual", "loopback",
};

// Keeps first-seen order, which preserves the ranking built by the caller.
void appendUnique(QStringList &list, const QString &value)
{
    if (!list.contains(value))
        list.append(value);
}

} // namespace

NetworkUtility::NetworkUtility(const NetworkInterfaceSource &interfaces, DefaultRouteSource &defaultRoute)
    : m_interfaces(interfaces)
    , m_defaultRoute(defaultRoute)
{
}

// Function-local statics build the platform sources once, and the utility holds references to
// them; static lifetime keeps those sources alive as long as the utility.
NetworkUtility &NetworkUtility::instance()
{
    static SystemNetworkInterfaces interfaces;
#ifdef Q_OS_WIN
    static QProcessRunner runner;
    static PowerShellDefaultRoute defaultRoute(runner);
#else
    static ProcRouteDefaultRoute defaultRoute(QStringLiteral("/proc/net/route"), interfaces);
#endif
    static NetworkUtility utility(interfaces, defaultRoute);
    return utility;
}

bool NetworkUtility::isValidLocalIP(const QString &address)
{
    // Link-local addresses are rejected before any private range is tried.
    if (address.startsWith(QLatin1String("169.254.")))
        return false;
    if (address.startsWith(QLatin1String("192.168.")) || address.startsWith(QLatin1String("10.")))
        return true;
    if (address.startsWith(QLatin1String("172."))) {
        bool ok = false;
        const int second = address.section(QLatin1Char('.'), 1, 1).toInt(&ok);
        return ok && second >= 16 && second <= 31;
    }
    return false;
}

bool NetworkUtility::isExcludedInterface(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *fragment : excludedFragments) {
        if (lower.contains(QLatin1String(fragment)))
            return true;
    }
    return false;
}

NetworkUtility::InterfaceGroup NetworkUtility::groupOf(const QString &name)
{
    const QString lower = name.toLower();
    // Checked before the wireless test: a name starting with "en" is wired unless it contains
    // "wifi", so "enp3s0" is wired and "wlan0" falls through to wireless.
    if (lower.startsWith(QLatin1String("eth"))
        || (lower.startsWith(QLatin1String("en")) && !lower.contains(QLatin1String("wifi"))))
        return InterfaceGroup::wired;
    if (lower.contains(QLatin1String("wifi")) || lower.contains(QLatin1String("wlan"))
        || lower.startsWith(QLatin1String("wl")))
        return InterfaceGroup::wireless;
    return InterfaceGroup::other;
}

QCoro::Task<std::optional<QString>> NetworkUtility::findBestLocalIp()
{
    // Returns the first entry of the ranked list, so a valid default-route address wins over every
    // interface address.
    const QStringList candidates = co_await getValidIpAddresses();
    if (candidates.isEmpty())
        co_return std::nullopt;
    co_return candidates.first();
}

QCoro::Task<std::optional<QString>> NetworkUtility::_getPrimaryIpByRouting()
{
    const QStringList lines = co_await m_defaultRoute.defaultRouteAddresses();
    for (const QString &line : lines) {
        // Route entries are tried in order; the first one in a private range is returned.
        if (isValidLocalIP(line))
            co_return line;
    }
    qCDebug(lcNetworkUtility, "默认路由没有可用的局域网地址");
    co_return std::nullopt;
}

QStringList NetworkUtility::_getSortedValidIPs() const
{
    QStringList wired, wireless, other;
    for (const InterfaceAddresses &interface : m_interfaces.interfaces()) {
        if (isExcludedInterface(interface.name))
            continue;
        // Binds a reference to one of the three lists so that the inner loop appends to the right
        // group.
        QStringList &group = groupOf(interface.name) == InterfaceGroup::wired      ? wired
                             : groupOf(interface.name) == InterfaceGroup::wireless ? wireless
                                                                                   : other;
        for (const QString &address : interface.addresses) {
            if (isValidLocalIP(address))
                group.append(address);
        }
    }
    // The concatenation sets the ranking; within each group, addresses keep the order in which the
    // source reported them.
    return wired + wireless + other;
}

QCoro::Task<QStringList> NetworkUtility::getValidIpAddresses()
{
    QStringList candidates;
    const std::optional<QString> primary = co_await _getPrimaryIpByRouting();
    if (primary)
        candidates.append(*primary);
    for (const QString &address : _getSortedValidIPs())
        appendUnique(candidates, address);
    if (candidates.isEmpty()) {
        // Last resort: any address that is not link-local or loopback, whatever its range.
        for (const InterfaceAddresses &interface : m_interfaces.interfaces()) {
            for (const QString &address : interface.addresses) {
                // Here excluded interfaces and addresses outside the private ranges are allowed;
                // only the 169.254. and 127. prefixes are dropped.
                if (!address.startsWith(QLatin1String("169.254.")) && !address.startsWith(QLatin1String("127.")))
                    appendUnique(candidates, address);
            }
        }
    }
    co_return candidates;
}
