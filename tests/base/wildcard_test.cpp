#include "base/wildcard.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

TEST(Wildcard, ConvertsPatternsToAnchoredExpressions) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* regex;
    } cases[] = {
        {L"*.txt", L"^.*\\.txt$"},
        {L"file?", L"^file.$"},
        {L"a+b(1)", L"^a\\+b\\(1\\)$"},
        {L"[ab]*", L"^[ab].*$"},
        {L"", L"^$"},
        {L"\\[x\\]", L"^\\[x\\]$"},
        {L"a\\b", L"^a\\\\b$"},
        {L"!]^${}|", L"^\\]\\^\\$\\{\\}\\|$"},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_to_regex(c.pattern), c.regex) << c.pattern;
}

TEST(Wildcard, MatchesWholeNamesByCharacter) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool match;
    } cases[] = {
        {L"*.txt", L"notes.txt", true},
        {L"*.txt", L"notes.txt.bak", false},
        {L"*.txt", L"notesxtxt", false},
        {L"\\[x\\]", L"[x]", true},
        {L"\\[x\\]", L"x", false},
        {L"a\\b", L"a\\b", true},
        {L"[ab]*", L"bcd", true},
        {L"[ab]*", L"cab", false},
        {L"f?le", L"f\u00e9le", true},
        {L"f?le", L"f\u00e9\u00e9le", false},
        {L"", L"", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(regex_match_wide(c.name, CompiledPattern::compile(wildcard_to_regex(c.pattern))), c.match)
            << c.pattern << " / " << testing::PrintToString(std::wstring(c.name));
    }
    EXPECT_FALSE(regex_match_wide(L"abc", CompiledPattern::compile(L"^ab$")));
    EXPECT_FALSE(CompiledPattern().matches(L""));
    EXPECT_THROW(CompiledPattern::compile(L"^[ab$"), ivra::IvraIllegalArgumentException);
}

TEST(Wildcard, DetectsWildcards) {
    EXPECT_FALSE(has_wildcard(L"abc"));
    EXPECT_TRUE(has_wildcard(L"a?c"));
    EXPECT_TRUE(has_wildcard(L"*"));
}

}  // namespace
}  // namespace kyv
