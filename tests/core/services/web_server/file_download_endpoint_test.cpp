/*
 * Drives the file download endpoint end to end over a real loopback HTTP listener. The fixture
 * installs its own endpoint as the process-wide instance and starts the server. It offers files by
 * writing them into a transfer's send directory and issuing a download token bound to a device, a
 * size and the address 127.0.0.1. Each test then fetches
 * /files/<device>/<transfer>/<name>?token=... through raw requests or curl, and checks the status,
 * headers and body, and that the wake lock taken per request is released. The last test exercises
 * the token manager on its own.
 */
#include "services/web_server/file_download_endpoint.h"

#include "server_test_environment.h"
#include "services/download_token_manager.h"
#include "services/file_service/file_chunk.h"
#include "services/web_server/http_server_manager.h"
#include "support/files_fakes.h"
#include "support/files_http.h"
#include "utils/path_manager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

// Deterministic content: the fixed seed yields the same bytes on every run, so a failed
// byte-for-byte comparison points at the transfer and not at the data.
QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(1234);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Parent folders are created first, so a file can be placed under a transfer folder that does
    // not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A real listener on a free port whose "/files/" requests reach an endpoint of this test,
// with its own tokens, send directories and wake lock.
class FileDownloadEndpointTest : public ::testing::Test
{
protected:
    FileDownloadEndpointTest()
    {
        // Paths are initialised and the endpoint installed before the server starts, so the first
        // request already finds both; initialize() is awaited synchronously and yields an error
        // text on failure.
        paths.init();
        FileDownloadEndpoint::setInstance(&endpoint);
        const std::optional<QString> error = QCoro::waitFor(server.initialize());
        EXPECT_FALSE(error) << error->toStdString();
    }
    ~FileDownloadEndpointTest() override
    {
        // The server stops before the instance is cleared, so no request can reach the endpoint
        // after it is unregistered.
        QCoro::waitFor(server.stop());
        FileDownloadEndpoint::setInstance(nullptr);
    }

    quint16 port() const { return quint16(server.port()); }
    // A file offered to the device, as a link transfer leaves it.
    QByteArray offer(const QString &transferId, const QString &fileName, const QByteArray &bytes)
    {
        writeFile(paths.getSendFileDir(transferId) + QLatin1Char('/') + fileName, bytes);
        return tokens.generateToken(transferId, device, bytes.size(), QStringLiteral("127.0.0.1")).toUtf8();
    }
    RawResponse get(const QByteArray &target, const QList<QByteArray> &headers = {})
    {
        RawResponse response = httpGet(port(), target, headers);
        settleEventLoop(); // the connection object goes away after the close
        return response;
    }

    // Members are initialised in declaration order: env comes first because paths and server read
    // its temp directory, and tokens, paths and wakeLock precede endpoint, which is built from
    // them.
    ServerTestEnvironment env;
    PathManager paths{env.tempDir() + QStringLiteral("/docs"), env.tempDir() + QStringLiteral("/tmp")};
    DownloadTokenManager tokens;
    FakeWakeLock wakeLock;
    // Maps a transfer id to the same send directory that offer() writes into, so the endpoint
    // finds exactly the files the test placed.
    FileDownloadEndpoint endpoint{tokens, [this](const QString &id) { return paths.getSendFileDir(id); }, wakeLock};
    HttpServerManager server{env.settings, env.network, env.tempDir()};
    const QString device = QStringLiteral("web_phone_1");
    const QString transfer = FileChunk::generateTransferId();
};

} // namespace

TEST_F(FileDownloadEndpointTest, RefusalsAnswerAsTabledAndReleaseTheWakeLock)
{
    // One valid token for a.txt; each further token differs from it in one binding: another
    // transfer, another client address, another device.
    const QByteArray token = offer(transfer, QStringLiteral("a.txt"), "hello");
    const QString otherTransfer = FileChunk::generateTransferId();
    const QByteArray otherToken = offer(otherTransfer, QStringLiteral("a.txt"), "other");
    const QByteArray farToken = tokens.generateToken(transfer, device, 5, QStringLiteral("10.1.2.3")).toUtf8();
    const QByteArray strangerToken = tokens.generateToken(transfer, QStringLiteral("web_other"), 5,
                                                          QStringLiteral("127.0.0.1")).toUtf8();
    const QByteArray base = "/files/" + device.toUtf8() + '/' + transfer.toUtf8() + '/';

    struct Case
    {
        const char *name;
        QByteArray target;
        int status;
        QByteArray contentType;
        QByteArray body;
    };
    const Case cases[] = {
        {"three segments", "/files/" + device.toUtf8() + '/' + transfer.toUtf8(), 400, "", "Invalid file path"},
        {"no token", base + "a.txt", 403, "", "Forbidden: Download token required"},
        {"unknown token", base + "a.txt?token=00000000-0000-4000-8000-000000000000", 403,
         "application/json; charset=utf-8",
         R"({"error":"TOKEN_NOT_FOUND","message":"Invalid or expired download token"})"},
        {"token for another address", base + "a.txt?token=" + farToken, 403, "application/json; charset=utf-8",
         R"({"error":"IP_MISMATCH","message":"Download token IP address mismatch"})"},
        {"token of another transfer", base + "a.txt?token=" + otherToken, 403, "application/json; charset=utf-8",
         R"({"error":"VALIDATION_FAILED","message":"Token validation failed"})"},
        {"token of another device", base + "a.txt?token=" + strangerToken, 403, "application/json; charset=utf-8",
         R"({"error":"VALIDATION_FAILED","message":"Token validation failed"})"},
        {"absent file", base + "b.txt?token=" + token, 404, "", "File not found or deleted"},
    };
    for (const Case &c : cases) {
        const RawResponse response = get(c.target);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.header("content-type"), c.contentType) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_FALSE(wakeLock.isEnabled()) << c.name;
    }
    // Every request, refused or not, enables the wake lock once: seven cases give a count of 7,
    // while isEnabled() above shows each was released.
    EXPECT_EQ(wakeLock.enableCount, int(std::size(cases)));
}

TEST_F(FileDownloadEndpointTest, NamesThatLeaveTheSendDirectoryCountAsAbsent)
{
    // Decoys a traversal could reach, one in the send root and one in the temp root; any escape
    // would return the body "outside".
    writeFile(paths.sendDir() + QStringLiteral("/secret"), "outside");
    writeFile(env.tempDir() + QStringLiteral("/secret"), "outside");
    const QByteArray token = offer(transfer, QStringLiteral("inside.txt"), "inside");
    const QByteArray base = "/files/" + device.toUtf8() + '/' + transfer.toUtf8() + '/';
    // Raw, percent-encoded and backslash traversals, absolute paths, a drive letter, an embedded
    // NUL, dot names and an empty name; with a valid token each must be answered like an absent
    // file.
    const QByteArray hostile[] = {
        "..%2Fsecret", "../secret", "%2E%2E/secret", "..%5Csecret", "..%5C..%5Csecret", "%2Fetc%2Fpasswd",
        "C:%5Csecret", "inside.txt%00", "..", ".", "", "../../secret", "sub/../../secret",
    };
    for (const QByteArray &name : hostile) {
        const RawResponse response = get(base + name + "?token=" + token);
        EXPECT_EQ(response.status, 404) << name.constData();
        EXPECT_NE(response.body, "outside") << name.constData();
    }
    // A transfer id that is not a directory name never names a send directory.
    const QByteArray dotsToken = tokens.generateToken(QStringLiteral(".."), device, 1, QStringLiteral("127.0.0.1")).toUtf8();
    // The raw and the encoded form of ".." in the transfer segment both get 404, although the
    // token matches that id and device.
    EXPECT_EQ(get("/files/" + device.toUtf8() + "/../secret?token=" + dotsToken).status, 404);
    EXPECT_EQ(get("/files/" + device.toUtf8() + "/%2E%2E/secret?token=" + dotsToken).status, 404);
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileDownloadEndpointTest, DispositionByKindWithEncodedName)
{
    struct Case
    {
        QString name;
        QByteArray urlName;
        QByteArray disposition;
        QByteArray contentType;
    };
    // Images and videos are served inline, other kinds as attachments; the disposition carries the
    // percent-encoded name, so UTF-8 characters, space, '%', '#' and '?' appear as %XX escapes,
    // exactly as in the URL.
    const Case cases[] = {
        {QStringLiteral("photo one.jpg"), "photo%20one.jpg", R"(inline; filename="photo%20one.jpg")", "image/jpeg"},
        {QStringLiteral("clip.mp4"), "clip.mp4", R"(inline; filename="clip.mp4")", "video/mp4"},
        {QStringLiteral("paper (v2).pdf"), "paper%20(v2).pdf", R"(attachment; filename="paper%20(v2).pdf")",
         "application/pdf"},
        {QStringLiteral("报告 100%#1?.txt"), "%E6%8A%A5%E5%91%8A%20100%25%231%3F.txt",
         R"(attachment; filename="%E6%8A%A5%E5%91%8A%20100%25%231%3F.txt")", "text/plain"},
    };
    for (const Case &c : cases) {
        // Each case has its own transfer id and folder, so no case's file can answer for another.
        const QString id = FileChunk::generateTransferId();
        const QByteArray token = offer(id, c.name, "content");
        const RawResponse response = get("/files/" + device.toUtf8() + '/' + id.toUtf8() + '/' + c.urlName + "?token=" + token);
        EXPECT_EQ(response.status, 200) << c.urlName.constData();
        EXPECT_EQ(response.header("content-disposition"), c.disposition);
        EXPECT_EQ(response.header("content-type"), c.contentType);
        // 7 is the length of "content".
        EXPECT_EQ(response.header("content-length"), "7");
        EXPECT_EQ(response.body, "content");
    }
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileDownloadEndpointTest, WholeAndRangedDownloadsByteIdenticalWithCurl)
{
    const QByteArray bytes = randomBytes(20 * 1024 * 1024 + 17);
    const QByteArray token = offer(transfer, QStringLiteral("big file.bin"), bytes);
    // The space in the name is sent as %20 and must be decoded to find "big file.bin".
    const QString url = QStringLiteral("http://127.0.0.1:%1/files/%2/%3/big%20file.bin?token=%4")
                            .arg(port())
                            .arg(device, transfer, QString::fromUtf8(token));
    const QString out = env.tempDir() + QStringLiteral("/out.bin");

    // With -f, curl turns an HTTP error status into a non-zero exit code, so 0 means a successful
    // answer written to out.
    ASSERT_EQ(runCurl({QStringLiteral("-f"), QStringLiteral("-o"), out, url}), 0);
    QFile whole(out);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    EXPECT_TRUE(whole.readAll() == bytes);
    whole.close();
    // Lets the closed connection be torn down before the wake lock is checked.
    settleEventLoop();
    EXPECT_FALSE(wakeLock.isEnabled());

    // A resumed download: the rest from an offset, then a middle slice.
    struct Range
    {
        QString rangeText;
        qint64 start;
        qint64 length;
    };
    // 7340032 is 7 MiB; an open range from it returns the remaining size − 7340032 bytes, and
    // "100-1099" is inclusive at both ends, hence 1000 bytes from offset 100.
    const Range ranges[] = {
        {QStringLiteral("7340032-"), 7340032, bytes.size() - 7340032},
        {QStringLiteral("100-1099"), 100, 1000},
    };
    for (const Range &range : ranges) {
        // Each run overwrites out, so the file holds only this range.
        ASSERT_EQ(runCurl({QStringLiteral("-f"), QStringLiteral("-r"), range.rangeText, QStringLiteral("-o"), out, url}), 0);
        QFile part(out);
        ASSERT_TRUE(part.open(QIODevice::ReadOnly));
        EXPECT_TRUE(part.readAll() == bytes.mid(range.start, range.length)) << range.rangeText.toStdString();
        settleEventLoop();
        EXPECT_FALSE(wakeLock.isEnabled());
    }
}

TEST_F(FileDownloadEndpointTest, RangeAnswerAndTokenWithdrawal)
{
    const QByteArray token = offer(transfer, QStringLiteral("k.bin"), randomBytes(1000));
    const QByteArray target = "/files/" + device.toUtf8() + '/' + transfer.toUtf8() + "/k.bin?token=" + token;

    // On a 1000-byte file, bytes=100- covers offsets 100 through 999: 206, a content range of
    // 100-999/1000 and 900 bytes.
    const RawResponse part = get(target, {"Range: bytes=100-"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 100-999/1000");
    EXPECT_EQ(part.header("content-length"), "900");
    EXPECT_EQ(part.body.size(), 900);
    EXPECT_FALSE(wakeLock.isEnabled());

    // A start past the end of the file cannot be satisfied, hence 416.
    const RawResponse beyond = get(target, {"Range: bytes=5000-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_FALSE(wakeLock.isEnabled());

    // The same link works again and again until the device is gone.
    EXPECT_EQ(get(target).status, 200);
    // Withdrawing the device's tokens makes the same link fail like an unknown token.
    tokens.invalidateTokensForDevice(device);
    const RawResponse after = get(target);
    EXPECT_EQ(after.status, 403);
    EXPECT_TRUE(after.body.contains("TOKEN_NOT_FOUND"));
}

TEST(DownloadTokenManager, ValidationAndStats)
{
    DownloadTokenManager tokens;
    // Two tokens for different transfers, devices and addresses; each is 36 characters, unique per
    // call, and valid only from the address it was issued for.
    const QString a = tokens.generateToken(QStringLiteral("t1"), QStringLiteral("d1"), 10, QStringLiteral("192.168.1.5"));
    const QString b = tokens.generateToken(QStringLiteral("t2"), QStringLiteral("d2"), 10, QStringLiteral("192.168.1.6"));
    EXPECT_EQ(a.size(), 36);
    EXPECT_NE(a, b);
    EXPECT_EQ(tokens.validateToken(a, QStringLiteral("192.168.1.5")), TokenValidationResult::valid);
    EXPECT_EQ(tokens.validateToken(a, QStringLiteral("192.168.1.6")), TokenValidationResult::ipMismatch);
    EXPECT_EQ(tokens.validateToken(QStringLiteral("nope"), QStringLiteral("192.168.1.5")), TokenValidationResult::notFound);
    // Both tokens count before invalidation; afterwards only d2's token still validates, so
    // validTokens is 1.
    EXPECT_EQ(tokens.getStats()["totalTokens"], 2);
    tokens.invalidateTokensForDevice(QStringLiteral("d1"));
    EXPECT_EQ(tokens.validateToken(a, QStringLiteral("192.168.1.5")), TokenValidationResult::notFound);
    EXPECT_EQ(tokens.validateToken(b, QStringLiteral("192.168.1.6")), TokenValidationResult::valid);
    EXPECT_EQ(tokens.getStats()["validTokens"], 1);
    // shortToken keeps the first 8 characters and appends "...".
    EXPECT_EQ(DownloadTokenManager::shortToken(a), a.left(8) + QStringLiteral("..."));
}
