/*
 * Checks the file-transfer pieces that need no socket: the binary chunk frame, the chunk hash,
 * transfer ids, chunk counts, the config's background mode and the cleaning of file names sent by
 * devices. A frame is a 24-byte header followed by the payload; the header is a 16-byte id, then a
 * big-endian 32-bit index and a big-endian 32-bit payload length. The local header helper builds
 * frames byte by byte, so the parser is tested against bytes it did not produce itself.
 */
#include "services/file_service/file_chunk.h"
#include "services/file_service/file_transfer_config.h"
#include "services/file_service/file_transfer_job_factory.h"
#include "services/file_service/safe_file_name.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// Builds the 24-byte header from the 16 id bytes plus the index and the length, each as four
// big-endian bytes; index 1, for example, becomes 00 00 00 01.
QByteArray header(const QByteArray &id16, quint32 index, quint32 length)
{
    QByteArray head = id16;
    char numbers[8];
    qToBigEndian<quint32>(index, numbers);
    qToBigEndian<quint32>(length, numbers + 4);
    head.append(numbers, 8);
    return head;
}

// The id starts with a zero byte, so a parser that treats it as a C string or trims leading zeros
// fails on it.
const QByteArray zeroLeadingId = QByteArray::fromHex("000a0b0c0d0e0f101112131415161718");

} // namespace

TEST(FileChunkFrame, ValidatesLengthAgainstHeader)
{
    struct Case
    {
        const char *name;
        QByteArray frame;
        bool valid;
    };
    // A frame is valid only when its size equals 24 plus the length in its header: 23 bytes is too
    // short, and a payload one byte short or one byte long fails, as does a stated length of
    // 0xffffffff, which must not wrap when 24 is added.
    const Case cases[] = {
        {"empty", {}, false},
        {"one short of a header", QByteArray(23, '\0'), false},
        {"header with empty payload", header(zeroLeadingId, 0, 0), true},
        {"exact payload", header(zeroLeadingId, 1, 3) + "abc", true},
        {"one byte missing", header(zeroLeadingId, 1, 3) + "ab", false},
        {"one trailing byte", header(zeroLeadingId, 1, 3) + "abcd", false},
        {"length near 2^32 does not wrap", header(zeroLeadingId, 1, 0xffffffffu) + "abc", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FileChunk::validateFrame(c.frame), c.valid) << c.name;
        QString error;
        // fromFrame must agree with validateFrame and must leave an error text whenever it refuses
        // a frame.
        EXPECT_EQ(FileChunk::fromFrame(c.frame, &error).has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_FALSE(error.isEmpty()) << c.name;
        }
    }
}

TEST(FileChunkFrame, ReadsIdIndexAndPayload)
{
    // Index 0xffffffff is read as unsigned and arrives as 4294967295, not -1, and the id comes
    // back as 32 lowercase hex digits with its leading zeros kept.
    const std::optional<FileChunk> chunk = FileChunk::fromFrame(header(zeroLeadingId, 0xffffffffu, 2) + "hi");
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->transferId, QStringLiteral("000a0b0c0d0e0f101112131415161718"));
    EXPECT_EQ(chunk->chunkIndex, 4294967295LL);
    EXPECT_EQ(chunk->data, QByteArray("hi"));

    const std::optional<FileChunk> empty = FileChunk::fromFrame(header(zeroLeadingId, 7, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.isEmpty());
}

TEST(FileChunkFrame, MismatchErrorNamesBothLengths)
{
    QString error;
    // The expected size is 24 + 10 = 34 while the frame holds 24 + 3 = 27, and the message names
    // both numbers.
    EXPECT_FALSE(FileChunk::fromFrame(header(zeroLeadingId, 0, 10) + "abc", &error));
    EXPECT_EQ(error, QStringLiteral("帧大小不匹配：期望 34，实际 27"));
    // A five-byte frame is shorter than the header, which has its own message.
    EXPECT_FALSE(FileChunk::fromFrame("short", &error));
    EXPECT_EQ(error, QStringLiteral("无效的帧格式：长度小于头部大小"));
}

TEST(FileChunkFrame, ToFrameRoundTrips)
{
    const QString id = FileChunk::generateTransferId();
    const QByteArray frame = FileChunk::toFrame(id, 42, "payload");
    const std::optional<FileChunk> chunk = FileChunk::fromFrame(frame);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->transferId, id);
    EXPECT_EQ(chunk->chunkIndex, 42);
    EXPECT_EQ(chunk->data, QByteArray("payload"));
}

TEST(FileChunkHash, IsEightDigitAdler32)
{
    struct Case
    {
        QByteArray data;
        const char *hash;
    };
    // Adler-32 of empty input is 1, and every result is eight lowercase hex digits with leading
    // zeros kept.
    const Case cases[] = {
        {"abc", "024d0127"},
        {"", "00000001"},
        {"Wikipedia", "11e60398"},
        {QByteArray(1, '\0'), "00010001"},
        // Long enough that both sums wrap many times.
        {QByteArray(100000, '\xff'), "149a302c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FileChunk::calculateChunkHash(c.data), QString::fromLatin1(c.hash)) << c.data.size();
}

TEST(FileChunkTransferId, Generated32LowerHexAndValidated)
{
    const QString id = FileChunk::generateTransferId();
    EXPECT_EQ(id.size(), 32);
    EXPECT_TRUE(FileChunk::isValidTransferId(id));
    EXPECT_NE(id, FileChunk::generateTransferId());

    // Wrong lengths (31 and 33), uppercase hex, path characters and a hyphen are all refused, so
    // only exactly 32 lowercase hex digits pass.
    const char *bad[] = {"", "../../etc", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                         "0123456789abcdef0123456789abcdef0", "0123456789abcdef/123456789abcdef", "..",
                         "0123456789abcdef-0123456789abcde"};
    for (const char *id : bad)
        EXPECT_FALSE(FileChunk::isValidTransferId(QString::fromLatin1(id))) << id;
}

TEST(FileTransferGeometry, ChunkCounts)
{
    struct Case
    {
        qint64 size;
        qint64 chunkSize;
        qint64 chunks;
    };
    // Chunk counts use ceiling division, and a zero-size file has no chunks.
    const qint64 fiveMiB = FileTransferJobFactory::sendChunkSize;
    // For example, 12 MiB over 5 MiB gives 3, and 2 MiB + 1 over 1 MiB also gives 3.
    const Case cases[] = {
        {1, fiveMiB, 1},
        {fiveMiB, fiveMiB, 1},
        {fiveMiB + 1, fiveMiB, 2},
        {12 * 1024 * 1024, fiveMiB, 3},
        {2 * 1048576 + 1, 1048576, 3},
        {0, 1048576, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FileTransferJobFactory::chunkCount(c.size, c.chunkSize), c.chunks) << c.size;
    // A size of zero or less yields no chunk size at all, while a size of one still uses the full
    // send chunk size.
    EXPECT_FALSE(FileTransferJobFactory::_calculateOptimalChunkSize(0));
    EXPECT_FALSE(FileTransferJobFactory::_calculateOptimalChunkSize(-1));
    EXPECT_EQ(FileTransferJobFactory::_calculateOptimalChunkSize(1), fiveMiB);
}

TEST(FileTransferConfig, BackgroundModeRoundTrip)
{
    FileTransferConfig config;
    EXPECT_EQ(config.maxConcurrentChunks, 3);
    EXPECT_EQ(config.chunkAckTimeoutMs, 30000);
    // Background mode lowers the concurrent chunks from 3 to 2 and leaves the ack timeout
    // unchanged, and switching it off restores 3.
    config.applyBackgroundMode(true);
    EXPECT_EQ(config.maxConcurrentChunks, 2);
    EXPECT_EQ(config.chunkAckTimeoutMs, 30000);
    config.applyBackgroundMode(false);
    EXPECT_EQ(config.maxConcurrentChunks, 3);
    EXPECT_EQ(config.chunkAckTimeoutMs, 30000);
}

TEST(SafeFileName, HostileNamesBecomeOnePlainName)
{
    struct Case
    {
        QString input;
        QString expected;
    };
    // Everything up to the last slash or backslash is dropped, including a drive prefix followed
    // by a separator, while a bare "C:x" has its colon replaced by an underscore. NUL and control
    // characters, DEL included, are removed, and a result that is empty, "." or ".." becomes
    // "file".
    const Case cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("with spaces & 中文.txt"), QStringLiteral("with spaces & 中文.txt")},
        {QStringLiteral("../x"), QStringLiteral("x")},
        {QStringLiteral("..\\x"), QStringLiteral("x")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("C:\\x"), QStringLiteral("x")},
        {QStringLiteral("C:x"), QStringLiteral("C_x")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("ab")},
        {QStringLiteral("line\nbreak\t\x7f.txt"), QStringLiteral("linebreak.txt")},
        {QStringLiteral("."), QStringLiteral("file")},
        {QStringLiteral(".."), QStringLiteral("file")},
        {QStringLiteral("dir/.."), QStringLiteral("file")},
        {QStringLiteral("dir/"), QStringLiteral("file")},
        {QStringLiteral(""), QStringLiteral("file")},
        {QString(QChar(0)), QStringLiteral("file")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SafeFileName::fromDevice(c.input), c.expected) << c.input.toStdString();
}

TEST(SafeFileName, VeryLongNamesAreCutKeepingTheExtension)
{
    // The cut shortens the stem, so the extension survives within maxUtf8Bytes.
    const QString longAscii = QString(5000, QLatin1Char('a')) + QStringLiteral(".jpeg");
    const QString cut = SafeFileName::fromDevice(longAscii);
    EXPECT_LE(cut.toUtf8().size(), SafeFileName::maxUtf8Bytes);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(".jpeg")));

    // Four-byte characters: the cut never splits a surrogate pair.
    QString emoji;
    for (int i = 0; i < 300; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each emoji is two UTF-16 units and four UTF-8 bytes, and a cut between the two units would
    // leave a lone high surrogate that fails the UTF-8 round trip below.
    const QString cutEmoji = SafeFileName::fromDevice(emoji);
    EXPECT_LE(cutEmoji.toUtf8().size(), SafeFileName::maxUtf8Bytes);
    EXPECT_FALSE(cutEmoji.isEmpty());
    EXPECT_EQ(QString::fromUtf8(cutEmoji.toUtf8()), cutEmoji);
    EXPECT_FALSE(cutEmoji.back().isHighSurrogate());
}
