#include "services/web_server/receive_backlog.h"
#include "test_ws_client.h"

#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct FullRecorder
{
    QList<bool> changes;
    QMetaObject::Connection connection = QObject::connect(
        &ReceiveBacklog::instance(), &ReceiveBacklog::fullChanged, &ReceiveBacklog::instance(),
        [this](bool full) { changes.append(full); });
    ~FullRecorder() { QObject::disconnect(connection); }
};

// Full past the high mark, and only back under the low mark: a backlog hovering around one
// mark must not switch the connections' reading on and off with every chunk.
TEST(ReceiveBacklog, FillsPastTheHighMarkAndEmptiesUnderTheLowOne)
{
    ReceiveBacklog &backlog = ReceiveBacklog::instance();
    ASSERT_EQ(backlog.bytes(), 0);
    FullRecorder recorder;
    {
        std::optional<ReceiveBacklog::Ticket> base = backlog.enter(ReceiveBacklog::highMarkBytes);
        EXPECT_FALSE(backlog.isFull());
        std::optional<ReceiveBacklog::Ticket> over = backlog.enter(1);
        EXPECT_TRUE(backlog.isFull());
        over.reset();
        EXPECT_TRUE(backlog.isFull()) << "between the marks it stays full";
        ReceiveBacklog::Ticket small = backlog.enter(ReceiveBacklog::lowMarkBytes - 1);
        base.reset();
        EXPECT_FALSE(backlog.isFull());
        // A moved ticket counts once and is let go once.
        ReceiveBacklog::Ticket moved = std::move(small);
        EXPECT_EQ(backlog.bytes(), ReceiveBacklog::lowMarkBytes - 1);
    }
    EXPECT_EQ(backlog.bytes(), 0);
    EXPECT_EQ(recorder.changes, (QList<bool>{true, false}));
}

// Tickets may go on a worker thread (a signature check); the change is still told on the
// owning thread.
TEST(ReceiveBacklog, TicketsLetGoOnAnotherThreadEmptyIt)
{
    ReceiveBacklog &backlog = ReceiveBacklog::instance();
    FullRecorder recorder;
    auto ticket = std::make_shared<ReceiveBacklog::Ticket>(backlog.enter(ReceiveBacklog::highMarkBytes + MiB));
    ASSERT_TRUE(backlog.isFull());
    Qt::HANDLE emittedOn = nullptr;
    const auto where = QObject::connect(
        &backlog, &ReceiveBacklog::fullChanged, &backlog, [&](bool) { emittedOn = QThread::currentThreadId(); },
        Qt::DirectConnection);
    std::unique_ptr<QThread> worker(QThread::create([ticket = std::move(ticket)]() mutable { ticket.reset(); }));
    worker->start();
    worker->wait();
    worker.reset();
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return !backlog.isFull(); }));
    EXPECT_EQ(emittedOn, QThread::currentThreadId());
    EXPECT_EQ(backlog.bytes(), 0);
    EXPECT_EQ(recorder.changes, (QList<bool>{true, false}));
    QObject::disconnect(where);
}

} // namespace
