// Uploads of a large file from a native client to the real application over loopback, on
// the frame path ("file_chunk_meta" + binary frame) and on the encrypted path
// ("encrypted_file_chunk"), against the same client streaming the same file as 1 MiB binary
// frames into a WebSocket sink that does nothing (a separate process on the application's own
// WebSocket server side). The client builds every frame (sealed, masked) before the clock
// starts, so the figures are the receiver's, not the client's. The rounds take turns (sink,
// frames, encrypted, then again), so that a machine that slows down or speeds up during the
// run weighs on all three alike; each ratio is taken against the sink of its own round. Each
// upload runs against a freshly started application, whose resident memory is read before
// the upload and at its peak (VmHWM).
//   upload_bench [--size-mib N] [--rounds N] [--window N] [--only sink,frames,encrypted]
#include "channel_listener.h"
#include "headless_app.h"
#include "native_file_peer.h"
#include "platform/allocator_tuning.h"
#include "services/web_server/websocket_channel.h"
#include "random_file.h"
#include "server_test_environment.h"
#include "test_ws_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Runs as the sink: counts binary bytes and answers "done" with the count.
int runSink()
{
    qint64 received = 0;
    ChannelListener listener([&](WebSocketChannel *channel) {
        QObject::connect(channel, &WebSocketChannel::binaryMessageReceived, channel,
                         [&](const QByteArray &bytes) { received += bytes.size(); });
        QObject::connect(channel, &WebSocketChannel::textMessageReceived, channel,
                         [&, channel](const QByteArray &) { channel->sendTextMessage(QString::number(received)); });
    });
    if (!listener.isListening())
        return 1;
    std::printf("%d\n", listener.port());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

qint64 statusKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// User and system time of every thread of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command name, which may itself hold spaces.
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return fields.size() > 12 ? double(fields[11].toLongLong() + fields[12].toLongLong()) / ticks : 0;
}

double mibPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / double(MiB) / (double(ms) / 1000.0) : 0.0;
}

// The same client writing the file as 1 MiB binary frames, read from disk as the uploads do.
double sinkRun(const QString &self, const QString &source)
{
    QProcess sink;
    sink.start(self, {QStringLiteral("--sink")});
    if (!sink.waitForReadyRead(10000))
        qFatal("the sink did not start");
    const auto port = quint16(sink.readLine().trimmed().toUInt());
    TestWsClient client;
    if (!client.open(port))
        qFatal("cannot reach the sink");
    QFile file(source);
    file.open(QIODevice::ReadOnly);
    QList<QByteArray> frames;
    for (QByteArray block = file.read(MiB); !block.isEmpty(); block = file.read(MiB))
        frames.append(TestWsClient::encodeFrame(0x2, block));
    QElapsedTimer timer;
    timer.start();
    for (QByteArray &frame : frames) {
        client.writeEncoded(std::exchange(frame, {}));
        client.drainTo(8 * MiB);
    }
    client.sendText("done");
    const qint64 expected = file.size();
    const bool complete = TestWsClient::waitUntil([&] { return !client.received().isEmpty(); }, 600000);
    const qint64 ms = timer.elapsed();
    const qint64 counted = complete ? client.received().first().get<qint64>() : -1;
    if (counted != expected)
        std::fprintf(stderr, "sink counted %lld of %lld bytes\n", static_cast<long long>(counted),
                     static_cast<long long>(expected));
    sink.kill();
    sink.waitForFinished();
    return mibPerSecond(expected, ms);
}

struct UploadRun
{
    double mibPerSecond = 0;
    double cpuSecondsPerGiB = 0;
    qint64 rssBeforeKiB = 0;
    qint64 rssPeakKiB = 0;
};

UploadRun uploadRun(const QString &source, NativeUpload::Path path, int window)
{
    QTemporaryDir home;
    const quint16 port = findFreePort();
    HeadlessApp app(home, port);
    TestWsClient client;
    if (!app.waitUntilListening() || !app.pair(client, port))
        qFatal("the application did not start or pair: %s", qPrintable(app.logTail()));
    UploadRun run;
    run.rssBeforeKiB = statusKiB(app.process.processId(), "VmRSS:");
    NativeUpload upload(client, source, path);
    upload.prepareAll();
    const double cpuBefore = cpuSeconds(app.process.processId());
    QElapsedTimer timer;
    timer.start();
    const std::optional<QString> stored = upload.run(window, 3600 * 1000);
    const qint64 ms = timer.elapsed();
    run.cpuSecondsPerGiB = (cpuSeconds(app.process.processId()) - cpuBefore) * double(1024 * MiB)
        / double(QFileInfo(source).size());
    run.rssPeakKiB = statusKiB(app.process.processId(), "VmHWM:");
    if (!stored)
        qFatal("upload failed: %s", qPrintable(app.logTail()));
    QFile::remove(*stored);
    run.mibPerSecond = mibPerSecond(QFileInfo(source).size(), ms);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // The client and the sink get the same allocator settings as the application.
    tuneAllocatorForLargeBuffers();
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--sink")))
        return runSink();
    const auto option = [&](const char *name, qint64 fallback) {
        const qsizetype at = arguments.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toLongLong() : fallback;
    };
    const qint64 size = option("--size-mib", 1024) * MiB;
    const int rounds = int(option("--rounds", 3));
    const int window = int(option("--window", 4));
    const qsizetype onlyAt = arguments.indexOf(QStringLiteral("--only"));
    const QString only = onlyAt >= 0 ? arguments.value(onlyAt + 1) : QString();
    const auto wanted = [&](const char *name) {
        return only.isEmpty() || only.split(QLatin1Char(',')).contains(QLatin1String(name));
    };
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("upload.bin"));
    if (!writeRandomFile(source, size))
        qFatal("cannot write %s", qPrintable(source));
    std::printf("upload of %lld MiB, %d rounds, window %d chunks of 1 MiB (median)\n",
                static_cast<long long>(size / MiB), rounds, window);

    struct Series
    {
        const char *name;
        std::vector<double> rates;
        std::vector<double> ratios;
        std::vector<double> cpu;
        qint64 growth = 0, before = 0, peak = 0;
    };
    Series sink{"raw sink", {}, {}, {}};
    Series frames{"frames", {}, {}, {}};
    Series encrypted{"encrypted", {}, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        const double sinkRate = wanted("sink") ? sinkRun(arguments.first(), source) : 0.0;
        if (sinkRate > 0)
            sink.rates.push_back(sinkRate);
        for (Series *series : {&frames, &encrypted}) {
            if (!wanted(series->name))
                continue;
            const auto path = series == &frames ? NativeUpload::Path::frames : NativeUpload::Path::encrypted;
            const UploadRun run = uploadRun(source, path, window);
            series->rates.push_back(run.mibPerSecond);
            series->cpu.push_back(run.cpuSecondsPerGiB);
            if (sinkRate > 0)
                series->ratios.push_back(run.mibPerSecond / sinkRate);
            if (run.rssPeakKiB - run.rssBeforeKiB >= series->growth) {
                series->growth = run.rssPeakKiB - run.rssBeforeKiB;
                series->before = run.rssBeforeKiB;
                series->peak = run.rssPeakKiB;
            }
        }
    }
    if (!sink.rates.empty())
        std::printf("  raw sink    %8.1f MiB/s\n", median(sink.rates));
    for (const Series *series : {&frames, &encrypted}) {
        if (series->rates.empty())
            continue;
        std::printf("  %-11s %8.1f MiB/s  ratio %.2f  application CPU %.2f s/GiB  RSS before %.1f MiB, peak %.1f MiB, "
                    "growth %.1f MiB (worst round)\n",
                    series->name, median(series->rates), series->ratios.empty() ? 0.0 : median(series->ratios),
                    median(series->cpu), double(series->before) / 1024.0, double(series->peak) / 1024.0,
                    double(series->growth) / 1024.0);
    }
    return 0;
}
