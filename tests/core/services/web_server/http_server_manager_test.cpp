/*
 * Tests the HTTP server manager end to end over real localhost sockets. Each test gets a fresh
 * ServerTestEnvironment and a manager built on its settings, network and temp directory; start()
 * awaits initialize() and the fixture's destructor awaits stop(), so every test begins and ends
 * with nothing bound. Requests go out through httpGet for well-formed ones and exchangeRaw for
 * byte-exact ones, and the tests check status codes, headers, bodies, emitted server states, the
 * stored port and files in the web root.
 */
#include "services/web_server/http_server_manager.h"

#include "server_test_environment.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

// Parent directories are created first because QFile::open does not create them; a failed
// ASSERT_TRUE here returns only from this helper, not from the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class HttpServerManagerTest : public ::testing::Test
{
protected:
    // Declared before manager so it is constructed first and its settings, network and temp
    // directory exist when the manager is built.
    ServerTestEnvironment env;
    HttpServerManager manager{env.settings, env.network, env.tempDir()};

    void start()
    {
        // waitFor runs the event loop until the coroutine finishes; an empty optional means the
        // server started, otherwise it holds the error text.
        const std::optional<QString> error = QCoro::waitFor(manager.initialize());
        // The streamed message is only built when the assertion fails, that is when error holds a
        // value.
        ASSERT_FALSE(error) << error->toStdString();
    }
    // Narrows the manager's int port to the type the socket helpers take.
    quint16 port() const { return quint16(manager.port()); }
    // The destructor body runs before the members are destroyed, so the server is stopped while
    // env is still alive and the next test finds the port and web root released.
    ~HttpServerManagerTest() override { QCoro::waitFor(manager.stop()); }
};

TEST_F(HttpServerManagerTest, startsServesTheClientWithCorsAndStoresThePort)
{
    // The spy is attached before start() so both transitions of a start are caught.
    QSignalSpy states(&manager, &HttpServerManager::serverStateChanged);
    start();
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0][0].value<ServerState>(), ServerState::starting);
    EXPECT_EQ(states[1][0].value<ServerState>(), ServerState::running);
    // The address comes from the interface list the environment supplies.
    EXPECT_EQ(manager.serverIp(), QStringLiteral("192.168.1.20"));
    // The port actually bound is written back to the settings.
    EXPECT_EQ(env.settings.serverPort(), int(env.initialPort()));

    const RawResponse response = httpGet(port(), "/");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "text/html");
    EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    EXPECT_EQ(response.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(response.header("access-control-allow-headers"), "Origin, Content-Type");
    QFile index(manager.webRoot() + QStringLiteral("/index.html"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    // The root document is served byte for byte as it sits in the web root.
    EXPECT_EQ(response.body, index.readAll());

    // Every critical file must have been installed into the web root by the start.
    for (const QString &file : HttpServerManager::criticalFiles)
        EXPECT_TRUE(QFile::exists(manager.webRoot() + QLatin1Char('/') + file)) << file.toStdString();
    // The content type follows the file extension.
    EXPECT_EQ(httpGet(port(), "/js/connection.js").header("content-type"), "application/javascript");
}

TEST_F(HttpServerManagerTest, headAnswersWithoutBody)
{
    start();
    // A HEAD request still announces the body size in content-length but sends no body.
    const RawResponse response = httpGet(port(), "/main.js", {}, "HEAD");
    EXPECT_EQ(response.status, 200);
    EXPECT_GT(response.header("content-length").toInt(), 0);
    EXPECT_TRUE(response.body.isEmpty());
}

TEST_F(HttpServerManagerTest, missingFileIsJson404WithTheRequestedName)
{
    start();
    // The %20 is decoded, and the JSON reports the path without its leading slash.
    const RawResponse response = httpGet(port(), "/no/such%20file.txt");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, R"({"error":"File not found","path":"no/such file.txt"})");
}

TEST_F(HttpServerManagerTest, byteRanges)
{
    start();
    // A ten-byte file makes every range easy to check by hand.
    writeFile(manager.webRoot() + QStringLiteral("/ten.txt"), "0123456789");
    struct Case
    {
        QByteArray range;
        int status;
        QByteArray contentRange;
        QByteArray body;
    };
    const Case cases[] = {
        {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=3-3", 206, "bytes 3-3/10", "3"},
        {"bytes=9-", 206, "bytes 9-9/10", "9"},
        {"bytes=2-4,6-7", 206, "bytes 2-4/10", "234"}, // a list is read as its first range
        {"bytes=5-20", 416, "bytes */10", ""},        // past the end: refused, not shortened
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=5-2", 416, "bytes */10", ""},
        {"items=0-5", 416, "bytes */10", ""},
        {"bytes=-5", 416, "bytes */10", ""},
        {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
    };
    for (const Case &c : cases) {
        const RawResponse response = httpGet(port(), "/ten.txt", {"Range: " + c.range});
        EXPECT_EQ(response.status, c.status) << c.range.constData();
        EXPECT_EQ(response.header("content-range"), c.contentRange) << c.range.constData();
        EXPECT_EQ(response.body, c.body) << c.range.constData();
        // Length and accept-ranges are only checked on partial answers; refusals have no body to
        // measure.
        if (c.status == 206) {
            EXPECT_EQ(response.header("content-length").toInt(), c.body.size()) << c.range.constData();
            EXPECT_EQ(response.header("accept-ranges"), "bytes");
        }
    }
}

// The secret lies in the temp directory outside the web root, and a symlink inside the root points
// at it, so every escape route below has real content to leak.
TEST_F(HttpServerManagerTest, requestPathsNeverLeaveTheWebRoot)
{
    start();
    const QByteArray secret = "top secret content";
    writeFile(env.tempDir() + QStringLiteral("/secret.txt"), secret);
    QFile::link(env.tempDir() + QStringLiteral("/secret.txt"), manager.webRoot() + QStringLiteral("/link.txt"));
    const QByteArray absolute = QFile::encodeName(env.tempDir() + QStringLiteral("/secret.txt"));
    // Plain and percent-encoded dot-dot segments in either case, encoded slashes, backslashes, the
    // absolute path raw and encoded, the symlink, a directory and an embedded NUL.
    const QByteArray targets[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt",
        "/js/../../secret.txt",
        "/..\\secret.txt",
        "/..%5csecret.txt",
        "/" + absolute,
        "/" + QByteArray(absolute).replace("/", "%2F"),
        "/link.txt",
        "/js",
        "/%00index.html",
    };
    for (const QByteArray &target : targets) {
        // The request is sent byte for byte, so no client code normalises the target before the
        // server sees it.
        const QByteArray raw = exchangeRaw(port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // The whole raw answer is searched, headers included, not only the body.
        EXPECT_FALSE(raw.contains(secret)) << target.constData();
        const int status = parseRawResponse(raw).status;
        EXPECT_TRUE(status == 404 || status == 400) << target.constData() << " answered " << status;
    }
}

TEST_F(HttpServerManagerTest, badRequestsGetClearAnswers)
{
    start();
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    };
    // A 17 KiB head is over the 16 KiB limit; 20 KiB with no line end gets 431 too, so the limit
    // holds before a line completes; any request body, by length or chunked, gets 413; text or
    // bytes that are not HTTP get 400.
    const Case cases[] = {
        {"head over 16 KiB", "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"endless head line", "GET /" + QByteArray(20 * 1024, 'a'), 431},
        {"body by length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"binary noise", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseRawResponse(exchangeRaw(port(), c.request)).status, c.status) << c.name;
    // None of the rejected requests leaves the server unable to answer.
    EXPECT_EQ(httpGet(port(), "/").status, 200) << "the server still answers";
}

TEST_F(HttpServerManagerTest, idleAndHalfOpenConnectionsAreClosed)
{
    // Both timeouts are cut to 300 ms so idle and stalled connections are closed quickly.
    manager.setConnectionTimeouts(300, 300);
    start();
    bool closedByPeer = false;
    // The head never ends; exchangeRaw waits up to 5000 ms and reports whether the server hung up
    // first.
    exchangeRaw(port(), "GET / HTTP/1.1\r\nHost:", 5000, &closedByPeer);
    EXPECT_TRUE(closedByPeer);

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    int closed = 0;
    // One hundred connections that never send a byte, each counting its own disconnect.
    for (int i = 0; i < 100; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [&closed] { ++closed; });
        socket->connectToHost(QHostAddress::LocalHost, port());
        idle.push_back(std::move(socket));
    }
    QElapsedTimer timer;
    timer.start();
    // Events are pumped until all hundred have closed or ten seconds have passed.
    while (closed < 100 && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(closed, 100);
    // After closing them the server still takes new requests.
    EXPECT_EQ(httpGet(port(), "/").status, 200);
}

// Reads VmRSS from /proc/self/status, given in kB, so a line "VmRSS:   12345 kB" yields 12345 *
// 1024 bytes; returns 0 if the file cannot be opened or has no such line.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

TEST_F(HttpServerManagerTest, aReaderThatStopsReadingCostsBoundedMemoryAndIsDropped)
{
    // Short timeouts so a stalled download is dropped within the test's waits.
    manager.setConnectionTimeouts(2000, 1500);
    start();
    const QString big = manager.webRoot() + QStringLiteral("/big.bin");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing gives a 512 MiB file without writing its content.
        ASSERT_TRUE(file.resize(qint64(512) * 1024 * 1024));
    }
    const qint64 before = residentBytes();
    QTcpSocket socket;
    socket.setReadBufferSize(64 * 1024); // stop reading once this much has arrived
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&closed] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    QElapsedTimer timer;
    timer.start();
    qint64 peak = 0;
    // Peak resident growth is sampled for four seconds while the client has stopped reading.
    while (timer.elapsed() < 4000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        peak = qMax(peak, residentBytes() - before);
    }
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks in quarantine, so resident memory says nothing there.
    EXPECT_LT(peak, qint64(64) * 1024 * 1024);
#endif

    // Reading again finds the connection already dropped, long before the file's end.
    qint64 received = 0;
    // Zero lifts the buffer limit so reading can drain the socket again.
    socket.setReadBufferSize(0);
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll().size(); });
    // The server's close may arrive as a socket error rather than a disconnect, so both count as
    // closed.
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&closed] { closed = true; });
    received += socket.readAll().size();
    timer.restart();
    while (!closed && timer.elapsed() < 8000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(closed) << "a stalled download is dropped";
    // The client received less than the whole file, so the connection ended before the download
    // did.
    EXPECT_LT(received, qint64(512) * 1024 * 1024);
}

TEST_F(HttpServerManagerTest, stopRemovesTheWebRootAndAStartRecreatesIt)
{
    start();
    const QString root = manager.webRoot();
    // The spy is attached after start() so only the two stop transitions are counted.
    QSignalSpy states(&manager, &HttpServerManager::serverStateChanged);
    QCoro::waitFor(manager.stop());
    EXPECT_FALSE(QDir(root).exists());
    EXPECT_FALSE(manager.isRunning());
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0][0].value<ServerState>(), ServerState::stopping);
    EXPECT_EQ(states[1][0].value<ServerState>(), ServerState::stopped);
    // With nothing bound, port() falls back to the environment's initial port.
    EXPECT_EQ(manager.port(), env.initialPort()) << "the configured port while nothing is bound";
    start();
    // A new start recreates the web root at the same path.
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/index.html")));
}

TEST_F(HttpServerManagerTest, theStoredPortIsUsedWhenFreeElseTheRange)
{
    // A port known to be free is stored as the preferred one.
    const quint16 stored = findFreePort();
    env.settings.setServerPort(stored);
    start();
    EXPECT_EQ(manager.port(), stored);
    EXPECT_EQ(env.settings.serverPort(), int(stored));
    QCoro::waitFor(manager.stop());

    // Holding the stored port on all IPv4 addresses forces the manager back to the start of its
    // range, and that port is then stored.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, stored));
    start();
    EXPECT_EQ(manager.port(), env.initialPort());
    EXPECT_EQ(env.settings.serverPort(), int(env.initialPort()));
}

TEST_F(HttpServerManagerTest, failuresCarryTheUserFacingTexts)
{
    QTcpServer squatter;
    // The squatter holds the initial port and the stored port is the same one, so the range tried
    // is that single port and the message reads "%1-%1".
    ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, env.initialPort()));
    env.settings.setServerPort(env.initialPort());
    QSignalSpy states(&manager, &HttpServerManager::serverStateChanged);
    std::optional<QString> error = QCoro::waitFor(manager.initialize());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QStringLiteral("Unable to find available port. Tried port range: %1-%1. Possible causes:\n"
                                                 "1. All ports are occupied\n")
                                      .arg(env.initialPort())))
        << error->toStdString();
    EXPECT_EQ(states.last()[0].value<ServerState>(), ServerState::error);
    EXPECT_FALSE(manager.isRunning());
    squatter.close();

    // With no interfaces left there is no address to serve on.
    env.interfaces.list.clear();
    error = QCoro::waitFor(manager.initialize());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HttpServerManager::noAddressText);

    // A package without the client's critical files names them, in order.
    QDir(manager.webRoot()).removeRecursively();
    env.interfaces.list = {{QStringLiteral("eth0"), {QStringLiteral("10.0.0.2")}}};
    const QString assets = env.tempDir() + QStringLiteral("/assets/");
    // The manifest lists only connection.js, so index.html and main.js are missing and named in
    // the order of criticalFiles.
    writeFile(assets + QStringLiteral("AssetManifest.json"), R"({"assets/web/js/connection.js":["x"],"other/file":["x"]})");
    writeFile(assets + QStringLiteral("assets/web/js/connection.js"), "// client");
    manager.setAssetBase(assets);
    error = QCoro::waitFor(manager.initialize());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QStringLiteral("Missing critical web resource files: index.html, main.js\n\n"
                                                 "This usually indicates incomplete application installation")))
        << error->toStdString();
}

} // namespace
