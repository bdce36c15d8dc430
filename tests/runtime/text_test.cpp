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

}  // namespace
}  // namespace ivra::text
