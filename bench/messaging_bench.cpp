// Sealed chat texts between one admitted browser and the desktop over loopback, on the real
// listener: the browser seals a "text", the desktop opens, routes and stores it, and the
// store's listener answers with a sealed "text" of its own through sendToDevice (as the
// transfer screen does). Client and server share one event loop, so each round trip includes
// both sides' work.
//   sequential: one text in flight; latency per round trip (p50, p99) and round trips/s
//   pipelined:  a window of texts in flight; round trips/s
#include "messaging_test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QLoggingCategory>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

Json text(const TestWsClient &client, int n, const std::string &content)
{
    return Json{{"type", "text"}, {"id", "b" + std::to_string(n)}, {"senderId", client.deviceId().toStdString()},
                {"content", content}, {"timestamp", "2024-06-10T12:34:56.789Z"}};
}

void run(int rounds, int window, int contentBytes)
{
    MessagingTestServer server;
    TestWsClient *client = server.pairedClient("127.0.0.2");
    if (!client) {
        std::fprintf(stderr, "pairing failed\n");
        std::exit(1);
    }
    // The desktop answers every incoming text with a sealed text.
    QObject::connect(&server.store, &MessageStoreService::messageChanged, &server.store,
                     [&](const MessageModel &incoming) {
                         if (incoming.senderId == server.serverId())
                             return;
                         const MessageModel reply = MessageModel::createTextMessage(
                             QStringLiteral("re: ") + incoming.id, incoming.senderId, server.serverId());
                         if (const auto error = server.handler->sendToDevice(incoming.senderId, reply.toJson()))
                             std::fprintf(stderr, "send failed: %s\n", qPrintable(*error));
                     });
    const std::string content(size_t(contentBytes), 'x');
    // Sealing happens before the clock starts: it is the browser's work, not the desktop's.
    std::vector<Json> envelopes;
    for (int i = 0; i < rounds; ++i)
        envelopes.push_back(client->seal(text(*client, i, content)));

    std::vector<double> latencies;
    QElapsedTimer total;
    total.start();
    std::deque<qint64> sentAt;
    int sent = 0, answered = 0;
    // Driven by the client's arrivals, not by polling, so the figures carry no poll interval.
    QEventLoop loop;
    const auto pump = [&] {
        while (client->waitForType(QStringLiteral("encrypted_message"), 0)) {
            latencies.push_back(double(total.nsecsElapsed() - sentAt.front()) / 1e6);
            sentAt.pop_front();
            ++answered;
        }
        while (sent < rounds && int(sentAt.size()) < window) {
            sentAt.push_back(total.nsecsElapsed());
            client->sendJson(envelopes[size_t(sent++)]);
        }
        if (answered == rounds)
            loop.quit();
    };
    QObject::connect(client, &TestWsClient::messageReceived, &loop, pump);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, &loop, pump);
    loop.exec();
    const bool ok = answered == rounds;
    const double seconds = double(total.nsecsElapsed()) / 1e9;
    if (!ok || int(server.store.getMessagesForDevice(client->deviceId()).size()) != rounds) {
        std::fprintf(stderr, "incomplete: %d of %d answered\n", answered, rounds);
        std::exit(1);
    }
    std::printf("%-10s window %3d, %5d-byte texts: %6d round trips in %6.2f s = %8.0f/s; latency p50 %.3f ms, "
                "p99 %.3f ms\n",
                window == 1 ? "sequential" : "pipelined", window, contentBytes, rounds, seconds,
                double(rounds) / seconds, percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    run(rounds, 1, 100);
    run(rounds, 1, 4096);
    run(rounds, 64, 100);
    run(rounds, 64, 4096);
    return 0;
}
