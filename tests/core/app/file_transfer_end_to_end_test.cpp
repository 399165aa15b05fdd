// Files between the real application and a native test client over a real WebSocket:
// uploads on both receive paths, a socket send to a device that is not a browser, and the
// ways a transfer ends early.
#include "headless_app.h"
#include "native_file_peer.h"
#include "random_file.h"
#include "server_test_environment.h"
#include "test_ws_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Sizes below are given in mebibytes, so 20 * MiB + 12345 is 20983865 bytes.
constexpr qint64 MiB = 1024 * 1024;

// SHA-256 of a file's contents, or an empty array when the file cannot be opened or read, so two
// unreadable files would compare equal.
QByteArray digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// Each test gets a fresh home directory, a free port and a running application; SetUp stops the
// test when the application never starts listening, printing what it wrote.
class FileTransferEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(app.waitUntilListening()) << app.transcript().toStdString(); }

    // A paired client; a native one (not a browser) receives files over the socket.
    TestWsClient &pairedClient(bool webDevice = true)
    {
        // Native clients get distinct ids from the current client count, so the first is native_0;
        // web clients pass an empty id.
        const QString id = webDevice ? QString() : QStringLiteral("native_") + QString::number(clients.size());
        clients.push_back(std::make_unique<TestWsClient>(id));
        TestWsClient &client = *clients.back();
        client.setWebDevice(webDevice);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(app.pair(client, port)) << app.transcript().toStdString();
        return client;
    }

    // The application's first output line that matches pattern within the timeout; the tests read
    // an empty result as no match.
    QString printed(const QString &pattern, int timeoutMs = 15000)
    {
        return app.waitForLine(QRegularExpression(pattern), timeoutMs);
    }

    // Declaration order matters: app is built from home and port, so both must be initialized
    // before it.
    QTemporaryDir home;
    quint16 port = findFreePort();
    HeadlessApp app{home, port};
    std::vector<std::unique_ptr<TestWsClient>> clients;
};

TEST_F(FileTransferEndToEndTest, UploadsOnBothPathsLandByteIdenticalInTheirOwnFolder)
{
    TestWsClient &client = pairedClient();
    const QString source = home.filePath("photo album.bin");
    ASSERT_TRUE(writeRandomFile(source, 20 * MiB + 12345));
    // Both receive paths run over the same client, one after the other.
    for (const NativeUpload::Path path : {NativeUpload::Path::frames, NativeUpload::Path::encrypted}) {
        const char *name = path == NativeUpload::Path::frames ? "frames" : "encrypted";
        NativeUpload upload(client, source, path);
        const std::optional<QString> stored = upload.run();
        ASSERT_TRUE(stored) << name << "\n" << app.logTail().toStdString();
        EXPECT_TRUE(stored->startsWith(home.path() + "/")) << stored->toStdString();
        // Each upload is stored under Documents in a folder named after its own transfer id, and
        // it keeps the original name with its space.
        EXPECT_TRUE(stored->endsWith("/Documents/" + upload.transferId() + "/photo album.bin")) << stored->toStdString();
        EXPECT_EQ(digest(*stored), digest(source)) << name;
        EXPECT_EQ(upload.confirmedChunks(), 21) << name;
        // The regex escapes the parentheses around the byte count; 20983865 is 20 * MiB + 12345.
        EXPECT_FALSE(printed("^Transfer " + upload.transferId() + ": receiving photo album.bin \\(20983865 bytes\\)").isEmpty()) << name;
        EXPECT_FALSE(printed("^Transfer " + upload.transferId() + ": 50%$").isEmpty()) << name;
        // The completion line must end with exactly the stored path that the upload reported.
        EXPECT_EQ(printed("^Transfer " + upload.transferId() + " completed").toStdString(),
                  ("Transfer " + upload.transferId() + " completed: " + *stored).toStdString())
            << name;
    }
}

TEST_F(FileTransferEndToEndTest, SocketSendToANativeDeviceArrivesByteIdentical)
{
    TestWsClient &client = pairedClient(false);
    const QString source = home.filePath("report #1.pdf");
    ASSERT_TRUE(writeRandomFile(source, 12 * MiB + 7)); // three 5 MiB chunks, the last one short
    // The command asks the application to offer the file to that device by its id.
    app.command("file " + client.deviceId() + " " + source);

    NativeReceive receive(client);
    const QString destination = home.filePath("received.pdf");
    // info holds the offered file's fields, read below as filename, size and transferId.
    const auto info = receive.run(destination);
    ASSERT_TRUE(info) << app.transcript().toStdString();
    EXPECT_EQ((*info)["filename"], "report #1.pdf");
    EXPECT_EQ((*info)["size"], 12 * MiB + 7);
    EXPECT_EQ(receive.chunksWritten(), 3);
    EXPECT_EQ(digest(destination), digest(source));
    // The transfer id comes from the offer and is used to find the completion line.
    const QString transferId = QString::fromStdString((*info)["transferId"].get<std::string>());
    EXPECT_FALSE(printed("^File offered to " + client.deviceId()).isEmpty());
    EXPECT_FALSE(printed("^Transfer " + transferId + " completed: ").isEmpty()) << app.transcript().toStdString();
}

TEST_F(FileTransferEndToEndTest, ACancelledUploadEndsAndLeavesNoFile)
{
    const QString source = home.filePath("big.iso");
    ASSERT_TRUE(writeRandomFile(source, 8 * MiB));
    TestWsClient &client = pairedClient();
    NativeUpload cancelled(client, source, NativeUpload::Path::encrypted);
    // The upload is announced and only two chunks are sent before it is cancelled, so it ends
    // partway.
    ASSERT_TRUE(cancelled.announce());
    ASSERT_TRUE(cancelled.sendChunks(2));
    cancelled.cancel();
    EXPECT_FALSE(printed("^Transfer " + cancelled.transferId() + " cancelled: big.iso$").isEmpty())
        << app.transcript().toStdString();

    // The next upload of the device goes through; the cancelled one left nothing behind.
    NativeUpload after(client, source, NativeUpload::Path::frames);
    const std::optional<QString> stored = after.run();
    ASSERT_TRUE(stored);
    // The stored path is Documents/<transferId>/big.iso; absolutePath drops the file name and
    // section drops the transfer folder, which leaves Documents.
    const QString documents = QFileInfo(*stored).absolutePath().section('/', 0, -2);
    // No folder named after the cancelled transfer may remain beside the new one.
    EXPECT_FALSE(QDir(documents + "/" + cancelled.transferId()).exists());
    // No partial file may remain in the temporary transfer folder either.
    EXPECT_EQ(QDir(home.path() + "/tmp/transfers").entryList(QDir::Files), QStringList());
}

// A lost connection does not end what the device was sending: it comes back and goes on.
// What the desktop was sending to it ends with the connection.
TEST_F(FileTransferEndToEndTest, DisconnectEndsSendsToTheDeviceWhileItsUploadsResume)
{
    const QString source = home.filePath("movie.mkv");
    ASSERT_TRUE(writeRandomFile(source, 16 * MiB + 3));
    TestWsClient &first = pairedClient();
    NativeUpload upload(first, source, NativeUpload::Path::frames);
    ASSERT_TRUE(upload.announce());
    ASSERT_TRUE(upload.sendChunks(6));
    // Close code 1001 (going away) ends the connection mid-upload, after six chunks.
    first.sendClose(1001);
    ASSERT_TRUE(first.waitForClosed());

    // A second client without an id takes over the first one's identity and rejoins instead of
    // pairing.
    clients.push_back(std::make_unique<TestWsClient>());
    TestWsClient &again = *clients.back();
    again.adoptIdentity(first);
    ASSERT_TRUE(HeadlessApp::rejoin(again, port)) << app.logTail().toStdString();
    // The interrupted upload carries on over the new connection.
    upload.resumeOn(again);
    ASSERT_TRUE(upload.sendChunks()) << app.logTail().toStdString();
    const auto outcome = upload.waitForOutcome();
    // The outcome reports success and the stored path, whose contents must match the source.
    ASSERT_TRUE(outcome && (*outcome)["success"] == true) << app.logTail().toStdString();
    EXPECT_EQ(digest(QString::fromStdString((*outcome)["filePath"].get<std::string>())), digest(source));

    TestWsClient &native = pairedClient(false);
    app.command("file " + native.deviceId() + " " + source);
    // The desktop sends a sealed file_info offer; the native client accepts it with a sealed
    // file_info_ack that echoes the transfer id.
    const auto info = native.waitForSealed("file_info", 15000);
    ASSERT_TRUE(info) << app.transcript().toStdString();
    native.sendJson(native.seal(TestWsClient::Json{{"type", "file_info_ack"},
                                                   {"transferId", (*info)["transferId"]},
                                                   {"accepted", true},
                                                   {"senderId", native.deviceId().toStdString()}}));
    // The connection closes after the first encrypted chunk, while the send is still under way.
    ASSERT_TRUE(native.waitForSealed("encrypted_file_chunk", 15000));
    native.sendClose();
    const QString transferId = QString::fromStdString((*info)["transferId"].get<std::string>());
    // That send is reported cancelled, unlike the upload above.
    EXPECT_FALSE(printed("^Transfer " + transferId + " cancelled: movie.mkv$").isEmpty()) << app.transcript().toStdString();
}

TEST_F(FileTransferEndToEndTest, AStalledUploadTimesOutAndTheDeviceIsTold)
{
    TestWsClient &client = pairedClient();
    const QString source = home.filePath("stalled.bin");
    ASSERT_TRUE(writeRandomFile(source, 4 * MiB));
    NativeUpload upload(client, source, NativeUpload::Path::encrypted);
    ASSERT_TRUE(upload.announce());
    // One chunk and then silence, so only the stall timeout can end the upload.
    ASSERT_TRUE(upload.sendChunks(1));
    // Checked every 10 s, failed after 30 s without a chunk.
    const auto outcome = upload.waitForOutcome(50000);
    ASSERT_TRUE(outcome) << app.transcript().toStdString();
    // The device is told through a cancel_transfer message with timeout as the reason, and the
    // application prints a failure line.
    EXPECT_EQ((*outcome)["type"], "cancel_transfer");
    EXPECT_EQ((*outcome)["reason"], "timeout");
    EXPECT_FALSE(printed("^Transfer " + upload.transferId() + " failed").isEmpty()) << app.transcript().toStdString();
}

} // namespace
