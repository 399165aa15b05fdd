/*
 * Checks FileTransferJob on its own, with no network involved. The fixture creates receive jobs
 * through FileTransferJobFactory on a temporary partial file and a FakeWakeLock. Tests write
 * chunks with writeChunk, read the file back and watch the lock. Creation pre-sizes the file and
 * takes the lock, chunk writes and the bookkeeping sets follow, and close releases the lock. The
 * speed tests replace the job's clock with a counter that the test moves by hand.
 */
#include "services/file_service/file_transfer_job_factory.h"
#include "support/files_fakes.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

// A receive job of the given geometry on a fresh temporary file, already initialised.
class FileTransferJobTest : public ::testing::Test
{
protected:
    // The chunk count comes from chunkCount, so the job's geometry matches what a sender would
    // compute, and a failed creation prints its error text.
    std::shared_ptr<FileTransferJob> receiveJob(qint64 size, qint64 chunkSize)
    {
        path = dir.filePath(QStringLiteral("x.bin.partial"));
        JobOrError made = QCoro::waitFor(FileTransferJobFactory::createReceiveJob(
            chunkSize, path, std::nullopt, QStringLiteral("x.bin"), size,
            FileTransferJobFactory::chunkCount(size, chunkSize), id, QStringLiteral("dev"), wakeLock));
        EXPECT_TRUE(made.job) << made.error.toStdString();
        return made.job;
    }

    // Builds a chunk for this fixture's transfer id with no hash.
    FileChunk chunk(qint64 index, const QByteArray &data) const { return FileChunk{index, data, id, {}}; }

    QByteArray fileBytes() const
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir dir;
    QString path;
    QString id = FileChunk::generateTransferId();
    FakeWakeLock wakeLock;
};

} // namespace

TEST_F(FileTransferJobTest, ReceiveFileIsPreSizedAndChunksLandAtTheirOffsets)
{
    // 10 bytes in chunks of 4 gives chunks of 4, 4 and 2 bytes at offsets 0, 4 and 8.
    auto job = receiveJob(10, 4);
    ASSERT_TRUE(job);
    EXPECT_EQ(QFile(path).size(), 10);
    EXPECT_TRUE(wakeLock.isEnabled());

    // Out of order, the short last chunk included.
    EXPECT_FALSE(QCoro::waitFor(job->writeChunk(chunk(2, "ij"))));
    // writeChunk yields no value on success and an error text on failure.
    EXPECT_FALSE(QCoro::waitFor(job->writeChunk(chunk(0, "abcd"))));
    EXPECT_EQ(job->getMissingChunks(), QList<qint64>{1});
    EXPECT_FALSE(QCoro::waitFor(job->writeChunk(chunk(1, "efgh"))));
    EXPECT_TRUE(job->getMissingChunks().isEmpty());
    EXPECT_DOUBLE_EQ(job->receiveProgress(), 1.0);

    QCoro::waitFor(job->close());
    EXPECT_EQ(fileBytes(), QByteArray("abcdefghij"));
    EXPECT_FALSE(wakeLock.isEnabled());
}

TEST_F(FileTransferJobTest, RefusedWritesNamedAndRecorded)
{
    auto job = receiveJob(10, 4);
    ASSERT_TRUE(job);
    struct Case
    {
        qint64 index;
        QByteArray data;
        QString errorStart;
        bool failedRecorded;
    };
    // Indexes outside 0..2 are refused before any bookkeeping. Writes that run past the file's end
    // are recorded as failed: chunk 2 starts at 8, so 3 bytes would end at 11, and 7 bytes at
    // chunk 1 (offset 4) would also end at 11, past 10.
    const Case cases[] = {
        {-1, "a", QStringLiteral("无效的块索引: -1, 总块数: 3"), false},
        {3, "a", QStringLiteral("无效的块索引: 3, 总块数: 3"), false},
        {2, "ijk", QStringLiteral("块数据大小 (3) 超出文件预期大小 (10)"), true},
        // A chunk longer than chunkSize would run into the next chunk and past the file.
        {1, QByteArray(7, 'z'), QStringLiteral("块数据大小 (7)"), true},
    };
    for (const Case &c : cases) {
        const std::optional<QString> error = QCoro::waitFor(job->writeChunk(chunk(c.index, c.data)));
        ASSERT_TRUE(error) << c.index;
        EXPECT_TRUE(error->startsWith(c.errorStart)) << error->toStdString();
        EXPECT_EQ(job->failedChunks.contains(c.index), c.failedRecorded) << c.index;
        EXPECT_FALSE(job->isChunkReceived(c.index));
    }
    // No refused write touched the file, which keeps its pre-sized length of zeros.
    EXPECT_EQ(QFile(path).size(), 10);
    EXPECT_EQ(fileBytes(), QByteArray(10, '\0'));
}

TEST_F(FileTransferJobTest, ConcurrentWritesAreSerialisedAndWriteAfterCloseFails)
{
    auto job = receiveJob(3 * 1024 * 1024, 1024 * 1024);
    ASSERT_TRUE(job);
    const QByteArray a(1024 * 1024, 'a'), b(1024 * 1024, 'b'), c(1024 * 1024, 'c');
    // Three writes in flight at once; the lock orders them and none overlaps another.
    auto all = [&]() -> QCoro::Task<int> {
        auto w0 = job->writeChunk(chunk(0, a));
        auto w1 = job->writeChunk(chunk(1, b));
        auto w2 = job->writeChunk(chunk(2, c));
        int errors = 0;
        // Awaiting in a different order still leaves each chunk's bytes at its own offset.
        errors += (co_await w2).has_value();
        errors += (co_await w0).has_value();
        errors += (co_await w1).has_value();
        co_return errors;
    };
    EXPECT_EQ(QCoro::waitFor(all()), 0);
    QCoro::waitFor(job->close());
    EXPECT_EQ(fileBytes(), a + b + c);

    const std::optional<QString> late = QCoro::waitFor(job->writeChunk(chunk(0, "x")));
    ASSERT_TRUE(late);
    // After close, a write fails with its own error text.
    EXPECT_EQ(*late, QStringLiteral("文件已关闭"));
    QCoro::waitFor(job->close()); // a second close is harmless
    QCoro::waitFor(job->dispose());
}

TEST_F(FileTransferJobTest, CancelEmptiesSendingSetsAndSticks)
{
    auto job = receiveJob(10, 4);
    ASSERT_TRUE(job);
    job->markChunkReceived(0);
    job->inFlightChunks = {1};
    job->addPending(2);
    job->confirmedChunks = {0};
    job->failedChunks = {2};
    // cancel empties the sending sets but keeps the record of received chunks, and the cancelled
    // status cannot be overwritten afterwards.
    job->cancel();
    EXPECT_EQ(job->status(), FileTransferJob::Status::cancelled);
    EXPECT_TRUE(job->pendingChunks.isEmpty());
    EXPECT_TRUE(job->inFlightChunks.isEmpty());
    EXPECT_TRUE(job->confirmedChunks.isEmpty());
    EXPECT_TRUE(job->failedChunks.isEmpty());
    EXPECT_TRUE(job->isChunkReceived(0));
    job->setStatus(FileTransferJob::Status::completed);
    EXPECT_EQ(job->status(), FileTransferJob::Status::cancelled);
}

TEST_F(FileTransferJobTest, SpeedSamplesAndRemainingTime)
{
    auto job = receiveJob(10, 4);
    ASSERT_TRUE(job);
    qint64 now = 1'000'000;
    // The job's clock now returns whatever now holds, in milliseconds.
    job->setClock([&now] { return now; });
    EXPECT_EQ(job->remainingTime(), 0);

    job->markChunkReceived(0);
    now += 50; // too short a span: no sample, the next call measures over the longer span
    job->updateSpeed();
    EXPECT_TRUE(job->speedSamples.isEmpty());
    now += 150;
    job->updateSpeed();
    ASSERT_EQ(job->speedSamples.size(), 1);
    // 4 bytes over 200 ms is 20 bytes per second, and the 6 bytes left take 0.3 s.
    EXPECT_DOUBLE_EQ(job->instantSpeed, 4 / 0.2);
    EXPECT_DOUBLE_EQ(job->remainingTime(), 6 / 20.0);

    // The last, shorter chunk counts only up to the file size: nothing negative remains.
    job->markChunkReceived(1);
    // Chunks 1 and 2 count 4 + 4 bytes against only 6 left, and the remaining time is capped at 0.
    job->markChunkReceived(2);
    now += 1000;
    job->updateSpeed();
    EXPECT_DOUBLE_EQ(job->remainingTime(), 0);

    // Only the ten latest samples are kept.
    auto big = receiveJob(100, 1);
    big->setClock([&now] { return now; });
    for (int i = 0; i < 12; ++i) {
        big->markChunkReceived(i);
        now += 1000;
        big->updateSpeed();
    }
    // Twelve updates leave ten samples.
    EXPECT_EQ(big->speedSamples.size(), 10);
    EXPECT_DOUBLE_EQ(big->averageSpeed, 1.0);
}

TEST_F(FileTransferJobTest, MissingChunksAscending)
{
    auto job = receiveJob(16, 4);
    ASSERT_TRUE(job);
    job->markChunkReceived(0);
    job->markChunkReceived(2);
    // Missing chunks are listed in ascending order.
    EXPECT_EQ(job->getMissingChunks(), (QList<qint64>{1, 3}));
}

TEST_F(FileTransferJobTest, SendJobOfMissingFileFails)
{
    JobOrError made = QCoro::waitFor(
        FileTransferJobFactory::createSendJob(QStringLiteral("dev"), dir.filePath(QStringLiteral("none")), id, wakeLock));
    // A missing source file yields no job and an error text, and the wake lock stays off.
    EXPECT_FALSE(made.job);
    EXPECT_TRUE(made.error.startsWith(QStringLiteral("文件不存在")));
    EXPECT_FALSE(wakeLock.isEnabled());
}
