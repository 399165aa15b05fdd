#include "utils/adler32.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

quint32 zlibValue(QByteArrayView data, quint32 start = 1)
{
    return quint32(adler32_z(start, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

// The value must be zlib's for every length around the block and run boundaries, from any
// alignment, for bytes that push the sums hardest (all 0xff) and for random bytes.
TEST(Adler32, MatchesZlibAcrossLengthsAlignmentsAndContent)
{
    QByteArray random(3 * 5552 + 100, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    const QByteArray saturated(random.size(), char(0xff));
    const QByteArray zeros(random.size(), char(0));
    const qsizetype lengths[] = {0, 1, 31, 32, 33, 63, 64, 5535, 5536, 5551, 5552, 5553, 5583, 5584, 11104, 16000};
    const QByteArray *contents[] = {&random, &saturated, &zeros};
    for (const QByteArray *content : contents) {
        for (qsizetype offset : {0, 1, 7, 31}) {
            for (qsizetype length : lengths) {
                const QByteArrayView data(content->constData() + offset, length);
                EXPECT_EQ(adler32(data), zlibValue(data)) << "length " << length << ", offset " << offset;
            }
        }
    }
}

TEST(Adler32, ContinuesFromAnEarlierValue)
{
    QByteArray data(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    EXPECT_EQ(adler32(data), zlibValue(data));
    const QByteArrayView whole(data);
    EXPECT_EQ(adler32(whole.sliced(1000), adler32(whole.first(1000))), zlibValue(data));
    // Starting sums of up to 0xffff each, as a caller may pass them.
    EXPECT_EQ(adler32(whole.first(70000), 0xfff0fff0u), zlibValue(whole.first(70000), 0xfff0fff0u));
}

} // namespace
