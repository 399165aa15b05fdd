/*
 * Runs whole sends through the files service on top of FilesTransferFixture, whose onSend hook
 * sees each outgoing message and whose sent list records them. Native devices take the chunked
 * socket path: file_info, an ack, encrypted chunks each with a meta message, confirmations and a
 * final transfer_complete. Web devices get a single web_file_send message carrying a tokenised
 * download link. actAsDevice plays the receiver and answers on a later event-loop turn, so no
 * reply lands inside the send call. The tests then check the reassembled bytes, the message book
 * entry, the wake lock and the copy kept in the send directory.
 */
#include "services/file_service/file_chunk.h"
#include "services/file_service/web_transfer_manager.h"
#include "support/files_transfer_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;
constexpr qint64 MiB = 1024 * 1024;

// The fixed seed 3 makes the bytes the same on every run, so a failure repeats.
QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(3);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate());
    return bytes;
}

class FileSendTest : public ::testing::Test, public FilesTransferFixture
{
protected:
    // Writes under src/ in the fixture's directory, creating the parent folders first.
    QString writeSource(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.path() + QStringLiteral("/src/") + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Plays a native device on the other end: acknowledges, opens and stores chunks, rejects
    // each chunk listed in rejectOnce the first time, and confirms the transfer at the end.
    void actAsDevice(QSet<qint64> rejectOnce = {})
    {
        // mutable lets the lambda remove entries from its own copy of rejectOnce, so each listed
        // index is refused once and then accepted when resent.
        onSend = [this, rejectOnce](const QString &, const Json &message) mutable {
            const std::string type = message.value("type", std::string());
            // The message is copied because the replies run after this call has returned.
            const Json copy = message;
            // Replies arrive later, from the event loop, as they would over a socket.
            auto later = [this](std::function<void()> step) { QTimer::singleShot(1, manager.get(), std::move(step)); };
            if (type == "file_info") {
                later([this, copy] {
                    manager->handleIncomingMessage(Json{{"type", "file_info_ack"}, {"transferId", copy["transferId"]}});
                });
            } else if (type == "encrypted_file_chunk") {
                const qint64 index = copy["chunkIndex"];
                const std::optional<QByteArray> plain = cipher.open(QString::fromStdString(copy["ciphertext"]),
                                                                    QString::fromStdString(copy["iv"]));
                // A chunk counts only if it decrypts, its Adler-32 matches the checksum sent with
                // it, and it is not being rejected this time; remove returns true only on the
                // first call for an index. A false result is reported as checksumMatch false.
                const bool ok = plain && FileChunk::calculateChunkHash(*plain).toStdString() == copy["checksum"]
                                && !rejectOnce.remove(index);
                if (ok)
                    received.insert(index, *plain);
                later([this, copy, index, ok] {
                    coordinator->handleChunkReceived(
                        Json{{"transferId", copy["transferId"]}, {"chunkIndex", index}, {"checksumMatch", ok}});
                });
            } else if (type == "transfer_complete") {
                later([this, copy] {
                    coordinator->handleTransferConfirmed(Json{{"transferId", copy["transferId"]}, {"success", true}});
                });
            }
        };
    }

    // A QMap keyed by chunk index, so its values come out in index order whatever order the chunks
    // arrived in.
    QMap<qint64, QByteArray> received;
};

} // namespace

TEST_F(FileSendTest, SocketSendArrivesByteIdenticalInFiveMiBChunks)
{
    // 12 MiB in 5 MiB chunks gives three chunks of 5, 5 and 2 MiB, the last at offset 10 MiB.
    const QByteArray bytes = randomBytes(12 * MiB);
    const QString source = writeSource(QStringLiteral("twelve.bin"), bytes);
    // Chunk 1 is refused once, so the sender must resend it before the transfer can finish.
    actAsDevice({1});
    // sendFile yields an empty string on success and an error text otherwise.
    const QString error = QCoro::waitFor(files->sendFile(source, QStringLiteral("native_device")));
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    QByteArray joined;
    for (const QByteArray &part : std::as_const(received))
        joined += part;
    EXPECT_TRUE(joined == bytes);

    const auto metas = sentOfType("file_chunk_meta");
    ASSERT_GE(metas.size(), 4u); // chunk 1 went twice
    std::map<qint64, Json> byIndex;
    for (const Json &m : metas)
        byIndex[m["chunkIndex"]] = m;
    // Only three distinct indexes appear even though chunk 1 was sent twice.
    ASSERT_EQ(byIndex.size(), 3u);
    EXPECT_EQ(byIndex[0]["chunkSize"], 5 * MiB);
    EXPECT_EQ(byIndex[2]["chunkSize"], 2 * MiB);
    EXPECT_EQ(byIndex[2]["offset"], 10 * MiB);
    EXPECT_EQ(byIndex[2]["isLast"], true);
    EXPECT_EQ(byIndex[1]["isLast"], false);
    EXPECT_TRUE(byIndex[0]["timestamp"].is_number_integer());

    const Json info = sentOfType("file_info").front();
    EXPECT_EQ(info["filename"], "twelve.bin");
    EXPECT_EQ(info["size"], 12 * MiB);
    EXPECT_EQ(info["totalChunks"], 3);
    // file_info carries the size and totalChunks but no chunk size.
    EXPECT_FALSE(info.contains("chunkSize"));
    ASSERT_EQ(sentOfType("transfer_complete").size(), 1u);
    EXPECT_TRUE(sentOfType("transfer_complete").front()["hash"].is_null());

    // The receiver's confirmation closes the transfer and the message.
    ASSERT_TRUE(waitUntil([&] { return manager->getActiveTransfers().isEmpty(); }));
    const QString transferId = QString::fromStdString(info["transferId"]);
    EXPECT_EQ(book.find(transferId)->fileStatus, TransferMessageBook::FileStatus::completed);
    EXPECT_EQ(book.find(transferId)->content, QStringLiteral("文件已成功传输并确认: twelve.bin"));
    // The wake lock is released once the transfer ends.
    EXPECT_FALSE(wakeLock.isEnabled());
    // The copy stays in the send directory.
    EXPECT_TRUE(QFileInfo::exists(paths.sendDir() + QLatin1Char('/') + transferId + QStringLiteral("/twelve.bin")));
}

TEST_F(FileSendTest, WindowHoldsAtThreeUnconfirmedChunks)
{
    // Six 5 MiB chunks, more than the window of three can hold.
    const QString source = writeSource(QStringLiteral("big.bin"), QByteArray(6 * 5 * MiB, 'q'));
    QString transferId;
    // Only file_info is answered and chunks get no reply, so the window can move only when the
    // test confirms a chunk itself.
    onSend = [&](const QString &, const Json &message) {
        if (message["type"] == "file_info") {
            transferId = QString::fromStdString(message["transferId"]);
            QTimer::singleShot(1, manager.get(), [this, message] {
                manager->handleIncomingMessage(Json{{"type", "file_info_ack"}, {"transferId", message["transferId"]}});
            });
        }
    };
    auto task = files->sendFile(source, QStringLiteral("native_device"));
    ASSERT_TRUE(waitUntil([&] { return sentOfType("encrypted_file_chunk").size() >= 3; }));
    // A condition that is never true waits out the whole 600 ms, showing that no fourth chunk goes
    // out while three are unconfirmed.
    waitUntil([] { return false; }, 600);
    EXPECT_EQ(sentOfType("encrypted_file_chunk").size(), 3u);
    EXPECT_EQ(manager->getJobByKey(transferId)->inFlightChunks.size(), 3);

    // Confirming chunk 0 frees one slot, so exactly one more chunk is sent.
    coordinator->handleChunkReceived(Json{{"transferId", transferId.toStdString()}, {"chunkIndex", 0}, {"checksumMatch", true}});
    ASSERT_TRUE(waitUntil([&] { return sentOfType("encrypted_file_chunk").size() == 4; }));
    waitUntil([] { return false; }, 400);
    EXPECT_EQ(sentOfType("encrypted_file_chunk").size(), 4u);

    // The user's cancel ends the loop; no completion is announced.
    QCoro::waitFor(manager->cancelTransfer(transferId));
    EXPECT_TRUE(QCoro::waitFor(std::move(task)).isEmpty());
    EXPECT_TRUE(sentOfType("transfer_complete").empty());
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileSendTest, SendFailuresReachTheCaller)
{
    // For a missing file, the native path and the web path each give their own error text, and
    // neither sends any message.
    EXPECT_TRUE(QCoro::waitFor(files->sendFile(dir.path() + QStringLiteral("/none"), QStringLiteral("d")))
                    .startsWith(QStringLiteral("File does not exist")));
    webDevices.insert(QStringLiteral("web_d"));
    EXPECT_TRUE(QCoro::waitFor(files->sendFile(dir.path() + QStringLiteral("/none"), QStringLiteral("web_d")))
                    .startsWith(QStringLiteral("文件不存在")));
    EXPECT_TRUE(sent.empty());
}

TEST_F(FileSendTest, LinkForWebDevicesWithEscapedUrlAndSameToken)
{
    webDevices.insert(QStringLiteral("web_phone"));
    deviceAddresses.insert(QStringLiteral("web_phone"), QStringLiteral("192.168.1.7"));
    // The name holds a space, '%', '#' and '?': in the URL path '%', '#' and '?' are
    // percent-escaped while the space stays, and both fileName and the stored copy keep the raw
    // name.
    const QString source = writeSource(QStringLiteral("my report 100%#1?.pdf"), "pdf bytes");
    ASSERT_TRUE(QCoro::waitFor(files->sendFile(source, QStringLiteral("web_phone"))).isEmpty());
    ASSERT_EQ(sentOfType("web_file_send").size(), 1u);
    const Json message = sentOfType("web_file_send").front();
    const QString transferId = QString::fromStdString(message["transferId"]);
    const QString token = QString::fromStdString(message["downloadToken"]);
    EXPECT_EQ(message["fileName"], "my report 100%#1?.pdf");
    EXPECT_EQ(message["fileSize"], 9);
    EXPECT_EQ(message["securityLevel"], "token_protected");
    EXPECT_EQ(QString::fromStdString(message["url"]),
              QStringLiteral("/files/web_phone/") + transferId + QStringLiteral("/my report 100%25%231%3F.pdf?token=") + token);
    // The token is bound to the device's recorded address, so it validates for 192.168.1.7.
    EXPECT_EQ(tokens.validateToken(token, QStringLiteral("192.168.1.7")), TokenValidationResult::valid);
    EXPECT_TRUE(QFileInfo::exists(paths.sendDir() + QLatin1Char('/') + transferId + QStringLiteral("/my report 100%#1?.pdf")));
    // A link send completes as soon as its message is out, and no transfer stays active.
    EXPECT_EQ(book.find(transferId)->fileStatus, TransferMessageBook::FileStatus::completed);
    EXPECT_TRUE(manager->getActiveTransfers().isEmpty());

    // A device without a record still gets a link, bound to the loopback address.
    webDevices.insert(QStringLiteral("web_unknown"));
    ASSERT_TRUE(QCoro::waitFor(files->sendFile(source, QStringLiteral("web_unknown"))).isEmpty());
    const QString second = QString::fromStdString(sentOfType("web_file_send").back()["downloadToken"]);
    EXPECT_EQ(tokens.validateToken(second, QStringLiteral("127.0.0.1")), TokenValidationResult::valid);
}

TEST_F(FileSendTest, CancelledPreparationLeavesNothingOnBothPaths)
{
    webDevices.insert(QStringLiteral("web_phone"));
    // 40 MiB makes preparation long enough for its progress to pass 5% before it finishes.
    const QString source = writeSource(QStringLiteral("large.bin"), QByteArray(40 * MiB, 'l'));
    // The same cancellation runs once on the web path and once on the native path.
    for (const QString &device : {QStringLiteral("web_phone"), QStringLiteral("native")}) {
        sent.clear();
        QString transferId;
        // The watcher cancels from inside the book's changed signal once progress is between 5%
        // and 100%, and records which transfer it hit.
        QMetaObject::Connection watch = QObject::connect(&book, &MemoryTransferMessageBook::changed, &book,
                                                         [&](const TransferMessageBook::Entry &entry) {
                                                             if (entry.prepareProgress > 0.05 && entry.prepareProgress < 1.0) {
                                                                 transferId = entry.transferId;
                                                                 files->cancelPreparing(entry.transferId, device);
                                                             }
                                                         });
        // A cancelled preparation yields an empty string, not an error.
        EXPECT_TRUE(QCoro::waitFor(files->sendFile(source, device)).isEmpty());
        // The watcher captures device by reference, so it is disconnected before the next device's
        // send.
        QObject::disconnect(watch);
        ASSERT_FALSE(transferId.isEmpty());
        EXPECT_EQ(book.find(transferId)->fileStatus, TransferMessageBook::FileStatus::cancelled);
        // The send directory for the transfer is removed, and no message went out.
        EXPECT_FALSE(QFileInfo::exists(paths.sendDir() + QLatin1Char('/') + transferId));
        EXPECT_TRUE(sent.empty()) << device.toStdString();
        // Too late to cancel: nothing happens.
        files->cancelPreparing(transferId, device);
    }
}
