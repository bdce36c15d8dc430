/*
 * Follows a filter rule from its text to a decision about a path. A short or long rule text is
 * brought into canonical form, parsed into kind, modifiers and pattern, and the pattern becomes a
 * regular expression over paths that start with a slash. A list then gives the verdict of the
 * first rule that applies to the operation asked about, but only after fix has dealt with clear
 * rules. Rule files go through the same canonical form, one line at a time.
 */
#include "driver/transfer/common/filter_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/exception.h"

namespace kyv::driver::transfer::filter {
namespace {

// Operation codes handed to perform_filter. They decide which kinds take part: exclude and include
// for selection, hide and show for hiding, while deletion heeds protect and risk as well as
// exclude and include.
constexpr std::uint8_t hide_op = 1, select_op = 4, delete_op = 7;

TEST(FilterRules, CanonicalisesRuleTexts) {
    struct Case {
        const wchar_t* text;
        bool exclude_mode, include_mode;
        const wchar_t* canonical;
    } cases[] = {
        {L"- a", true, false, L"exclude a"},
        {L"a", true, false, L"exclude a"},
        {L"-a", true, false, L"exclude -a"},
        {L"+ a", true, false, L"include a"},
        {L"!", true, false, L"clear"},
        {L"", true, false, L"exclude "},
        {L"b", false, true, L"include b"},
        {L"- b", false, true, L"exclude b"},
        {L"-a", false, false, L"exclude,a"},
        {L"-! *.c", false, false, L"exclude,! *.c"},
        {L"-H", false, false, L"exclude,H"},
        {L"P /keep", false, false, L"protect /keep"},
        {L": .rules", false, false, L"dir-merge .rules"},
        {L"exclude_from /x", false, false, L"exclude_from /x"},
        {L"risk x", false, false, L"risk x"},
    };
    // In the two list modes only a sign followed by a space is a prefix, so "-a" is a file name
    // and becomes "exclude -a". Without a mode the same text is a rule with modifiers and becomes
    // "exclude,a".
    for (const Case& c : cases) {
        EXPECT_EQ(KyvdTransferFileFilter::parse_rule(c.text, c.exclude_mode, c.include_mode), c.canonical) << c.text;
    }
    EXPECT_THROW(KyvdTransferFileFilter::parse_rule(L"x", true, true), ivra::IvraIllegalArgumentException);
    // Without a list mode, text that does not begin with a known rule has no default kind to fall
    // back on.
    EXPECT_THROW(KyvdTransferFileFilter::parse_rule(L"nothing"), ivra::IvraIllegalArgumentException);
}

TEST(FilterRules, LoadsOrRefusesRules) {
    struct Case {
        const wchar_t* text;
        bool loads;
    } cases[] = {
        {L"clear", true},        {L"clear ", false},    {L"exclude,H", true},
        {L"exclude,H x", false}, {L"include,H", false}, {L"exclude,!H", false},
        {L"exclude,H,", false},  {L"-a", false},        {L"exclude_from /x", false},
        {L"exclude,!! x", true}, {L"hide [a", false},   {L"exclude,x y", false},
        {L"merge rules", true},  {L"show x", true},
    };
    // The text is canonicalised before it is parsed, which explains "-a": it turns into
    // "exclude,a", where a is read as a modifier and refused. H works only with exclude and
    // without a pattern, while a repeated "!" is accepted.
    for (const Case& c : cases) {
        if (c.loads) {
            EXPECT_NO_THROW(KyvdTransferFileFilter{c.text}) << c.text;
        } else {
            EXPECT_THROW(KyvdTransferFileFilter{c.text}, ivra::IvraIllegalArgumentException) << c.text;
        }
    }
    KyvdTransferFileFilter negated(L"-! *.c");
    EXPECT_EQ(negated.to_text(), L"exclude,! *.c");
    EXPECT_EQ(KyvdTransferFileFilter(L"exclude,H").modifiers, modifier::tool_files);
}

// A rule rebuilt from the parts that travel (kind byte, modifier bits, pattern) is the rule that was sent.
TEST(FilterRules, RebuildsRulesFromTheirParts) {
    const KyvdTransferFileFilter clear(9, 0, L"");
    EXPECT_EQ(clear.kind, FilterKind::clear);
    // Kind 1 is exclude. The trailing slash of the pattern is interpreted here just as it is in a
    // rule text, so dir_only does not have to travel separately.
    const KyvdTransferFileFilter logs(1, modifier::negate, L"logs/");
    EXPECT_TRUE(logs.dir_only);
    EXPECT_EQ(logs.expression(), KyvdTransferFileFilter(L"exclude,! logs/").expression());
    EXPECT_EQ(KyvdTransferFileFilter(1, modifier::tool_files, L"").modifiers, modifier::tool_files);
    // The parts are held to the same rules as a text: kinds 0 and 10 are out of range, H is
    // refused on an include or next to a pattern, and an unclosed bracket is an error.
    const struct {
        std::uint8_t kind;
        std::uint32_t modifiers;
        const wchar_t* pattern;
    } refused[] = {{0, 0, L"x"}, {10, 0, L"x"}, {2, modifier::tool_files, L""}, {1, modifier::tool_files, L"x"},
                   {1, 3, L""},  {1, 0, L"[a"}};
    for (const auto& r : refused) {
        EXPECT_THROW(KyvdTransferFileFilter(r.kind, r.modifiers, r.pattern), ivra::IvraIllegalArgumentException)
            << int{r.kind} << " " << r.modifiers << " " << r.pattern;
    }
}

TEST(FilterRules, TranslatesPatterns) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* regex;
        bool dir_only;
    } cases[] = {
        {L"*.tmp", L"^.*/[^/]*\\.tmp$", false},
        {L"/logs/", L"^/logs/$", true},
        {L"a**b?", L"^.*/a.*b[^/]$", false},
        {L"x/[ab]+(1)", L"^.*/x/[ab]\\+\\(1\\)$", false},
        {L"back\\slash", L"^.*/back\\\\slash$", false},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a directory-only pattern cannot leave its flag behind
        // for the next case.
        bool dir_only = false;
        EXPECT_EQ(pattern_to_regex(c.pattern, dir_only), c.regex) << c.pattern;
        EXPECT_EQ(dir_only, c.dir_only) << c.pattern;
    }
}

TEST(FilterRules, NormalisesPaths) {
    EXPECT_EQ(KyvdTransferFileFilter::normalize_path_specifier(L""), L"/");
    EXPECT_EQ(KyvdTransferFileFilter::normalize_path_specifier(L"."), L"/");
    EXPECT_EQ(KyvdTransferFileFilter::normalize_path_specifier(L"./"), L"/");
    EXPECT_EQ(KyvdTransferFileFilter::normalize_path_specifier(L"./a/b"), L"/a/b");
    EXPECT_EQ(KyvdTransferFileFilter::normalize_path_specifier(L"a"), L"/a");
}

// "none" means that no rule decided, which callers must be able to tell from an explicit accept.
enum class Want { none, accept, reject };

// Normalises the path, asks the list and checks its contract along the way: when it returns false,
// neither flag is set, and when it returns true, exactly one is.
Want decide(const KyvdTransferFileFilterList& list, const wchar_t* path, bool dir, std::uint8_t op) {
    bool accepted = false, rejected = false;
    if (!list.perform_filter(KyvdTransferFileFilter::normalize_path_specifier(path), dir, op, accepted, rejected)) {
        EXPECT_FALSE(accepted || rejected);
        return Want::none;
    }
    EXPECT_NE(accepted, rejected) << path;
    return accepted ? Want::accept : Want::reject;
}

KyvdTransferFileFilterList list_of(std::initializer_list<const wchar_t*> rules) {
    KyvdTransferFileFilterList list;
    for (const wchar_t* rule : rules) list.add(KyvdTransferFileFilter(rule));
    // Has to come after the last add, because what a clear rule cancels depends on the complete
    // list.
    list.fix();
    return list;
}

TEST(FilterRules, DecidesPathsByFirstMatch) {
    struct Case {
        std::initializer_list<const wchar_t*> rules;
        const wchar_t* path;
        bool dir;
        std::uint8_t op;
        Want want;
    } cases[] = {
        {{L"- *.tmp"}, L"x.tmp", false, select_op, Want::reject},
        {{L"- *.tmp"}, L"a/b/x.tmp", false, select_op, Want::reject},
        {{L"- *.tmp"}, L"a/b/x.tmpl", false, select_op, Want::none},
        {{L"- *.tmp"}, L"X.TMP", false, select_op, Want::none},  // with case
        {{L"- /top"}, L"top", false, select_op, Want::reject},
        {{L"- /top"}, L"a/top", false, select_op, Want::none},
        {{L"- logs/"}, L"logs", false, select_op, Want::none},
        {{L"- logs/"}, L"a/logs", true, select_op, Want::reject},
        {{L"-! *.c"}, L"a/x.h", false, select_op, Want::reject},
        {{L"-! *.c"}, L"a/x.c", false, select_op, Want::none},
        {{L"+ keep.tmp", L"- *.tmp"}, L"keep.tmp", false, select_op, Want::accept},
        {{L"- *.tmp", L"+ keep.tmp"}, L"keep.tmp", false, select_op, Want::reject},
        {{L"- a**z"}, L"a/b/c/z", false, select_op, Want::reject},
        {{L"- a*z"}, L"a/b/c/z", false, select_op, Want::none},
        {{L"- ?.x"}, L"é.x", false, select_op, Want::reject},  // one character, not one byte
        {{L"H *.o"}, L"x.o", false, select_op, Want::none},    // hide takes no part in selection
        {{L"H *.o"}, L"x.o", false, hide_op, Want::reject},
        {{L"S *.o", L"H *"}, L"x.o", false, hide_op, Want::accept},
        {{L"- *.o"}, L"x.o", false, hide_op, Want::none},  // exclude takes no part in hiding
        {{L"P *.o"}, L"x.o", false, delete_op, Want::reject},
        {{L"R *.o", L"P *"}, L"x.o", false, delete_op, Want::accept},
        {{L"- x", L"clear", L"+ y"}, L"x", false, select_op, Want::none},
        {{L"- x", L"clear", L"+ y"}, L"y", false, select_op, Want::accept},
        {{L"exclude,H"}, L"_kyv.out", false, select_op, Want::none},
        {{L"merge rules"}, L"rules", false, select_op, Want::none},
        {{L"- *"}, L"", false, select_op, Want::none},  // the root
        {{L"- *"}, L"x", false, 2, Want::none},         // an operation that is not asked here
    };
    // Order matters: with "+ keep.tmp" first, keep.tmp is accepted, but with "- *.tmp" first it is
    // rejected. Rules of a kind that the operation ignores are passed over. The root stays
    // undecided even under "- *", although that pattern by itself would match "/".
    for (const Case& c : cases) {
        EXPECT_EQ(decide(list_of(c.rules), c.path, c.dir, c.op), c.want)
            << *c.rules.begin() << " / " << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(FilterRules, FixClearsEverythingBeforeTheLastClear) {
    // The last clear is at index 3, so the rules before it are marked invalid. They stay in the
    // list, which keeps its size of 5, and only "- c" still counts.
    KyvdTransferFileFilterList list = list_of({L"- a", L"clear", L"+ b", L"!", L"- c"});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(list[0].invalid);
    EXPECT_TRUE(list[2].invalid);
    EXPECT_FALSE(list[4].invalid);
    // A copy made by assignment is ready to decide without another call to fix.
    KyvdTransferFileFilterList copy;
    copy = list;
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(decide(copy, L"c", false, select_op), Want::reject);
}

// The deletion question names the entry alone: a protected or excluded directory keeps what is inside it, and a
// directory-only rule keeps the entry itself.
TEST(FilterRules, DeletionProtectionCoversDirectoriesAndTheirContents) {
    struct Case {
        std::initializer_list<const wchar_t*> rules;
        const wchar_t* path;
        Want want;
    } cases[] = {
        {{L"- logs/"}, L"logs", Want::reject},         {{L"- logs/"}, L"logs/today.txt", Want::reject},
        {{L"- logs/"}, L"a/logs/b/c", Want::reject},   {{L"P logs"}, L"logs/today.txt", Want::reject},
        {{L"P /logs/"}, L"x/logs/y", Want::none},      {{L"- logs/"}, L"logsx/y", Want::none},
        {{L"R logs/", L"P *"}, L"logs", Want::reject},  // an include-like dir rule cannot give up an unknown kind
        {{L"R *.tmp"}, L"d/x.tmp", Want::accept},      {{L"+ keep/", L"- *"}, L"keep/x", Want::reject},
    };
    // All cases pass false for the directory flag, yet "- logs/" still protects "logs", which the
    // same rule leaves undecided for selection. In the other direction "+ keep/" does not release
    // "keep/x", so "- *" goes on to protect it.
    for (const Case& c : cases) {
        EXPECT_EQ(decide(list_of(c.rules), c.path, false, delete_op), c.want)
            << *c.rules.begin() << " / " << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(FilterRules, ReadsRuleFiles) {
    // Mixes "\r\n", "\n" and a lone "\r" as line ends. The blank line yields no rule, and the last
    // line counts without a terminator.
    std::istringstream in("a\r\n\r\n- b\n+ c d\rlast");
    KyvdTransferFileFilterMergeFile file(in, KyvdTransferFileFilterMergeFile::exclude_list);
    std::vector<std::wstring> rules;
    while (file.has_next()) rules.push_back(file.next());
    EXPECT_EQ(rules, (std::vector<std::wstring>{L"exclude a", L"exclude b", L"include c d", L"exclude last"}));
    EXPECT_THROW(file.next(), ivra::IvraIllegalStateException);
    EXPECT_THROW(file.clone(), ivra::IvraRuntimeException);

    std::istringstream includes("x\n#y\n");
    KyvdTransferFileFilterMergeFile include_file(includes, KyvdTransferFileFilterMergeFile::include_list);
    ASSERT_TRUE(include_file.has_next());
    EXPECT_EQ(include_file.next(), L"include x");
    EXPECT_EQ(include_file.next(), L"include #y");  // no comments

    EXPECT_THROW(KyvdTransferFileFilterMergeFile::open(L"/nonexistent/rules", 3), ivra::IvraFileNotFoundException);
    const auto path = std::filesystem::temp_directory_path() / ("kyv-rules-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of the statement, so the rule is on disk before the
    // file is opened.
    std::ofstream(path) << "*.o\n";
    auto opened = KyvdTransferFileFilterMergeFile::open(path.wstring(), 3);
    ASSERT_TRUE(opened->has_next());
    EXPECT_EQ(opened->next(), L"exclude *.o");
    EXPECT_FALSE(opened->has_next());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kyv::driver::transfer::filter
