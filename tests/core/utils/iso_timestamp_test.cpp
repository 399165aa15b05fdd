/*
 * Runs a table of timestamp texts through IsoTimestamp::parse and, for the accepted ones, checks
 * the resulting time spec and the text IsoTimestamp::format writes back. Refused texts must give
 * an empty optional.
 */
#include "utils/iso_timestamp.h"

#include <gtest/gtest.h>

namespace {

// For a case with valid false, timeSpec and formatted are not checked.
struct ParseCase
{
    const char *text;
    bool valid;
    Qt::TimeSpec timeSpec;
    const char *formatted; // how it is written back
};

class IsoTimestampParse : public ::testing::TestWithParam<ParseCase>
{};

TEST_P(IsoTimestampParse, ReadsAndWritesBack)
{
    const ParseCase &c = GetParam();
    const std::optional<QDateTime> time = IsoTimestamp::parse(QString::fromUtf8(c.text));
    ASSERT_EQ(time.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    // UTC results from a trailing Z or any offset, and LocalTime results when neither is present.
    EXPECT_EQ(time->timeSpec(), c.timeSpec) << c.text;
    // format always writes milliseconds and adds Z only for UTC times.
    EXPECT_EQ(IsoTimestamp::format(*time).toStdString(), c.formatted);
}

// Offsets are subtracted to get UTC: 12:34:56+02:00 becomes 10:34:56Z, and 00:30-0130 becomes
// 02:00Z. Month 13, 30 February, hour 25, offset +99:00 and trailing text are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsoTimestampParse,
    ::testing::Values(
        // What a browser's toISOString() sends
        ParseCase{"2024-06-10T12:34:56.789Z", true, Qt::UTC, "2024-06-10T12:34:56.789Z"},
        // Local time without offset, as the desktop writes it
        ParseCase{"2024-06-10T12:34:56.789", true, Qt::LocalTime, "2024-06-10T12:34:56.789"},
        // Longer fractions are cut to milliseconds
        ParseCase{"2024-06-10T12:34:56.123456", true, Qt::LocalTime, "2024-06-10T12:34:56.123"},
        // An offset is turned into the UTC instant
        ParseCase{"2024-06-10T12:34:56+02:00", true, Qt::UTC, "2024-06-10T10:34:56.000Z"},
        ParseCase{"2024-06-10T00:30:00-0130", true, Qt::UTC, "2024-06-10T02:00:00.000Z"},
        ParseCase{"2024-06-10 08:00", true, Qt::LocalTime, "2024-06-10T08:00:00.000"},
        ParseCase{"2024-06-10", true, Qt::LocalTime, "2024-06-10T00:00:00.000"},
        ParseCase{"20240610T080000Z", true, Qt::UTC, "2024-06-10T08:00:00.000Z"},
        ParseCase{"", false, Qt::LocalTime, ""}, ParseCase{"yesterday", false, Qt::LocalTime, ""},
        ParseCase{"2024-13-01T00:00:00", false, Qt::LocalTime, ""},
        ParseCase{"2024-02-30", false, Qt::LocalTime, ""},
        ParseCase{"2024-06-10T25:00:00", false, Qt::LocalTime, ""},
        ParseCase{"2024-06-10T12:00:00+99:00", false, Qt::LocalTime, ""},
        ParseCase{"2024-06-10T12:34:56.789Z trailing", false, Qt::LocalTime, ""}));

} // namespace
