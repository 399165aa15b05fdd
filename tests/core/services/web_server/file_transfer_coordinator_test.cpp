/*
 * Drives the receive side of the file transfer coordinator with in-process messages instead of a
 * socket. A file_info announcement is acknowledged, preallocates a .partial file and a metadata
 * file in the temp directory and enables the wake lock. Chunks then come as a file_chunk_meta
 * message followed by a binary frame, or as one encrypted_file_chunk message, and each accepted
 * chunk gets a chunk_received. After the last one, transfer_confirmed is sent, the file lands in
 * <save directory>/<transfer id>/<name>, and the job and temp files are removed.
 */
#include "services/web_server/file_transfer_coordinator.h"

#include "services/file_service/file_chunk.h"
#include "support/files_transfer_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;
constexpr qint64 MiB = 1024 * 1024;

// Fills whole 32-bit words from the seeded generator, then sets the 0–3 trailing bytes to the low
// byte of their index: for 20 MiB + 123 bytes the words cover 20 MiB + 120 and 3 bytes remain.
// Other seeds give other files.
QByteArray randomBytes(qint64 size, quint32 seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(i);
    return bytes;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file yields an empty array, so a comparison with expected content
    // fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileReceiveTest : public ::testing::Test, public FilesTransferFixture
{
protected:
    const QString device = QStringLiteral("web_phone");
    // Every helper below reads id, so a test that reassigns it starts a separate transfer.
    QString id = FileChunk::generateTransferId();

    Json fileInfo(const QString &name, qint64 size, qint64 chunkSize) const
    {
        // totalChunks is the rounded-up quotient: 20 MiB + 123 bytes in 1 MiB chunks gives 21, and
        // 10 bytes in 4-byte chunks gives 3 (4, 4 and 2 bytes).
        return Json{{"type", "file_info"},
                    {"transferId", id.toStdString()},
                    {"filename", name.toStdString()},
                    {"size", size},
                    {"chunkSize", chunkSize},
                    {"totalChunks", (size + chunkSize - 1) / chunkSize},
                    {"senderId", device.toStdString()}};
    }
    void announce(const QString &name, qint64 size, qint64 chunkSize)
    {
        QCoro::waitFor(coordinator->handleFileInfo(fileInfo(name, size, chunkSize)));
    }
    // The metadata goes first because a frame whose chunk has no recorded metadata is dropped; the
    // checksum defaults to the hash of data, and an explicit one lets a test pair a chunk with the
    // hash of other bytes.
    void sendFrame(qint64 index, const QByteArray &data, const std::optional<QString> &checksum = std::nullopt)
    {
        QCoro::waitFor(coordinator->handleFileChunkMeta(
            Json{{"type", "file_chunk_meta"},
                 {"transferId", id.toStdString()},
                 {"chunkIndex", index},
                 {"checksum", checksum.value_or(FileChunk::calculateChunkHash(data)).toStdString()},
                 {"senderId", device.toStdString()}}));
        QCoro::waitFor(coordinator->handleFileChunkBinaryData(FileChunk::toFrame(id, quint32(index), data)));
    }
    Json sealedChunk(qint64 index, const QByteArray &data) const
    {
        // The checksum covers the plaintext, while ciphertext and iv come from the fixture's
        // cipher.
        const auto sealed = cipher.seal(data);
        return Json{{"type", "encrypted_file_chunk"},
                    {"transferId", id.toStdString()},
                    {"chunkIndex", index},
                    {"checksum", FileChunk::calculateChunkHash(data).toStdString()},
                    {"ciphertext", sealed->ciphertext.toStdString()},
                    {"iv", sealed->iv.toStdString()},
                    {"senderId", device.toStdString()}};
    }
    // (index, checksumMatch, errorMessage) of every chunk_received sent so far.
    std::vector<std::tuple<qint64, bool, std::string>> receipts() const
    {
        // A missing errorMessage reads as an empty string, which accepted chunks are expected to
        // carry.
        std::vector<std::tuple<qint64, bool, std::string>> result;
        for (const Json &m : sentOfType("chunk_received"))
            result.emplace_back(m["chunkIndex"].get<qint64>(), m["checksumMatch"].get<bool>(),
                                m.value("errorMessage", std::string()));
        return result;
    }
    // Final location of a completed file: one folder per transfer id under the save directory.
    QString savedPath(const QString &name) const { return manager->saveDirectory() + QLatin1Char('/') + id + QLatin1Char('/') + name; }
};

} // namespace

TEST_F(FileReceiveTest, FramePathLandsByteIdenticalOutOfOrderWithDuplicatesAndBadChecksums)
{
    // 21 chunks of 1 MiB, the last one 123 bytes long.
    const QByteArray bytes = randomBytes(20 * MiB + 123);
    announce(QStringLiteral("video one.mp4"), bytes.size(), MiB);
    ASSERT_EQ(sentOfType("file_info_ack").size(), 1u);
    const Json ack = sentOfType("file_info_ack").front();
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(ack["supportedChunkSize"], 1048576);
    EXPECT_EQ(ack["receiverId"], device.toStdString());
    ASSERT_TRUE(manager->getJobByKey(id));
    // The partial file sits in a per-transfer folder and is preallocated to the full size at
    // announcement, while the metadata file sits in the temp root under the file's name.
    const QString partial = manager->tempDirectory() + QLatin1Char('/') + id + QStringLiteral("/video one.mp4.partial");
    EXPECT_EQ(QFileInfo(partial).size(), bytes.size());
    EXPECT_TRUE(QFileInfo::exists(manager->tempDirectory() + QStringLiteral("/video one.mp4.metadata")));
    EXPECT_TRUE(wakeLock.isEnabled());

    const qint64 chunks = 21;
    // A corrupted chunk first: no reply, nothing written; the good one follows.
    sendFrame(5, QByteArray(MiB, 'x'), FileChunk::calculateChunkHash(bytes.mid(5 * MiB, MiB)));
    EXPECT_TRUE(receipts().empty());
    // Chunks arrive from last to first; on reaching chunk 10, chunk 13 is sent a second time and
    // confirmed again, so 21 chunks give 22 receipts, all matching.
    for (qint64 i = chunks - 1; i >= 0; --i) {
        sendFrame(i, bytes.mid(i * MiB, MiB));
        if (i == 10)
            sendFrame(3 + 10, bytes.mid(13 * MiB, MiB)); // a duplicate, confirmed again
    }
    const auto got = receipts();
    ASSERT_EQ(got.size(), size_t(chunks + 1));
    for (const auto &[index, ok, error] : got)
        EXPECT_TRUE(ok) << index << error;

    // The last confirmation comes before the final answer.
    const std::vector<std::string> types = sentTypes();
    ASSERT_EQ(types.back(), "transfer_confirmed");
    EXPECT_EQ(types[types.size() - 2], "chunk_received");
    const Json confirmed = sentOfType("transfer_confirmed").front();
    EXPECT_EQ(confirmed["success"], true);
    EXPECT_FALSE(confirmed.contains("encrypted"));
    EXPECT_EQ(confirmed["filePath"], savedPath(QStringLiteral("video one.mp4")).toStdString());

    // Completion moves the data to the save folder and removes the partial file, the metadata
    // file, the job and the wake lock.
    EXPECT_TRUE(readFile(savedPath(QStringLiteral("video one.mp4"))) == bytes);
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(QFileInfo::exists(manager->tempDirectory() + QStringLiteral("/video one.mp4.metadata")));
    EXPECT_FALSE(manager->getJobByKey(id));
    EXPECT_FALSE(wakeLock.isEnabled());
    // The message book records the receive as completed, with progress 1.0.
    const auto entry = book.find(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fileStatus, TransferMessageBook::FileStatus::completed);
    EXPECT_EQ(entry->messageStatus, TransferMessageBook::MessageStatus::received);
    EXPECT_EQ(entry->content, QStringLiteral("已完成接收: video one.mp4"));
    EXPECT_DOUBLE_EQ(entry->transferProgress, 1.0);
}

TEST_F(FileReceiveTest, EncryptedPathLandsByteIdentical)
{
    // Exactly 20 chunks of 1 MiB, so there is no short last chunk, and another seed gives content
    // unlike the frame test's.
    const QByteArray bytes = randomBytes(20 * MiB, 99);
    announce(QStringLiteral("data.bin"), bytes.size(), MiB);
    for (qint64 i = 0; i < 20; ++i)
        QCoro::waitFor(coordinator->handleEncryptedFileChunk(sealedChunk(i, bytes.mid(i * MiB, MiB))));
    ASSERT_EQ(receipts().size(), 20u);
    const std::vector<std::string> types = sentTypes();
    ASSERT_EQ(types.back(), "transfer_confirmed");
    const Json confirmed = sentOfType("transfer_confirmed").front();
    EXPECT_EQ(confirmed["success"], true);
    // Only encrypted receives carry encrypted in the confirmation, and their book text gets an
    // extra suffix.
    EXPECT_EQ(confirmed["encrypted"], true);
    EXPECT_TRUE(readFile(savedPath(QStringLiteral("data.bin"))) == bytes);
    EXPECT_EQ(book.find(id)->content, QStringLiteral("已完成接收: data.bin (端到端加密)"));
}

TEST_F(FileReceiveTest, EncryptedChunkRefusalsAreAnsweredWithTheirReason)
{
    // 10 bytes in 4-byte chunks: chunks 0 and 1 hold 4 bytes, chunk 2 holds 2.
    announce(QStringLiteral("a.bin"), 10, 4);
    const Json good = sealedChunk(0, "abcd");
    Json noCipher = good;
    noCipher.erase("ciphertext");
    Json emptyIv = good;
    emptyIv["iv"] = "";
    Json nonceOnly = good;
    nonceOnly.erase("iv");
    nonceOnly["nonce"] = good["iv"];
    Json unknown = good;
    unknown["transferId"] = FileChunk::generateTransferId().toStdString();
    Json tampered = good;
    std::string text = good["ciphertext"];
    // Changes one character of the ciphertext to a different letter, so decryption must fail.
    text[2] = text[2] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = text;
    Json wrongSum = good;
    wrongSum["checksum"] = "00000001";
    // Index 7 lies beyond the 3 chunks.
    Json outOfRange = sealedChunk(7, "zz");
    // Chunk 2 starts at offset 8, and 3 bytes would end at 11, past the 10-byte file.
    Json tooLong = sealedChunk(2, "ijk");

    struct Case
    {
        const char *name;
        Json message;
        bool ok;
        std::string reason;
    };
    // Every message gets exactly one chunk_received whose errorMessage names the refusal; a nonce
    // field is accepted in place of iv.
    const Case cases[] = {
        {"missing ciphertext", noCipher, false, "缺少加密字段"},
        {"empty iv", emptyIv, false, "缺少加密字段"},
        {"unknown transfer", unknown, false, "找不到传输任务"},
        {"tampered", tampered, false, "解密失败"},
        {"checksum", wrongSum, false, "校验和不匹配"},
        {"index out of range", outOfRange, false, "无效的块索引: 7, 总块数: 3"},
        {"past the end", tooLong, false, "块数据大小 (3) 超出文件预期大小 (10) 的限制，无法写入。请检查数据完整性或文件大小设置。"},
        {"nonce instead of iv", nonceOnly, true, ""},
    };
    for (const Case &c : cases) {
        // Clearing the captured messages leaves only this case's receipt.
        sent.clear();
        QCoro::waitFor(coordinator->handleEncryptedFileChunk(c.message));
        ASSERT_EQ(receipts().size(), 1u) << c.name;
        EXPECT_EQ(std::get<1>(receipts()[0]), c.ok) << c.name;
        EXPECT_EQ(std::get<2>(receipts()[0]), c.reason) << c.name;
    }
    // Only the nonce case wrote: chunk 0 holds abcd and the rest of the preallocated file is still
    // zero bytes.
    const QByteArray partial = readFile(manager->getJobByKey(id)->filePath());
    EXPECT_EQ(partial, QByteArray("abcd") + QByteArray(6, '\0'));
}

TEST_F(FileReceiveTest, BadFramesAreDroppedWithoutReplyOrWrite)
{
    announce(QStringLiteral("a.bin"), 10, 4);
    // A complete frame for chunk 0; the cases cut it, extend it, or aim at another transfer or at
    // a chunk without metadata.
    const QByteArray good = FileChunk::toFrame(id, 0, "abcd");
    const QString otherId = FileChunk::generateTransferId();
    struct Case
    {
        const char *name;
        QByteArray frame;
    };
    const Case cases[] = {
        {"short", good.left(23)},
        {"truncated", good.chopped(1)},
        {"trailing byte", good + 'x'},
        {"unknown transfer", FileChunk::toFrame(otherId, 0, "abcd")},
        {"no metadata for the chunk", FileChunk::toFrame(id, 1, "efgh")},
    };
    // Records metadata with an empty checksum for chunk 0.
    QCoro::waitFor(coordinator->handleFileChunkMeta(
        Json{{"transferId", id.toStdString()}, {"chunkIndex", 0}, {"checksum", ""}, {"senderId", device.toStdString()}}));
    // Metadata for chunks that cannot exist is not kept.
    QCoro::waitFor(coordinator->handleFileChunkMeta(
        Json{{"transferId", id.toStdString()}, {"chunkIndex", 9}, {"senderId", device.toStdString()}}));
    EXPECT_FALSE(manager->getChunkMetadata(id, 9));
    // Metadata without a checksum is not kept, so chunk 1 stays without metadata and its frame
    // below is dropped.
    QCoro::waitFor(coordinator->handleFileChunkMeta(Json{{"transferId", id.toStdString()}, {"chunkIndex", 1}}));
    EXPECT_FALSE(manager->getChunkMetadata(id, 1));
    // Each bad frame is dropped silently: nothing is sent and no chunk is marked received.
    for (const Case &c : cases) {
        sent.clear();
        QCoro::waitFor(coordinator->handleFileChunkBinaryData(c.frame));
        EXPECT_TRUE(sent.empty()) << c.name;
    }
    EXPECT_TRUE(manager->getJobByKey(id)->receivedChunks.isEmpty());
    // An empty recorded checksum lets the chunk in unchecked.
    QCoro::waitFor(coordinator->handleFileChunkBinaryData(good));
    EXPECT_TRUE(manager->getJobByKey(id)->isChunkReceived(0));
}

TEST_F(FileReceiveTest, InconsistentAnnouncementsAreRefusedBeforeAnythingIsAllocated)
{
    struct Case
    {
        const char *name;
        std::function<void(Json &)> change;
    };
    // Each change breaks the announcement: a missing, textual or zero chunk size, a negative size,
    // a chunk count that disagrees with 3 MiB / 1 MiB = 3, a missing count beside a chunk size
    // other than 1 MiB, a size beyond the disk, a path or upper-case transfer id, and a missing
    // file name.
    const Case cases[] = {
        {"no chunkSize", [](Json &m) { m.erase("chunkSize"); }},
        {"chunkSize as text", [](Json &m) { m["chunkSize"] = "1048576"; }},
        {"chunkSize 0", [](Json &m) { m["chunkSize"] = 0; }},
        {"negative size", [](Json &m) { m["size"] = -5; m["totalChunks"] = 0; }},
        {"too few chunks", [](Json &m) { m["totalChunks"] = 2; }},
        {"too many chunks", [](Json &m) { m["totalChunks"] = 4000000000LL; }},
        {"no totalChunks with small chunks", [](Json &m) { m.erase("totalChunks"); m["chunkSize"] = 1024; }},
        {"larger than the disk", [](Json &m) {
             // 2^60 bytes in 2^40-byte chunks makes exactly 2^20 chunks, so only the size itself
             // can cause the refusal.
             m["size"] = qint64(1) << 60;
             m["chunkSize"] = qint64(1) << 40;
             m["totalChunks"] = 1 << 20;
         }},
        {"transfer id that is a path", [](Json &m) { m["transferId"] = "../../../../tmp/x"; }},
        {"upper-case transfer id", [](Json &m) { m["transferId"] = "0123456789ABCDEF0123456789ABCDEF"; }},
        {"no file name", [](Json &m) { m.erase("filename"); }},
    };
    // A refused announcement sends nothing, creates no job and no book entry, and leaves the temp
    // directory empty and the wake lock off.
    for (const Case &c : cases) {
        sent.clear();
        Json message = fileInfo(QStringLiteral("x.bin"), 3 * MiB, MiB);
        c.change(message);
        QCoro::waitFor(coordinator->handleFileInfo(message));
        EXPECT_TRUE(sent.empty()) << c.name;
        EXPECT_TRUE(manager->getActiveTransfers().isEmpty()) << c.name;
        EXPECT_FALSE(book.find(QString::fromStdString(message.value("transferId", std::string())))) << c.name;
    }
    EXPECT_TRUE(QDir(manager->tempDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(wakeLock.isEnabled());

    // Without "totalChunks", 1 MiB chunks are assumed: 2 MiB + 1 byte makes 3.
    Json implicit = fileInfo(QStringLiteral("x.bin"), 2 * MiB + 1, MiB);
    implicit.erase("totalChunks");
    QCoro::waitFor(coordinator->handleFileInfo(implicit));
    ASSERT_TRUE(manager->getJobByKey(id));
    EXPECT_EQ(manager->getJobByKey(id)->totalChunks, 3);
}

TEST_F(FileReceiveTest, HostileNamesStayInsideTheTransferFolders)
{
    const QString hostile[] = {
        QStringLiteral("../x"), QStringLiteral("..\\x"), QStringLiteral("/etc/passwd"), QStringLiteral("C:\\x"),
        QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("ctl\x01\x1f"), QStringLiteral("."),
        QStringLiteral(".."), QString(4000, QLatin1Char('n')) + QStringLiteral(".txt"),
    };
    for (const QString &name : hostile) {
        // A fresh transfer id for each name; a 3-byte file fits one 4-byte chunk, so a single
        // frame completes it.
        id = FileChunk::generateTransferId();
        sent.clear();
        announce(name, 3, 4);
        ASSERT_EQ(sentOfType("file_info_ack").size(), 1u) << name.toStdString();
        sendFrame(0, "abc");
        const auto confirmed = sentOfType("transfer_confirmed");
        ASSERT_EQ(confirmed.size(), 1u) << name.toStdString();
        ASSERT_EQ(confirmed.front()["success"], true);
        const QFileInfo saved(QString::fromStdString(confirmed.front()["filePath"].get<std::string>()));
        // Whatever the name, the saved file lies directly in the folder of its transfer id.
        EXPECT_EQ(saved.absolutePath(), QDir(manager->saveDirectory() + QLatin1Char('/') + id).absolutePath())
            << name.toStdString();
        EXPECT_EQ(readFile(saved.absoluteFilePath()), QByteArray("abc"));
    }
    // Nothing landed beside the folders.
    EXPECT_EQ(QDir(manager->saveDirectory()).entryList(QDir::Files).size(), 0);
    EXPECT_EQ(QDir(manager->tempDirectory()).entryList(QDir::Files).size(), 0);
    // No x file appeared in the docs folder of the fixture directory either.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/docs/x")));
}

TEST_F(FileReceiveTest, EmptyFileCompletesAtOnce)
{
    // A zero-byte file has no chunks, so the acknowledgement is followed directly by the
    // confirmation and an empty saved file.
    announce(QStringLiteral("empty.txt"), 0, MiB);
    ASSERT_EQ(sentTypes(), (std::vector<std::string>{"file_info_ack", "transfer_confirmed"}));
    EXPECT_EQ(sentOfType("transfer_confirmed").front()["success"], true);
    EXPECT_TRUE(QFileInfo(savedPath(QStringLiteral("empty.txt"))).isFile());
    EXPECT_EQ(QFileInfo(savedPath(QStringLiteral("empty.txt"))).size(), 0);
    EXPECT_TRUE(manager->getActiveTransfers().isEmpty());
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileReceiveTest, DeviceCancelEndsTheReceive)
{
    announce(QStringLiteral("a.bin"), 10, 4);
    // A cancel from the device removes the job, marks the book entry cancelled with the bare file
    // name as text, and releases the wake lock.
    QCoro::waitFor(coordinator->handleCancelTransfer(Json{{"transferId", id.toStdString()}, {"reason", "user"}}));
    EXPECT_FALSE(manager->getJobByKey(id));
    EXPECT_EQ(book.find(id)->fileStatus, TransferMessageBook::FileStatus::cancelled);
    EXPECT_EQ(book.find(id)->content, QStringLiteral("a.bin"));
    EXPECT_FALSE(wakeLock.isEnabled());
    sent.clear();
    // A chunk arriving after the cancel finds no transfer and is answered with that reason.
    QCoro::waitFor(coordinator->handleEncryptedFileChunk(sealedChunk(0, "abcd")));
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(std::get<2>(receipts()[0]), "找不到传输任务");
}

TEST_F(FileReceiveTest, DisconnectOfTheStandInBrowserCancelsReceivesOnly)
{
    announce(QStringLiteral("a.bin"), 10, 4);
    // Cancelling through the manager by the sender id returns 0 and leaves the receive running;
    // only the coordinator's cancellation for web_device_browser ends it.
    EXPECT_EQ(QCoro::waitFor(manager->cancelActiveTransfersForDevice(device)), 0);
    EXPECT_TRUE(manager->getJobByKey(id));
    QCoro::waitFor(coordinator->cancelActiveTransfersForDevice(QStringLiteral("web_device_browser")));
    EXPECT_FALSE(manager->getJobByKey(id));
    EXPECT_EQ(book.find(id)->fileStatus, TransferMessageBook::FileStatus::cancelled);
}

TEST_F(FileReceiveTest, InactivityFailsInTheForegroundButNeverInBackground)
{
    // A one-second timeout with frequent checks; waitUntil returns false when its condition is
    // still unmet at the limit, so the first wait proves that in background mode the job outlives
    // it.
    config.transferTimeoutSeconds = 1;
    manager->setReceiveCheckInterval(100);
    manager->setBackgroundMode(true);
    announce(QStringLiteral("a.bin"), 10, 4);
    EXPECT_FALSE(waitUntil([&] { return !manager->getJobByKey(id); }, 1800));
    EXPECT_TRUE(manager->getJobByKey(id));

    // Back in the foreground, the inactive job fails: one cancel_transfer with reason timeout and
    // this receiver's id, a failed book entry, and the wake lock released.
    manager->setBackgroundMode(false);
    ASSERT_TRUE(waitUntil([&] { return !manager->getJobByKey(id); }, 3000));
    const auto cancels = sentOfType("cancel_transfer");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels.front()["reason"], "timeout");
    EXPECT_EQ(cancels.front()["receiverId"], device.toStdString());
    EXPECT_EQ(book.find(id)->fileStatus, TransferMessageBook::FileStatus::failed);
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileReceiveTest, HourlySweepKeepsRunningTransfersAndFolders)
{
    announce(QStringLiteral("live.bin"), 10, 4);
    // A metadata file that belongs to no running transfer; the sweep removes it but keeps the live
    // transfer's metadata and partial file.
    QFile stray(manager->tempDirectory() + QStringLiteral("/old.bin.metadata"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    manager->cleanupTempFiles();
    EXPECT_FALSE(stray.exists());
    EXPECT_TRUE(QFileInfo::exists(manager->tempDirectory() + QStringLiteral("/live.bin.metadata")));
    EXPECT_TRUE(QFileInfo::exists(manager->getJobByKey(id)->filePath()));
}
