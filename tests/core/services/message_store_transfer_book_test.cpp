#include "services/device_message_stream.h"
#include "services/message_store_service.h"
#include "services/message_store_transfer_book.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using Book = TransferMessageBook;

// A send by link as the transfer side drives it: the file message lives in the other
// device's conversation and ends final, after which nothing moves it any more.
TEST(MessageStoreTransferBook, ASendIsFollowedInTheConversation)
{
    MessageStoreService store([] { return QStringLiteral("server_1"); });
    MessageStoreTransferBook book(store);
    QSignalSpy events(store.getDeviceMessageStream(QStringLiteral("web_a")), &DeviceMessageStream::messageChanged);

    book.addPreparing(QStringLiteral("a.txt"), 10, QStringLiteral("/p/a.txt"), QStringLiteral("web_a"),
                      QStringLiteral("server_1"), QStringLiteral("t1"));
    book.setPrepareProgress(QStringLiteral("t1"), 0.5);
    book.setPrepareComplete(QStringLiteral("t1"), QStringLiteral("/send/t1/a.txt"));
    book.setProgress(QStringLiteral("t1"), 0.4, 100.0, 2.0);
    std::optional<Book::Entry> entry = book.find(QStringLiteral("t1"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, QStringLiteral("/send/t1/a.txt"));
    EXPECT_EQ(entry->prepareProgress, 1.0);
    EXPECT_EQ(entry->transferProgress, 0.4);
    EXPECT_EQ(entry->speed, 100.0);
    EXPECT_EQ(entry->fileStatus, Book::FileStatus::transferring);
    EXPECT_EQ(entry->receiverId, QStringLiteral("web_a"));

    book.finish(QStringLiteral("t1"), Book::FileStatus::failed, QStringLiteral("oops"), Book::MessageStatus::failed);
    book.setFileStatus(QStringLiteral("t1"), Book::FileStatus::completed, QStringLiteral("late"));
    entry = book.find(QStringLiteral("t1"));
    EXPECT_EQ(entry->fileStatus, Book::FileStatus::failed);
    EXPECT_EQ(entry->messageStatus, Book::MessageStatus::failed);
    EXPECT_EQ(entry->content, QStringLiteral("oops"));
    EXPECT_EQ(events.size(), 5); // added, three updates, the final one; the late one is ignored
    EXPECT_EQ(store.getMessagesForDevice(QStringLiteral("web_a")).size(), 1);
}

TEST(MessageStoreTransferBook, AReceiveLandsInTheSendersConversation)
{
    MessageStoreService store([] { return QStringLiteral("server_1"); });
    MessageStoreTransferBook book(store);
    book.addReceiving(QStringLiteral("b.bin"), 5, QStringLiteral("/r/b.bin"), QStringLiteral("server_1"),
                      QStringLiteral("web_b"), QStringLiteral("t2"));
    book.finish(QStringLiteral("t2"), Book::FileStatus::completed, QStringLiteral("done"),
                Book::MessageStatus::received, 0.7);
    const QList<MessageModel> conversation = store.getMessagesForDevice(QStringLiteral("web_b"));
    ASSERT_EQ(conversation.size(), 1);
    // A completed file always ends at full progress.
    EXPECT_EQ(conversation[0].file->transferProgress, 1.0);
    EXPECT_EQ(conversation[0].status, MessageStatus::received);
    EXPECT_FALSE(book.find(QStringLiteral("unknown")));
    book.setProgress(QStringLiteral("unknown"), 0.5, 1, 1); // nothing to update, nothing added
    EXPECT_EQ(store.getMessages().size(), 1);
}

} // namespace
