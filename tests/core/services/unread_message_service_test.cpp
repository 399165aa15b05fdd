#include "services/unread_message_service.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using Counts = QMap<QString, int>;

class UnreadMessageTest : public ::testing::Test
{
protected:
    UnreadMessageService unread;
    QSignalSpy counts{&unread, &UnreadMessageService::unreadCountsChanged};
    QSignalSpy devices{&unread, &UnreadMessageService::unreadDeviceChanged};

    static MessageModel message(const QString &id)
    {
        return MessageModel{id, QStringLiteral("web_a"), QStringLiteral("s"), {}, MessageType::text, {}, {}, {}};
    }
    Counts lastCounts() const { return counts.last().at(0).value<Counts>(); }
};

TEST_F(UnreadMessageTest, AddingTwiceCountsAndNotifiesOnce)
{
    unread.addUnreadMessage(QStringLiteral("web_a"), QStringLiteral("1"));
    unread.addUnreadMessage(QStringLiteral("web_a"), QStringLiteral("1"));
    unread.addUnreadMessage(QStringLiteral("web_b"), QStringLiteral("1"));
    EXPECT_EQ(counts.size(), 2);
    EXPECT_EQ(lastCounts(), (Counts{{QStringLiteral("web_a"), 1}, {QStringLiteral("web_b"), 1}}));
    EXPECT_EQ(devices.last().at(0).toString(), QStringLiteral("web_b"));
}

TEST_F(UnreadMessageTest, ReadingUnknownIdsNotifiesNothing)
{
    unread.addUnreadMessage(QStringLiteral("web_a"), QStringLiteral("1"));
    counts.clear();
    devices.clear();
    unread.markMessageAsRead(QStringLiteral("web_a"), QStringLiteral("2"));
    unread.markMessageAsRead(QStringLiteral("web_b"), QStringLiteral("1"));
    unread.markMessagesAsReadFromList(QStringLiteral("web_a"), {message(QStringLiteral("9"))});
    unread.markMessagesAsReadFromList(QStringLiteral("web_a"), {});
    unread.clearDeviceUnreadState(QStringLiteral("web_b"));
    EXPECT_EQ(counts.size(), 0);
    EXPECT_EQ(devices.size(), 0);
}

TEST_F(UnreadMessageTest, ADeviceWithNothingUnreadLeavesTheCounts)
{
    unread.addUnreadMessage(QStringLiteral("web_a"), QStringLiteral("1"));
    unread.addUnreadMessage(QStringLiteral("web_a"), QStringLiteral("2"));
    unread.addUnreadMessage(QStringLiteral("web_b"), QStringLiteral("3"));

    unread.markMessageAsRead(QStringLiteral("web_a"), QStringLiteral("1"));
    EXPECT_EQ(lastCounts(), (Counts{{QStringLiteral("web_a"), 1}, {QStringLiteral("web_b"), 1}}));
    unread.markMessagesAsReadFromList(QStringLiteral("web_a"), {message(QStringLiteral("2")), message(QStringLiteral("7"))});
    EXPECT_EQ(lastCounts(), (Counts{{QStringLiteral("web_b"), 1}}));
    EXPECT_EQ(unread.getAllUnreadCounts(), (Counts{{QStringLiteral("web_b"), 1}}));

    const qsizetype before = counts.size();
    unread.clearDeviceUnreadState(QStringLiteral("web_b"));
    EXPECT_EQ(counts.size(), before + 1);
    EXPECT_TRUE(unread.getAllUnreadCounts().isEmpty());
    // The set is gone: clearing again or re-reading tells nobody.
    unread.clearDeviceUnreadState(QStringLiteral("web_b"));
    unread.markMessageAsRead(QStringLiteral("web_a"), QStringLiteral("2"));
    EXPECT_EQ(counts.size(), before + 1);
}

} // namespace
