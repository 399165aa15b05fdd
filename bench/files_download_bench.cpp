// "/files/" downloads of one large file over loopback, whole and as a Range, from the real
// listener and from nginx (sendfile on) in the same run, with this process's peak RSS growth.
// usage: files_download_bench [size_mib=1024] [runs=3]
#include "server_test_environment.h"
#include "services/download_token_manager.h"
#include "services/file_service/file_chunk.h"
#include "services/web_server/file_download_endpoint.h"
#include "services/web_server/http_server_manager.h"
#include "platform/wake_lock.h"
#include "utils/path_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qcoro/qcorotask.h>

namespace {

// Finds the line that begins with the given label, such as "VmRSS:", and parses the first word
// after it. A line "VmRSS:   123456 kB" gives 123456, since the kernel reports these values in kB.
// If the label is not found, the result is 0.
long statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Runs curl while the event loop keeps serving; its download speed in bytes per second.
double curlSpeed(const QStringList &arguments)
{
    QProcess curl;
    QEventLoop loop;
    // The listener runs in this same process and thread, so waiting on a nested event loop, rather
    // than blocking, lets the server answer curl's requests.
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    // -s silences progress output, --noproxy "*" sends the request straight to loopback even if a
    // proxy is set in the environment, and -o /dev/null discards the body. -w then prints the
    // average speed in bytes per second, a blank and the HTTP status.
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                                                   QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                                   QStringLiteral("%{speed_download} %{http_code}")}
                                           + arguments);
    loop.exec();
    const QList<QByteArray> out = curl.readAllStandardOutput().split(' ');
    // 200 is expected for a whole download and 206 for a Range. Any other status is reported, but
    // its speed is still returned. value() yields an empty array when a field is missing.
    if (out.value(1) != "200" && out.value(1) != "206")
        std::fprintf(stderr, "unexpected answer %s\n", out.value(1).constData());
    return out.value(0).toDouble();
}

// Takes a copy, so the caller's order is kept. For an even count it picks the upper middle, so
// four values give index 2. The vector must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Size in MiB (default 1024) and number of runs (default 3); an argument that is not a number
    // parses as 0.
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    ServerTestEnvironment env;
    PathManager paths(env.tempDir() + QStringLiteral("/docs"), env.tempDir() + QStringLiteral("/tmp"));
    paths.init();
    DownloadTokenManager tokens;
    // Maps a transfer id to the directory the file lives in. The endpoint is registered before the
    // listener starts, so the first request already finds it.
    FileDownloadEndpoint endpoint(tokens, [&](const QString &id) { return paths.getSendFileDir(id); }, WakeLock::instance());
    FileDownloadEndpoint::setInstance(&endpoint);
    HttpServerManager server(env.settings, env.network, env.tempDir());
    // A returned value is the error text; an empty optional means the listener is up.
    if (const auto error = QCoro::waitFor(server.initialize())) {
        std::fprintf(stderr, "listener: %s\n", qPrintable(*error));
        return 1;
    }

    const QString transferId = FileChunk::generateTransferId();
    // The file goes into exactly the directory the endpoint resolves for this transfer id.
    const QString file = paths.getSendFileDir(transferId) + QStringLiteral("/bench.bin");
    {
        QFile random(QStringLiteral("/dev/urandom"));
        random.open(QIODevice::ReadOnly);
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        for (qint64 i = 0; i < sizeMiB; ++i)
            out.write(random.read(1024 * 1024));
    }
    const QString nginxRoot = env.tempDir() + QStringLiteral("/nginx-root");
    QDir().mkpath(nginxRoot);
    // A symlink lets nginx serve the very same bytes without writing a second copy.
    QFile::link(file, nginxRoot + QStringLiteral("/bench.bin"));
    const quint16 nginxPort = findFreePort();
    const QString nginxWork = env.tempDir() + QStringLiteral("/nginx");
    if (QProcess::execute(QStringLiteral("bash"), {QString::fromUtf8(TESSALY_SOURCE_DIR "/bench/nginx_loopback.sh"), nginxWork, nginxRoot,
                                                   QString::number(nginxPort)}) != 0) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    // The size is given in bytes, so 1024 MiB becomes 1073741824. The address is the one curl
    // connects from over loopback.
    const QString token = tokens.generateToken(transferId, QStringLiteral("bench"), sizeMiB << 20, QStringLiteral("127.0.0.1"));
    const QString ours = QStringLiteral("http://127.0.0.1:%1/files/bench/%2/bench.bin?token=%3").arg(server.port()).arg(transferId, token);
    const QString theirs = QStringLiteral("http://127.0.0.1:%1/bench.bin").arg(nginxPort);
    // From offset 1 MiB to the end of the file, so each ranged download carries the size minus 1
    // MiB and expects a 206 answer.
    const QString range = QStringLiteral("1048576-");

    // Taken after the file is written and the listener is started, just before the first download.
    const long baseRss = statusKib("VmRSS:");
    std::vector<double> whole, wholeNginx, ranged, rangedNginx;
    // The four kinds take turns within each run, so a machine that speeds up or slows down weighs
    // on all of them alike.
    for (int i = 0; i < runs; ++i) {
        whole.push_back(curlSpeed({ours}));
        wholeNginx.push_back(curlSpeed({theirs}));
        ranged.push_back(curlSpeed({QStringLiteral("-r"), range, ours}));
        rangedNginx.push_back(curlSpeed({QStringLiteral("-r"), range, theirs}));
    }
    // VmHWM is the highest RSS since the process started, which may include peaks from before the
    // baseline; the growth printed is therefore an upper bound.
    const long peakRss = statusKib("VmHWM:");
    QFile pid(nginxWork + QStringLiteral("/nginx.pid"));
    // nginx's pid is read from its work directory, and kill sends it the default termination
    // signal.
    if (pid.open(QIODevice::ReadOnly))
        QProcess::execute(QStringLiteral("kill"), {QString::fromLatin1(pid.readAll().trimmed())});

    // curl reports bytes per second; dividing by 1048576 gives MiB/s. A ratio above 1 means this
    // listener was faster than nginx.
    const double mib = 1048576.0;
    std::printf("/files/ download of %lld MiB over loopback, median of %d runs\n", qlonglong(sizeMiB), runs);
    std::printf("  whole: tessaly %8.1f MiB/s  nginx %8.1f MiB/s  ratio %.2f\n", median(whole) / mib,
                median(wholeNginx) / mib, median(whole) / median(wholeNginx));
    std::printf("  range: tessaly %8.1f MiB/s  nginx %8.1f MiB/s  ratio %.2f  (bytes=%s)\n", median(ranged) / mib,
                median(rangedNginx) / mib, median(ranged) / median(rangedNginx), qPrintable(range));
    std::printf("  RSS before %.1f MiB, peak %.1f MiB (growth at most %.1f MiB)\n", baseRss / 1024.0, peakRss / 1024.0,
                (peakRss - baseRss) / 1024.0);
    QCoro::waitFor(server.stop());
    return 0;
}
