/*
 * Tests the message and file models: their JSON form with a fixed key order and optional keys left
 * out when unset, the factory functions, and the copy helpers that derive a changed message,
 * including how progress maps to a completed status.
 */
#include "models/message_model.h"

#include <gtest/gtest.h>

namespace {

// A file message whose file status and progress are overwritten; the other fields come from the
// file-message factory.
MessageModel fileMessage(FileMessageStatus status, double progress = 0.3)
{
    MessageModel message = MessageModel::createFileMessage(QStringLiteral("a.txt"), 10, QStringLiteral("/tmp/a.txt"),
                                                           QStringLiteral("server_1"), QStringLiteral("web_a"),
                                                           QStringLiteral("0123456789abcdef0123456789abcdef"));
    message.file->status = status;
    message.file->transferProgress = progress;
    return message;
}

TEST(MessageModelJson, TextKeysInOrderWithNullReceiver)
{
    // A null receiver must still appear as a key with a JSON null.
    MessageModel message{QStringLiteral("42"), QStringLiteral("server_1"), std::nullopt, QStringLiteral("héllo \"x\""),
                         MessageType::text, QDateTime(QDate(2024, 6, 10), QTime(12, 34, 56, 7), Qt::LocalTime),
                         MessageStatus::sending, std::nullopt};
    // The timestamp is local time with three millisecond digits, so 7 ms prints as .007, and it
    // carries no offset.
    EXPECT_EQ(message.toJson().dump(),
              R"({"id":"42","senderId":"server_1","receiverId":null,"content":"héllo \"x\"","type":"text",)"
              R"("timestamp":"2024-06-10T12:34:56.007","status":"sending"})");
}

TEST(MessageModelJson, FileKeysInOrderOptionalOnlyWhenPresent)
{
    const QDateTime at(QDate(2024, 1, 2), QTime(3, 4, 5, 600), Qt::LocalTime);
    // A size of five billion would overflow 32 bits, so the JSON must carry it as a 64-bit
    // integer.
    FileModel file{QStringLiteral("m1"), QStringLiteral("f.bin"), 5000000000LL, QString(), std::nullopt, at, at,
                   0.0, std::nullopt, QStringLiteral("t1"), FileMessageStatus::transferring, std::nullopt,
                   std::nullopt};
    // Unset optional fields leave their keys out entirely.
    EXPECT_EQ(file.toJson().dump(), R"({"id":"m1","name":"f.bin","size":5000000000,"path":"",)"
                                    R"("createdAt":"2024-01-02T03:04:05.600","updatedAt":"2024-01-02T03:04:05.600",)"
                                    R"("transferProgress":0.0,"transferId":"t1","status":"transferring"})");
    file.originalPath = QStringLiteral("/home/u/f.bin");
    file.prepareProgress = 0.5;
    file.transferSpeed = 1024.5;
    file.remainingTime = 3.0;
    file.status = FileMessageStatus::cancelled;
    // Once set, each optional key appears at a fixed place: originalPath after path,
    // prepareProgress after transferProgress, and transferSpeed and remainingTime at the end.
    EXPECT_EQ(file.toJson().dump(),
              R"({"id":"m1","name":"f.bin","size":5000000000,"path":"","originalPath":"/home/u/f.bin",)"
              R"("createdAt":"2024-01-02T03:04:05.600","updatedAt":"2024-01-02T03:04:05.600",)"
              R"("transferProgress":0.0,"prepareProgress":0.5,"transferId":"t1","status":"cancelled",)"
              R"("transferSpeed":1024.5,"remainingTime":3.0})");

    MessageModel message = fileMessage(FileMessageStatus::transferring);
    const auto json = message.toJson();
    ASSERT_TRUE(json.contains("file"));
    // The nested file object is the message's last key.
    EXPECT_EQ(std::prev(json.end()).key(), "file");
    EXPECT_EQ(json["type"], "file");
}

TEST(MessageModelFactories, FileMessagesShareTheirIdWithTheirFile)
{
    const MessageModel received = fileMessage(FileMessageStatus::transferring, 0.0);
    // File message ids begin with file_, then the transfer id and an underscore; the file takes
    // the same id.
    EXPECT_TRUE(received.id.startsWith(QStringLiteral("file_0123456789abcdef0123456789abcdef_")));
    EXPECT_EQ(received.file->id, received.id);
    EXPECT_EQ(received.content, QStringLiteral("a.txt"));
    // Both file timestamps are taken once, so they are equal.
    EXPECT_EQ(received.file->createdAt, received.file->updatedAt);
    // A received file has no prepare progress; only a preparing one starts at 0.
    EXPECT_FALSE(received.file->prepareProgress.has_value());

    const MessageModel preparing = MessageModel::createPreparingFileMessage(
        QStringLiteral("b.txt"), 3, QStringLiteral("/picked/b.txt"), QStringLiteral("web_a"),
        QStringLiteral("server_1"), QStringLiteral("t2"));
    // A preparing file has no path yet; the picked location is kept as originalPath.
    EXPECT_EQ(preparing.file->path, QString());
    EXPECT_EQ(preparing.file->originalPath, QStringLiteral("/picked/b.txt"));
    EXPECT_EQ(preparing.file->prepareProgress, 0.0);
    EXPECT_EQ(preparing.file->status, FileMessageStatus::preparing);

    const MessageModel text = MessageModel::createTextMessage(QStringLiteral("hi"), QStringLiteral("web_a"),
                                                              QStringLiteral("server_1"));
    // A text message's id is its timestamp in milliseconds since the epoch.
    EXPECT_EQ(text.id, QString::number(text.timestamp.toMSecsSinceEpoch()));
    EXPECT_FALSE(text.file.has_value());
}

struct ProgressCase
{
    double progress;
    FileMessageStatus expected;
};

class MessageModelProgress : public ::testing::TestWithParam<ProgressCase>
{};

// Progress at or above 1.0 marks the file completed; the progress value itself is not clamped, so
// 1.5 stays 1.5.
TEST_P(MessageModelProgress, CompletesOnlyAtTheEnd)
{
    const MessageModel copy = fileMessage(FileMessageStatus::transferring).copyWithProgress(GetParam().progress);
    EXPECT_EQ(copy.file->status, GetParam().expected);
    EXPECT_EQ(copy.file->transferProgress, GetParam().progress);
}

INSTANTIATE_TEST_SUITE_P(Values, MessageModelProgress,
                         ::testing::Values(ProgressCase{0.0, FileMessageStatus::transferring},
                                           ProgressCase{0.99, FileMessageStatus::transferring},
                                           ProgressCase{1.0, FileMessageStatus::completed},
                                           ProgressCase{1.5, FileMessageStatus::completed}));

TEST(MessageModelCopies, StatusCopyResetsTheMessageStatus)
{
    MessageModel message = fileMessage(FileMessageStatus::transferring);
    message.status = MessageStatus::received;
    const MessageModel cancelled = message.copyWithStatus(FileMessageStatus::cancelled);
    // A status copy puts the message back to sending, even from received.
    EXPECT_EQ(cancelled.status, MessageStatus::sending);
    EXPECT_EQ(cancelled.file->status, FileMessageStatus::cancelled);
    EXPECT_EQ(cancelled.content, message.content);
    // The optional second argument replaces the content.
    EXPECT_EQ(message.copyWithStatus(FileMessageStatus::failed, QStringLiteral("oops")).content, QStringLiteral("oops"));
}

TEST(MessageModelCopies, CopiesOfATextLeaveTheFileAbsent)
{
    const MessageModel text = MessageModel::createTextMessage(QStringLiteral("hi"), QStringLiteral("web_a"),
                                                              QStringLiteral("server_1"));
    // Every copy helper applied to a text message leaves it without a file.
    for (const MessageModel &copy :
         {text.copyWithProgress(1.0), text.copyWithProgressAndSpeed(0.5, 10, 2), text.copyWithPrepareProgress(0.2),
          text.copyWithPrepareComplete(QStringLiteral("/x")), text.copyWithStatus(FileMessageStatus::completed)})
        EXPECT_FALSE(copy.file.has_value());
}

TEST(MessageModelCopies, PrepareAndSpeedCopies)
{
    const MessageModel preparing = MessageModel::createPreparingFileMessage(
        QStringLiteral("b"), 3, QStringLiteral("/p/b"), QStringLiteral("web_a"), QStringLiteral("s"), QStringLiteral("t"));
    // Finishing preparation moves the file on to transferring with its final path.
    const MessageModel ready = preparing.copyWithPrepareProgress(0.4).copyWithPrepareComplete(QStringLiteral("/send/t/b"));
    EXPECT_EQ(ready.file->path, QStringLiteral("/send/t/b"));
    EXPECT_EQ(ready.file->prepareProgress, 1.0);
    EXPECT_EQ(ready.file->status, FileMessageStatus::transferring);
    EXPECT_EQ(ready.file->originalPath, QStringLiteral("/p/b"));

    const MessageModel moving = ready.copyWithProgressAndSpeed(0.25, 2048.0, 7.5);
    EXPECT_EQ(moving.file->transferSpeed, 2048.0);
    EXPECT_EQ(moving.file->remainingTime, 7.5);
    EXPECT_EQ(moving.file->status, FileMessageStatus::transferring);

    // The file's own copy keeps everything it is not given.
    FileModel::Changes failed;
    // Changes holds only the fields to replace; unset ones keep the file's current values.
    failed.status = FileMessageStatus::failed;
    const FileModel changed = moving.file->copyWith(failed);
    EXPECT_EQ(changed.transferSpeed, 2048.0);
    EXPECT_EQ(changed.path, QStringLiteral("/send/t/b"));
    EXPECT_EQ(changed.status, FileMessageStatus::failed);
}

} // namespace
