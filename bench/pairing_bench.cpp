// Time to pair many browsers that connect at once, each from its own loopback address
// (127.0.0.2, 127.0.0.3, ...), on the real listener: upgrade, key handshake, device
// information, the code read from the pairing dialog, and the verified answer.
#include "pairing_test_server.h"
#include "test_ws_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Result of one round. totalMs is the time until every client finished or the wait ended.
// perClientMs holds, per client, the time its verification_response arrived, or 0 if none did.
// paired counts the clients that succeeded.
struct Round
{
    double totalMs = 0;
    std::vector<double> perClientMs;
    int paired = 0;
};

// Creates every client first and only then starts the clock and opens them all at once. One
// polling loop moves each client through its stages: 0 nothing sent, 1 handshake and device
// information sent, 2 code sent, 3 paired, 4 refused.
Round pairAtOnce(int clients)
{
    PairingTestServer server;
    std::vector<std::unique_ptr<TestWsClient>> peers;
    for (int i = 0; i < clients; ++i) {
        const QString source = QStringLiteral("127.0.0.%1").arg(i + 2);
        peers.push_back(std::make_unique<TestWsClient>(QString(), QHostAddress(source)));
    }
    QElapsedTimer clock;
    clock.start();
    for (auto &peer : peers)
        peer->openAsync(server.port(), TestWsClient::pathWithDeviceInfo(peer->browserDeviceInfo()));

    std::vector<int> stage(size_t(clients), 0);
    Round round;
    round.perClientMs.assign(size_t(clients), 0);
    TestWsClient::waitUntil(
        [&] {
            for (int i = 0; i < clients; ++i) {
                TestWsClient &peer = *peers[size_t(i)];
                if (stage[size_t(i)] == 0 && peer.isOpen()) {
                    peer.sendJson(peer.handshakeMessage());
                    peer.sendJson(peer.deviceInfoMessage());
                    stage[size_t(i)] = 1;
                }
                // A client answers only after the presenter has shown a code, and each client
                // sends the most recently shown one.
                if (stage[size_t(i)] == 1 && !server.presenter.shownCodes.isEmpty()) {
                    // A timeout of 0 only checks what has already arrived, so one slow client does
                    // not hold up the others in this pass.
                    if (const auto required = peer.waitForType(QStringLiteral("verification_required"), 0)) {
                        peer.sendJson(nlohmann::ordered_json{{"type", "verification_code"},
                                                             {"code", server.presenter.lastCode().toStdString()},
                                                             {"verificationId", (*required)["verificationId"]}});
                        stage[size_t(i)] = 2;
                    }
                }
                if (stage[size_t(i)] == 2) {
                    if (const auto response = peer.waitForType(QStringLiteral("verification_response"), 0)) {
                        // A refusal (stage 4) also ends a client's part, so the round does not
                        // wait out the 60 s for it. Only stage 3 counts as paired.
                        stage[size_t(i)] = (*response)["success"] == true ? 3 : 4;
                        round.perClientMs[size_t(i)] = double(clock.nsecsElapsed()) / 1e6;
                    }
                }
            }
            return std::all_of(stage.begin(), stage.end(), [](int s) { return s >= 3; });
        },
        60000);
    round.totalMs = double(clock.nsecsElapsed()) / 1e6;
    // Clients still unfinished when the 60 s limit ends the wait are not counted.
    round.paired = int(std::count(stage.begin(), stage.end(), 3));
    return round;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*=false");
    // All logging is turned off, so the output holds only the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::printf("pairing %d clients from %d loopback addresses at once, %d rounds\n", clients, clients, rounds);
    std::vector<double> totals;
    for (int r = 0; r < rounds; ++r) {
        Round round = pairAtOnce(clients);
        // Sorted so that the first finisher and the median can be read off. A client that never
        // answered keeps 0 here.
        std::sort(round.perClientMs.begin(), round.perClientMs.end());
        std::printf("round %d: %d/%d paired, all in %.1f ms (first %.1f ms, median %.1f ms)\n", r + 1, round.paired,
                    clients, round.totalMs, round.perClientMs.front(), round.perClientMs[round.perClientMs.size() / 2]);
        totals.push_back(round.totalMs);
    }
    std::sort(totals.begin(), totals.end());
    // The upper middle of the round totals; with 5 rounds this is the third fastest.
    std::printf("median time to pair all %d: %.1f ms\n", clients, totals[totals.size() / 2]);
    return 0;
}
