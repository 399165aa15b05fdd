/*
 * Checks how NetworkUtility judges addresses and interface names, and how it ranks candidate local
 * addresses. Fake interface and default-route sources are injected, so no real network is read. It
 * also checks the two default-route readers: PowerShellDefaultRoute through a scripted
 * ProcessRunner that records what it was asked to run, and ProcRouteDefaultRoute's parser fed
 * kernel route tables as text. Coroutine results are awaited synchronously with QCoro::waitFor.
 */
#include "utils/network_utility.h"

#include "platform/default_route.h"
#include "platform/process_runner.h"
#include "server_test_environment.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

TEST(NetworkUtilityTest, privateAddressTest)
{
    const std::pair<const char *, bool> cases[] = {
        {"172.16.0.5", true}, {"172.31.255.1", true}, {"172.15.0.1", false}, {"172.32.0.1", false},
        {"172.x.0.1", false}, {"169.254.3.4", false}, {"10.0.0.2", true},    {"192.168.1.20", true},
        {"203.0.113.7", false}, {"fe80::1", false},   {"fd00::1", false},    {"127.0.0.1", false},
        {"192.169.0.1", false},
    };
    for (const auto &[address, valid] : cases)
        EXPECT_EQ(NetworkUtility::isValidLocalIP(QString::fromLatin1(address)), valid) << address;
}

TEST(NetworkUtilityTest, interfaceNamesAreGroupedAndFiltered)
{
    using Group = NetworkUtility::InterfaceGroup;
    // The cases pin the expected groups. eth, enp and en0 names and "Ethernet" are wired, while
    // wlp2s0 and "WLAN" are wireless. enwifi0 is expected wireless despite its en prefix, and
    // "Wi-Fi" and bond0 are expected in other.
    const std::pair<const char *, Group> groups[] = {
        {"eth0", Group::wired},      {"Ethernet", Group::wired},  {"enp3s0", Group::wired},
        {"en0", Group::wired},       {"enwifi0", Group::wireless}, {"WLAN", Group::wireless},
        {"wlp2s0", Group::wireless}, {"Wi-Fi", Group::other},      {"bond0", Group::other},
    };
    for (const auto &[name, group] : groups)
        EXPECT_EQ(NetworkUtility::groupOf(QString::fromLatin1(name)), group) << name;

    // Each of these names must be excluded, while the plain "Ethernet" name checks the filter is
    // not so broad that it catches a real adapter.
    for (const char *name : {"vEthernet (WSL)", "docker0", "utun3", "tap0", "Loopback Pseudo-Interface 1", "rmnet_data0",
                             "VirtualBox Host-Only", "veth1234", "virbr0"})
        EXPECT_TRUE(NetworkUtility::isExcludedInterface(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(NetworkUtility::isExcludedInterface(QStringLiteral("Ethernet")));
}

// One ranking scenario: the interfaces the fake reports, the addresses the fake default route
// returns, and the full best-first list expected.
struct ChoiceCase
{
    const char *name;
    QList<InterfaceAddresses> interfaces;
    QStringList defaultRoute;
    QStringList expected;
};

TEST(NetworkUtilityTest, candidatesBestFirst)
{
    // The cases fix the ranking rules. A private default-route address goes first, then wired
    // before wireless. Public default-route addresses and excluded interfaces are skipped while a
    // usable address exists, and only when none exists do excluded or public addresses serve as
    // fallback. Repeats collapse to one, and loopback plus link-local alone leave an empty list.
    const ChoiceCase cases[] = {
        {"wired before wireless",
         {{"WLAN", {"192.168.1.30"}}, {"Ethernet", {"192.168.1.20"}}},
         {},
         {"192.168.1.20", "192.168.1.30"}},
        {"the default route's address first",
         {{"Ethernet", {"192.168.1.20"}}, {"WLAN", {"192.168.1.30"}}},
         {"fe80::1", "192.168.1.30"},
         {"192.168.1.30", "192.168.1.20"}},
        {"a public default route address is passed over",
         {{"Ethernet", {"192.168.1.20"}}},
         {"203.0.113.9"},
         {"192.168.1.20"}},
        {"virtual interfaces never contribute while others do",
         {{"vEthernet (WSL)", {"172.20.0.1"}}, {"Wi-Fi", {"10.1.1.5"}}},
         {},
         {"10.1.1.5"}},
        {"the fallback takes an excluded interface's address when nothing else exists",
         {{"vEthernet (WSL)", {"172.20.0.1"}}},
         {},
         {"172.20.0.1"}},
        {"the fallback takes a public address",
         {{"Ethernet", {"203.0.113.7", "2001:db8::7"}}},
         {},
         {"203.0.113.7", "2001:db8::7"}},
        {"no duplicates", {{"eth0", {"10.0.0.2", "10.0.0.2"}}, {"eth1", {"10.0.0.2"}}}, {"10.0.0.2"}, {"10.0.0.2"}},
        {"nothing at all", {{"lo", {"127.0.0.1"}}, {"eth0", {"169.254.1.1"}}}, {}, {}},
    };
    for (const ChoiceCase &c : cases) {
        // Fresh fakes per case, so no scenario leaks interfaces or routes into the next.
        FakeNetworkInterfaces interfaces;
        interfaces.list = c.interfaces;
        FakeDefaultRoute route;
        route.addresses = c.defaultRoute;
        NetworkUtility utility(interfaces, route);
        EXPECT_EQ(QCoro::waitFor(utility.getValidIpAddresses()), c.expected) << c.name;
        const auto best = QCoro::waitFor(utility.findBestLocalIp());
        // findBestLocalIp must agree with the head of the list. For an empty list value(0) gives
        // an empty QString, matching an empty optional mapped through value_or.
        EXPECT_EQ(best.value_or(QString()), c.expected.value(0)) << c.name;
    }
}

// Stands in for process launching: it records the last program and arguments and answers with
// whatever result the test set, without starting anything.
class ScriptedRunner final : public ProcessRunner
{
public:
    ProcessResult result;
    QString program;
    QStringList arguments;
    // The int parameter is ignored, and each call overwrites the recorded program and arguments.
    QCoro::Task<ProcessResult> run(const QString &p, const QStringList &a, int) override
    {
        program = p;
        arguments = a;
        ProcessResult scripted = result; // g++ 12 would move from a member named in co_return
        co_return scripted;
    }
};

TEST(NetworkUtilityTest, powerShellDefaultRoute)
{
    ScriptedRunner runner;
    PowerShellDefaultRoute route(runner);
    // Output with CRLF endings, surrounding spaces and blank lines must come back as just the two
    // trimmed addresses, in order.
    runner.result = {true, 0, "\r\n  192.168.1.30  \r\n\r\n10.0.0.4\r\n"};
    EXPECT_EQ(QCoro::waitFor(route.defaultRouteAddresses()), (QStringList{"192.168.1.30", "10.0.0.4"}));
    EXPECT_EQ(runner.program, QStringLiteral("powershell"));
    ASSERT_EQ(runner.arguments.size(), 3);
    EXPECT_EQ(runner.arguments[0], QStringLiteral("-NoProfile"));
    EXPECT_EQ(runner.arguments[1], QStringLiteral("-Command"));
    // Only the start of the script is pinned, so later lines of it can change without breaking the
    // test.
    EXPECT_TRUE(runner.arguments[2].startsWith(QStringLiteral("$defaultRoute = Get-NetRoute -DestinationPrefix '0.0.0.0/0' |\n")));

    // A nonzero exit code discards the output even though it holds an address.
    runner.result = {true, 1, "192.168.1.30\n"};
    EXPECT_TRUE(QCoro::waitFor(route.defaultRouteAddresses()).isEmpty()) << "a failing query gives nothing";
    // A run reported as not started, with no output, also yields an empty list.
    runner.result = {false, -1, {}};
    EXPECT_TRUE(QCoro::waitFor(route.defaultRouteAddresses()).isEmpty()) << "no PowerShell gives nothing";
}

TEST(NetworkUtilityTest, kernelRouteTable)
{
    // Column header as the kernel writes it, including the padded Gateway column and the double
    // tab before MTU; every case but the garbage one starts with it.
    const QByteArray header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case
    {
        const char *name;
        QByteArray table;
        const char *expected;
    };
    // A default route is a row whose destination column is all zeros. Among several, the lowest
    // metric (100 over 600) picks the interface. A zero gateway disqualifies the row, and input
    // with no such row or no table at all yields an empty name.
    const Case cases[] = {
        {"one default route", header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"lowest metric wins", header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                        "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"a default route without a next hop is not one", header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"no default route", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
        {"garbage", "not a table\n\n\t\t\n", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProcRouteDefaultRoute::defaultRouteInterface(c.table), QString::fromLatin1(c.expected)) << c.name;
}

} // namespace
