#include "utils/json_reader.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// Wraps a value in an object with a long string so that the text takes the fast path.
std::string large(const std::string &value)
{
    return R"({"padding":")" + std::string(20000, 'A') + R"(","value":)" + value + "}";
}

// Whatever the size, a text reads as nlohmann reads it: the same values, types, key order
// and the same refusals.
TEST(JsonReader, LargeTextsReadExactlyAsNlohmannReadsThem)
{
    const std::string cases[] = {
        R"({"type":"encrypted_file_chunk","chunkIndex":3,"isLast":false,"iv":null})",
        R"([1,-1,0,18446744073709551615,-9223372036854775808,1.5,-0.0,1e300,2.5E-3])",
        R"({"b":1,"a":2,"b":3})",                       // a repeated key: last value, first place
        R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n")",   // escapes and surrogate pairs
        R"("é😀")",
        R"({"nested":{"list":[{"x":[[]]},{}],"t":true}})",
        "123456789012345678901234567890",               // too large for 64 bits: a double
        std::string(2000, '[') + std::string(2000, ']'), // deeper than the fast reader goes
    };
    for (const std::string &value : cases) {
        const std::string text = large(value);
        const Json expected = Json::parse(text, nullptr, false);
        const Json actual = JsonReader::parse(text);
        ASSERT_FALSE(expected.is_discarded()) << value;
        EXPECT_EQ(actual.dump(), expected.dump()) << value;
        EXPECT_EQ(actual["value"].type(), expected["value"].type()) << value;
    }
}

TEST(JsonReader, WhatIsNotJsonIsDiscardedAtAnySize)
{
    const std::string cases[] = {
        large("\"\xff\xfe\""),   // not UTF-8
        large("[1,]"),
        large("{\"a\":1") ,       // cut short
        large("1") + " trailing",
        std::string(20000, ' '),
        "",
    };
    for (const std::string &text : cases)
        EXPECT_TRUE(JsonReader::parse(text).is_discarded()) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
}

} // namespace
