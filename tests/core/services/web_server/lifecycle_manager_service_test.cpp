/*
 * Tests NetworkConnectivityService's change detection and LifecycleManagerService's reactions to
 * app life-cycle and network changes. LifecycleTest builds the service on a fake server made of
 * lambdas that count stops, starts and overlapping binds and record broadcasts and errors. The
 * service uses the manager and coordinator from FilesTransferFixture. It is constructed after the
 * fields the lambdas capture because members initialise in declaration order. A
 * FakeConnectivitySource drives network reports, and waitUntil or QCoro::waitFor pump the event
 * loop until the service has reacted.
 */
#include "services/web_server/lifecycle_manager_service.h"

#include "services/network_connectivity_service.h"
#include "support/files_fakes.h"
#include "support/files_transfer_fixture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace {

using Json = nlohmann::ordered_json;

// A server that only records: how many starts overlap, and what was broadcast.
class LifecycleTest : public ::testing::Test, public FilesTransferFixture
{
protected:
    // Short network waits keep restarts quick, and the observer is registered so life-cycle calls
    // reach the service.
    LifecycleTest()
    {
        network.initialize();
        lifecycle.setNetworkWaits(20, 10);
        lifecycle.registerLifecycleObserver();
    }

    // The callbacks are, in order: stop, start, is-running, server id, broadcast, open-connection
    // count and error report; the last one is left default.
    LifecycleManagerService::Server server()
    {
        return {
            [this]() -> QCoro::Task<> {
                ++stops;
                running = false;
                co_return;
            },
            [this]() -> QCoro::Task<std::optional<QString>> {
                // binding counts starts in flight and maxBinding keeps the highest overlap; the 30
                // ms sleep widens the window in which two binds could overlap.
                ++binding;
                maxBinding = std::max(maxBinding, binding);
                co_await QCoro::sleepFor(std::chrono::milliseconds(30));
                --binding;
                ++starts;
                // While the source reports "none" the start leaves running unset and returns "no
                // address" if running is false.
                if (!source.currentTypes().contains(QStringLiteral("none")))
                    running = true;
                co_return running ? std::nullopt : std::optional<QString>(QStringLiteral("no address"));
            },
            [this] { return running; },
            [] { return QStringLiteral("server_1"); },
            [this](const Json &message) { broadcasts.push_back(message); },
            [this] { return openConnections; },
            [this](const QString &error) { errors.append(error); },
            {},
        };
    }

    // Announces a 10-byte incoming file in 3 chunks of 4 from "web_phone", so a transfer is
    // active.
    void announceReceive()
    {
        QCoro::waitFor(coordinator->handleFileInfo(Json{{"transferId", FileChunk::generateTransferId().toStdString()},
                                                        {"filename", "a.bin"},
                                                        {"size", 10},
                                                        {"chunkSize", 4},
                                                        {"totalChunks", 3},
                                                        {"senderId", "web_phone"}}));
    }

    FakeConnectivitySource source;
    NetworkConnectivityService network{source};
    bool running = true;
    int stops = 0;
    int starts = 0;
    int binding = 0;
    int maxBinding = 0;
    int openConnections = 0;
    std::vector<Json> broadcasts;
    QStringList errors;
    // Declared last so the counters, network and server lambdas it relies on already exist.
    LifecycleManagerService lifecycle{server(), network, *manager};
};

} // namespace

TEST(NetworkConnectivityService, SignificantChangesAndStatus)
{
    struct Case
    {
        QStringList before;
        QStringList after;
        bool significant;
    };
    // Order does not matter ("ethernet,wifi" equals "wifi,ethernet"), any added or replaced type
    // is significant, and going from "none" to an empty list is not.
    const Case cases[] = {
        {{QStringLiteral("wifi")}, {QStringLiteral("wifi")}, false},
        {{QStringLiteral("none")}, {QStringLiteral("wifi")}, true},
        {{QStringLiteral("wifi")}, {QStringLiteral("none")}, true},
        {{QStringLiteral("wifi")}, {QStringLiteral("ethernet")}, true},
        {{QStringLiteral("wifi")}, {QStringLiteral("wifi"), QStringLiteral("ethernet")}, true},
        {{QStringLiteral("ethernet"), QStringLiteral("wifi")}, {QStringLiteral("wifi"), QStringLiteral("ethernet")}, false},
        {{QStringLiteral("none")}, {}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NetworkConnectivityService::_hasSignificantNetworkChange(c.before, c.after), c.significant)
            << c.before.join(QLatin1Char(',')).toStdString() << " -> " << c.after.join(QLatin1Char(',')).toStdString();

    FakeConnectivitySource source;
    NetworkConnectivityService service(source);
    QSignalSpy statuses(&service, &NetworkConnectivityService::networkStatusChanged);
    QSignalSpy changes(&service, &NetworkConnectivityService::networkChanged);
    // The first status comes from the source's initial report, which is "wifi".
    service.initialize();
    EXPECT_EQ(service.status(), NetworkStatus::connected);
    source.report({QStringLiteral("wifi")});
    EXPECT_EQ(changes.size(), 0);
    source.report({QStringLiteral("none")});
    EXPECT_EQ(service.status(), NetworkStatus::disconnected);
    EXPECT_FALSE(service.isConnected());
    EXPECT_EQ(changes.size(), 1);
    // One status signal from initialize() and one from the disconnect; only the disconnect counts
    // as a change.
    EXPECT_EQ(statuses.size(), 2);
}

TEST_F(LifecycleTest, BackgroundDuringTransferNarrowsTheWindowAndTellsDevices)
{
    QList<bool> calls;
    int marker = 0;
    // Both registrations use the same key, and calls gets one entry per change, so the second
    // registration does not double the notifications.
    lifecycle.addBackgroundTransferCallback(&marker, [&](bool active) { calls.append(active); });
    lifecycle.addBackgroundTransferCallback(&marker, [&](bool active) { calls.append(active); });
    announceReceive();
    QCoro::waitFor(lifecycle.didChangeAppLifecycleState(AppLifecycleState::paused));
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0]["isBackground"], true);
    // Background mode widens the timeout to 60000 and lowers concurrent chunks to 2; foreground
    // returns to 30000 and 3.
    EXPECT_EQ(broadcasts[0]["transferTimeout"], 60000);
    EXPECT_EQ(broadcasts[0]["maxConcurrentChunks"], 2);
    EXPECT_EQ(broadcasts[0]["senderId"], "server_1");
    EXPECT_EQ(manager->config().maxConcurrentChunks, 2);
    EXPECT_TRUE(lifecycle.isBackgroundTransfer());
    EXPECT_EQ(calls, QList<bool>{true});

    // Back with no open connection: leaves background mode, no restart needed.
    QCoro::waitFor(lifecycle.didChangeAppLifecycleState(AppLifecycleState::resumed));
    EXPECT_EQ(broadcasts.back()["isBackground"], false);
    EXPECT_EQ(broadcasts.back()["transferTimeout"], 30000);
    EXPECT_EQ(manager->config().maxConcurrentChunks, 3);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(calls, (QList<bool>{true, true}));
}

TEST_F(LifecycleTest, ResumeWithoutConnectionsRestartsThenTells)
{
    // With no open connection and no background transfer, resuming stops and starts the server
    // before broadcasting.
    QCoro::waitFor(lifecycle.didChangeAppLifecycleState(AppLifecycleState::resumed));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0]["isBackground"], false);

    // With a connection open, a resume leaves the server alone.
    openConnections = 1;
    QCoro::waitFor(lifecycle.didChangeAppLifecycleState(AppLifecycleState::resumed));
    EXPECT_EQ(starts, 1);
    QCoro::waitFor(lifecycle.didChangeAppLifecycleState(AppLifecycleState::detached));
    EXPECT_FALSE(running);
}

TEST_F(LifecycleTest, NetworkRestartsNeverBindTogether)
{
    // Wi-Fi to Ethernet: one restart; a repeated report: none.
    source.report({QStringLiteral("ethernet")});
    // The repeated report is the same set of types, so it triggers no second restart.
    source.report({QStringLiteral("ethernet")});
    ASSERT_TRUE(waitUntil([&] { return starts == 1; }));
    EXPECT_EQ(stops, 1);

    // Pulling the only network: the restart waits, fails without an address, and the
    // network's return restarts the server; a life-cycle restart queued meanwhile waits its turn.
    source.report({QStringLiteral("none")});
    // The resume task is kept and only awaited after the network returns, so it overlaps the
    // network-driven restart.
    auto resume = lifecycle.didChangeAppLifecycleState(AppLifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return starts >= 2; }));
    source.report({QStringLiteral("wifi")});
    QCoro::waitFor(std::move(resume));
    ASSERT_TRUE(waitUntil([&] { return running && binding == 0; }));
    // The predicate is never true, so this only waits 300 ms for any stray restart to show up.
    waitUntil([] { return false; }, 300);
    // Network and life-cycle restarts were serialised: no two binds ever ran at once.
    EXPECT_EQ(maxBinding, 1);
    EXPECT_FALSE(errors.isEmpty());
    EXPECT_TRUE(running);
}
