/*
 * Tests BackgroundTransferManager, which watches the transfer manager's jobs, holds a wake lock
 * while it runs, and reports progress through show, update and cancel callbacks. The fixture
 * announces transfers through the coordinator with one-byte chunks, so a job's percentage is
 * chunks received over total chunks. Chunks then arrive through the files service.
 */
#include "utils/background_transfer_manager.h"

#include "support/files_transfer_fixture.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;

class BackgroundTransferManagerTest : public ::testing::Test, public FilesTransferFixture
{
protected:
    // Size equals the chunk count and chunkSize is 1, so eight chunks make an eight-byte file.
    QString announce(const QString &name, qint64 chunks)
    {
        const QString id = FileChunk::generateTransferId();
        QCoro::waitFor(coordinator->handleFileInfo(Json{{"transferId", id.toStdString()},
                                                        {"filename", name.toStdString()},
                                                        {"size", chunks},
                                                        {"chunkSize", 1},
                                                        {"totalChunks", chunks},
                                                        {"senderId", "web_phone"}}));
        return id;
    }
    void receive(const QString &id, qint64 count)
    {
        for (qint64 i = 0; i < count; ++i)
            QCoro::waitFor(files->receiveFileChunk(FileChunk{i, "x", id, {}}));
    }

    FakeWakeLock backgroundLock;
    QStringList shown;
    QList<std::pair<QString, int>> updates;
    int cancels = 0;
    // The monitor is declared last, so it is built after the fixture's manager and the fake wake
    // lock.
    BackgroundTransferManager monitor{*manager, backgroundLock,
                                      {[this](const QString &text, int) { shown.append(text); },
                                       [this](const QString &text, int percent) { updates.append({text, percent}); },
                                       [this] { ++cancels; }}};
};

} // namespace

TEST_F(BackgroundTransferManagerTest, TextsForOneAndSeveralJobs)
{
    const QString one = announce(QStringLiteral("a.bin"), 8);
    receive(one, 3);
    monitor.onTransferStatusChanged(true);
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_TRUE(backgroundLock.isEnabled());
    // With three of eight chunks the text shows 37.5%, and the integer percent is truncated to 37.
    EXPECT_EQ(shown, QStringList{QStringLiteral("正在传输: a.bin (37.5%)")});
    EXPECT_EQ(monitor.tickText(), std::make_pair(QStringLiteral("正在传输: a.bin (37.5%)"), 37));

    const QString half = announce(QStringLiteral("b.bin"), 4);
    const QString none = announce(QStringLiteral("c.bin"), 4);
    receive(half, 2);
    // Written straight through the manager, the full job stays registered.
    for (qint64 i = 3; i < 8; ++i)
        QCoro::waitFor(files->receiveFileChunk(FileChunk{i, "x", one, {}}));
    Q_UNUSED(none);
    // The overall figure is the mean of per-job percentages, (100 + 50 + 0) / 3 = 50, not the byte
    // share, which would be 10/16.
    EXPECT_EQ(monitor.tickText(), std::make_pair(QStringLiteral("正在传输3个文件, 已完成1个 (50.0%)"), 50));
}

TEST_F(BackgroundTransferManagerTest, StopsItselfWhenTheLastJobIsGone)
{
    const QString id = announce(QStringLiteral("a.bin"), 4);
    // A 50 ms interval makes the first periodic update arrive quickly.
    monitor.setMonitorInterval(50);
    monitor.onTransferStatusChanged(true);
    monitor.onTransferStatusChanged(true); // the same news twice is harmless
    ASSERT_TRUE(waitUntil([&] { return !updates.isEmpty(); }));
    // Cancelling the only job stops the monitor by itself, releases the wake lock and fires the
    // cancel callback exactly once.
    QCoro::waitFor(manager->cancelTransfer(id));
    ASSERT_TRUE(waitUntil([&] { return !monitor.isRunning(); }));
    EXPECT_FALSE(backgroundLock.isEnabled());
    EXPECT_EQ(cancels, 1);

    monitor.onTransferStatusChanged(true);
    monitor.onTransferStatusChanged(false);
    EXPECT_FALSE(backgroundLock.isEnabled());
}
