#include "services/device_message_stream.h"
#include "services/message_store_service.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

const QString serverId = QStringLiteral("server_1");

class MessageStoreTest : public ::testing::Test
{
protected:
    MessageStoreService store{[] { return serverId; }, [this] { ++reviews; }};
    int reviews = 0;

    static MessageModel text(const QString &id, const QString &from, const QString &to, QDateTime at)
    {
        return MessageModel{id, from, to, QStringLiteral("hi"), MessageType::text, at, MessageStatus::sending, {}};
    }
    static MessageModel file(const QString &transferId, const QString &to, FileMessageStatus status)
    {
        MessageModel message = MessageModel::createFileMessage(QStringLiteral("f"), 4, QStringLiteral("/f"), to,
                                                               serverId, transferId);
        message.file->status = status;
        message.file->transferProgress = 0.3;
        return message;
    }
    QList<MessageModel> received(QSignalSpy &spy)
    {
        QList<MessageModel> out;
        for (const QList<QVariant> &args : spy)
            out.append(args.at(0).value<MessageModel>());
        return out;
    }
};

TEST_F(MessageStoreTest, BothDirectionsShareTheOtherDevicesConversation)
{
    const QDateTime now = QDateTime::currentDateTime();
    store.addMessage(text(QStringLiteral("1"), serverId, QStringLiteral("web_a"), now));
    store.addMessage(text(QStringLiteral("2"), QStringLiteral("web_a"), serverId, now));
    store.addMessage(text(QStringLiteral("3"), QStringLiteral("web_b"), serverId, now));

    const QList<MessageModel> a = store.getMessagesForDevice(QStringLiteral("web_a"));
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0].id, QStringLiteral("1"));
    EXPECT_EQ(a[1].id, QStringLiteral("2"));
    EXPECT_EQ(store.getMessagesForDevice(QStringLiteral("web_b")).size(), 1);
    EXPECT_TRUE(store.getMessagesForDevice(QStringLiteral("web_c")).isEmpty());
    EXPECT_EQ(reviews, 3);
}

TEST_F(MessageStoreTest, AllMessagesInterleaveByTime)
{
    const QDateTime t0 = QDateTime::currentDateTime();
    store.addMessage(text(QStringLiteral("a1"), QStringLiteral("web_a"), serverId, t0));
    store.addMessage(text(QStringLiteral("a2"), QStringLiteral("web_a"), serverId, t0.addSecs(20)));
    store.addMessage(text(QStringLiteral("b1"), QStringLiteral("web_b"), serverId, t0.addSecs(10)));
    // A UTC stamp sorts by its instant, not by its text.
    store.addMessage(text(QStringLiteral("b2"), QStringLiteral("web_b"), serverId, t0.toUTC().addSecs(15)));
    QStringList ids;
    for (const MessageModel &m : store.getMessages())
        ids << m.id;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("a2")}));
}

TEST_F(MessageStoreTest, EventsReachTheStoreAndOnlyTheDevicesStream)
{
    QSignalSpy all(&store, &MessageStoreService::messageChanged);
    QSignalSpy a(store.getDeviceMessageStream(QStringLiteral("web_a")), &DeviceMessageStream::messageChanged);
    QSignalSpy b(store.getDeviceMessageStream(QStringLiteral("web_b")), &DeviceMessageStream::messageChanged);
    EXPECT_EQ(store.getDeviceMessageStream(QStringLiteral("web_a")), store.getDeviceMessageStream(QStringLiteral("web_a")));

    // Listeners see the list already changed.
    int seenSize = -1;
    QObject::connect(&store, &MessageStoreService::messageChanged, &store,
            [&] { seenSize = int(store.getMessagesForDevice(QStringLiteral("web_a")).size()); });
    store.addMessage(text(QStringLiteral("1"), QStringLiteral("web_a"), serverId, QDateTime::currentDateTime()));
    EXPECT_EQ(seenSize, 1);
    EXPECT_EQ(all.size(), 1);
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(b.size(), 0);
}

struct UpdateCase
{
    const char *name;
    FileMessageStatus storedStatus;
    FileMessageStatus newStatus;
    double newProgress;
    int expectedEvents;
    FileMessageStatus expectedStatus;
    double expectedProgress;
};

class MessageStoreUpdate : public MessageStoreTest, public ::testing::WithParamInterface<UpdateCase>
{};

TEST_P(MessageStoreUpdate, AppliesUnlessFinal)
{
    const UpdateCase &c = GetParam();
    const MessageModel stored = file(QStringLiteral("t1"), QStringLiteral("web_a"), c.storedStatus);
    store.addMessage(stored);
    reviews = 0;
    QSignalSpy all(&store, &MessageStoreService::messageChanged);
    QSignalSpy device(store.getDeviceMessageStream(QStringLiteral("web_a")), &DeviceMessageStream::messageChanged);

    MessageModel update = stored;
    update.file->status = c.newStatus;
    update.file->transferProgress = c.newProgress;
    store.updateMessage(update);

    EXPECT_EQ(all.size(), c.expectedEvents);
    EXPECT_EQ(device.size(), c.expectedEvents);
    const MessageModel now = store.getMessagesForDevice(QStringLiteral("web_a")).at(0);
    EXPECT_EQ(now.file->status, c.expectedStatus);
    EXPECT_EQ(now.file->transferProgress, c.expectedProgress);
    if (c.expectedEvents > 0) {
        EXPECT_EQ(received(all).last(), now);
    }
    EXPECT_EQ(reviews, c.expectedStatus == FileMessageStatus::completed && c.expectedEvents ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageStoreUpdate,
    ::testing::Values(
        UpdateCase{"progress", FileMessageStatus::transferring, FileMessageStatus::transferring, 0.5, 1,
                   FileMessageStatus::transferring, 0.5},
        UpdateCase{"completeEarly", FileMessageStatus::transferring, FileMessageStatus::completed, 0.5, 2,
                   FileMessageStatus::completed, 1.0},
        UpdateCase{"completeAtEnd", FileMessageStatus::transferring, FileMessageStatus::completed, 1.0, 2,
                   FileMessageStatus::completed, 1.0},
        UpdateCase{"prepared", FileMessageStatus::preparing, FileMessageStatus::transferring, 0.0, 1,
                   FileMessageStatus::transferring, 0.0},
        UpdateCase{"completedStays", FileMessageStatus::completed, FileMessageStatus::transferring, 0.2, 0,
                   FileMessageStatus::completed, 0.3},
        UpdateCase{"failedStays", FileMessageStatus::failed, FileMessageStatus::completed, 1.0, 0,
                   FileMessageStatus::failed, 0.3},
        UpdateCase{"cancelledStays", FileMessageStatus::cancelled, FileMessageStatus::transferring, 0.9, 0,
                   FileMessageStatus::cancelled, 0.3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageStoreTest, UpdatesForUnknownConversationsOrIdsChangeNothing)
{
    store.addMessage(text(QStringLiteral("1"), QStringLiteral("web_a"), serverId, QDateTime::currentDateTime()));
    QSignalSpy all(&store, &MessageStoreService::messageChanged);
    MessageModel otherId = text(QStringLiteral("2"), QStringLiteral("web_a"), serverId, QDateTime::currentDateTime());
    store.updateMessage(otherId);
    MessageModel otherDevice = text(QStringLiteral("1"), QStringLiteral("web_b"), serverId, QDateTime::currentDateTime());
    store.updateMessage(otherDevice);
    EXPECT_EQ(all.size(), 0);
    EXPECT_EQ(store.getMessages().size(), 1);
}

TEST_F(MessageStoreTest, FindsFileMessagesByTransferId)
{
    store.addMessage(text(QStringLiteral("x"), QStringLiteral("web_a"), serverId, QDateTime::currentDateTime()));
    const MessageModel first = file(QStringLiteral("t1"), QStringLiteral("web_b"), FileMessageStatus::transferring);
    store.addMessage(first);
    store.addMessage(file(QStringLiteral("t2"), QStringLiteral("web_a"), FileMessageStatus::transferring));
    // Same transfer id in a conversation created earlier: that one is found.
    MessageModel earlier = file(QStringLiteral("t1"), QStringLiteral("web_a"), FileMessageStatus::transferring);
    earlier.id = QStringLiteral("earlier");
    store.addMessage(earlier);

    EXPECT_EQ(store.getMessageByTransferId(QStringLiteral("t1"))->id, QStringLiteral("earlier"));
    EXPECT_EQ(store.getMessageByTransferId(QStringLiteral("t2"))->file->transferId, QStringLiteral("t2"));
    EXPECT_FALSE(store.getMessageByTransferId(QStringLiteral("nope")).has_value());
    // An update is what the next lookup returns.
    store.updateMessage(first.copyWithProgress(0.5));
    store.updateMessage(earlier.copyWithProgress(0.7));
    EXPECT_EQ(store.getMessageByTransferId(QStringLiteral("t1"))->file->transferProgress, 0.7);
}

} // namespace
