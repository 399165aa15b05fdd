#include "utils/base64_strict.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Lengths around the 32-character blocks and the end of the output, each padding.
TEST(Base64Strict, DecodesWhatStandardBase64Encodes)
{
    for (qsizetype size : {0, 1, 2, 3, 23, 24, 25, 31, 32, 33, 47, 48, 49, 95, 96, 97, 1000, 65537}) {
        const QByteArray bytes = randomBytes(size, quint32(size) + 1);
        const std::optional<QByteArray> decoded = decodeBase64Strict(bytes.toBase64());
        ASSERT_TRUE(decoded) << "size " << size;
        EXPECT_EQ(*decoded, bytes) << "size " << size;
    }
    // Every character of the alphabet in every position of a block.
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray text;
    for (qsizetype shift = 0; shift < 32; shift += 3)
        text += alphabet.mid(shift) + alphabet.left(shift);
    EXPECT_EQ(decodeBase64Strict(text), QByteArray::fromBase64(text));
}

// Any byte outside the alphabet, wherever it stands (inside a fast block or in the tail),
// refuses the whole text.
TEST(Base64Strict, RefusesAnyCharacterOutsideTheAlphabet)
{
    const QByteArray valid = randomBytes(300, 9).toBase64(); // 400 characters, no padding
    ASSERT_TRUE(decodeBase64Strict(valid));
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 256; ++value) {
        if (alphabet.contains(char(value)))
            continue;
        for (qsizetype position : {0, 5, 31, 32, 200, 370, 398}) {
            QByteArray broken = valid;
            broken[position] = char(value);
            EXPECT_FALSE(decodeBase64Strict(broken)) << "byte " << value << " at " << position;
        }
    }
}

TEST(Base64Strict, RefusesBadLengthsAndPadding)
{
    const QByteArray cases[] = {"A", "AAA", "AAAAA", "====", "A===", "AA=A", "AA==AAAA", "QUJD\n", " QUJD"};
    for (const QByteArray &text : cases)
        EXPECT_FALSE(decodeBase64Strict(text)) << text.constData();
    EXPECT_EQ(decodeBase64Strict("QUI="), QByteArray("AB"));
    EXPECT_EQ(decodeBase64Strict("QQ=="), QByteArray("A"));
}

} // namespace
