#include "runtime/text.h"

#include <gtest/gtest.h>

namespace ivra::text {
namespace {

TEST(Utf8, RoundTripsEveryByteString) {
    const std::string cases[] = {
        "plain",
        "caf\xC3\xA9",
        "\xF0\x9F\x98\x80 emoji",
        "\xFF\xFE not utf-8",
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "cut \xE2\x82",
        "",
    };
    for (const auto& bytes : cases) EXPECT_EQ(to_utf8(from_utf8(bytes)), bytes) << bytes;
}

TEST(Utf8, InvalidBytesBecomeEscapes) {
    EXPECT_EQ(from_utf8("a\xFF"), std::wstring(L"a\xDCFF"));
    EXPECT_EQ(from_utf8("\xC3\xA9"), std::wstring(L"\x00E9"));
}

TEST(Utf8, TextAfterAnAsciiHeadIsConvertedAsItStands) {
    struct Case {
        std::wstring text;
        std::string bytes;
    };
    const Case cases[] = {
        {L"", ""},
        {L"/dev/shm/d0001/f0001", "/dev/shm/d0001/f0001"},
        {L"ab\x00E9z", "ab\xC3\xA9z"},
        {L"\x00E9"
         L"ab",
         "\xC3\xA9"
         "ab"},
        {L"x\x20AC", "x\xE2\x82\xAC"},
        {L"x\x1F600", "x\xF0\x9F\x98\x80"},
        {L"a\xDCFF", "a\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8(c.text), c.bytes) << c.bytes;
        EXPECT_EQ(from_utf8(c.bytes), c.text) << c.bytes;
    }
    // A lone surrogate has no UTF-8 form: the replacement character stands for it.
    EXPECT_EQ(to_utf8(L"a\xD800"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ivra::text
