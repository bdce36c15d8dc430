#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ivra::string {
namespace {

TEST(Strings, SmallOperations) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(to_hex(bytes), L"00ab7f");
    EXPECT_EQ(trim(L" \t a b \t"), L"a b");
    EXPECT_EQ(first_line(L"one\r\ntwo"), L"one");
    std::wstring text = L"a.b.c";
    EXPECT_EQ(replace_all(text, L".", L".."), 2u);
    EXPECT_EQ(text, L"a..b..c");
    EXPECT_EQ(tokenize(L"a,,b;c", L",;"), (std::vector<std::wstring>{L"a", L"", L"b", L"c"}));
    EXPECT_EQ(pad_right(L"ab", 4), L"ab  ");
    EXPECT_EQ(pad_right(L"ab", 99), L"ab" + std::wstring(97, L' '));
    EXPECT_EQ(pad_right(L"ab", 100), std::nullopt);  // too wide to pad
    EXPECT_EQ(from_float(1.5), L"1.500000");
    EXPECT_EQ(format_error_local(2), L"No such file or directory");

    struct Tail {
        std::wstring path;
        bool keep_dot;
        std::wstring trimmed;
    } tails[] = {{L"a/b/", false, L"a/b"}, {L"/", false, L"/"},   {L"a/.", false, L"a"},
                 {L"a/.", true, L"a/."},   {L"/.", false, L"/."}, {L"a//", false, L"a/"}};
    for (const auto& t : tails) EXPECT_EQ(trim_path_tail(t.path, t.keep_dot), t.trimmed);
    EXPECT_EQ(strip_dot_prefix(L"./a/./b"), L"a/./b");
    EXPECT_EQ(strip_dot_prefix(L"a"), L"a");
}

TEST(Strings, ReadLineEndsAtCrLfOrBothAndNeverCuts) {
    std::istringstream in("first\r\n" + std::string(300, 'x') + "\nold\rmac\r\n\nlast");
    EXPECT_EQ(read_line(in), "first");
    EXPECT_EQ(read_line(in), std::string(300, 'x'));
    EXPECT_EQ(read_line(in), "old");  // a lone CR ends a line
    EXPECT_EQ(read_line(in), "mac");
    EXPECT_EQ(read_line(in), "");
    EXPECT_EQ(read_line(in), "last");
    EXPECT_EQ(read_line(in), std::nullopt);
}

}  // namespace
}  // namespace ivra::string
