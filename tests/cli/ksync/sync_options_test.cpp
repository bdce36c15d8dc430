#include "cli/ksync/sync_options.h"

#include <gtest/gtest.h>

#include "cli/ksync/sync_configuration.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::ksync {
namespace {

// Applies "name" or "name=value" options in order.
void apply(KyvCLISynchronizeCommandProperties& p, std::initializer_list<const wchar_t*> options) {
    for (std::wstring_view o : options) {
        const std::size_t eq = o.find(L'=');
        const std::wstring name(o.substr(0, eq));
        const std::wstring value = eq == std::wstring_view::npos ? L"" : std::wstring(o.substr(eq + 1));
        p.set_option(name.c_str(), eq == std::wstring_view::npos ? nullptr : value.c_str());
    }
}

TEST(SyncOptions, TableAndLetters) {
    EXPECT_EQ(sync_option_table().size(), 130u);  // the letter groups -D and -P have no long form
    EXPECT_STREQ(long_name_of(L'q'), L"quiet");
    EXPECT_STREQ(long_name_of(L'@'), L"modify-window");
    EXPECT_STREQ(long_name_of(L'h'), L"human-readable");
    EXPECT_STREQ(long_name_of(L'0'), L"from0");
    EXPECT_STREQ(long_name_of(L'D'), L"-D");
    EXPECT_EQ(long_name_of(L'S'), nullptr);
    EXPECT_EQ(long_name_of(L'8'), nullptr);
    const auto table = sync_option_table();
    EXPECT_EQ(table.back().name, nullptr);
}

TEST(SyncOptions, DeleteFamilyAndNegations) {
    using P = KyvCLISynchronizeCommandProperties;
    using Switch = Setting<bool> P::*;
    struct Case {
        std::initializer_list<const wchar_t*> options;
        std::initializer_list<Switch> on;
        std::initializer_list<Switch> off;
    };
    const Case cases[] = {
        {{L"delete-after", L"delete"}, {&P::delete_after, &P::delete_extraneous}, {&P::delete_during}},
        {{L"delete", L"delete-after"}, {&P::delete_after, &P::delete_extraneous}, {&P::delete_during}},
        {{L"del"}, {&P::delete_during, &P::delete_extraneous}, {}},
        {{L"delete-during", L"delete-before"}, {&P::delete_before}, {&P::delete_during}},
        {{L"super", L"no-super"}, {&P::no_super}, {&P::super}},
        {{L"no-super", L"super"}, {&P::super}, {&P::no_super}},
        {{L"recursive", L"no-r"}, {}, {&P::recursive}},
        {{L"files-from=list", L"no-relative"}, {&P::dirs}, {&P::relative}},
        {{L"delete-excluded"}, {&P::delete_excluded, &P::delete_extraneous, &P::delete_during}, {}},
        {{L"-D", L"-P"}, {&P::letters_D, &P::letters_P}, {&P::devices, &P::progress}},
    };
    for (const auto& c : cases) {
        P p;
        apply(p, c.options);
        const std::string what = ivra::text::to_utf8(*c.options.begin());
        for (const Switch s : c.on) EXPECT_TRUE((p.*s).value) << what;
        for (const Switch s : c.off) EXPECT_FALSE((p.*s).value) << what;
    }
    P p;
    apply(p, {L"no-r"});
    EXPECT_TRUE(p.recursive.assigned);
}

TEST(SyncOptions, ValuesAndCounts) {
    KyvCLISynchronizeCommandProperties p;
    apply(p, {L"one-file-system", L"one-file-system", L"one-file-system", L"info=A", L"info=B", L"itemize-changes",
              L"out-format=X", L"time-limit=5", L"bwlimit=100", L"modify-window=abc", L"verbose", L"verbose",
              L"max-size=1K", L"compress-level=9"});
    EXPECT_EQ(p.one_file_system.value, 2);
    EXPECT_EQ(p.info.value, L"A,B,name");
    EXPECT_EQ(p.stop_after.value, 5);
    EXPECT_EQ(p.bwlimit->value, 102400);
    EXPECT_EQ(p.modify_window.value, 0);
    EXPECT_EQ(p.verbose->value, 2);
    EXPECT_EQ(p.max_size->value, 1024);
    EXPECT_EQ(p.compress_level.value, 9);
}

TEST(SyncOptions, Refusals) {
    struct Case {
        std::initializer_list<const wchar_t*> options;
        const char* why;
    };
    const Case cases[] = {
        {{L"partial-dir=D", L"inplace"}, "inplace after partial-dir"},
        {{L"inplace", L"partial-dir=D"}, "partial-dir after inplace"},
        {{L"usermap=a:b", L"chown=c"}, "chown after usermap"},
        {{L"chown=c", L"groupmap=a:b"}, "groupmap after chown"},
        {{L"modify-window=-1"}, "negative window"},
        {{L"compress-level=10"}, "level above 9"},
        {{L"compress-level=-2"}, "level below -1"},
        {{L"max-delete=99999999999"}, "outside 32 bits"},
        {{L"delay-updates"}, "unsupported"},
        {{L"ignore-missing-args"}, "no effect of its own"},
        {{L"no-such-option"}, "unknown"},
        {{L"mcd=0"}, "mcd below 1"},
    };
    for (const auto& c : cases) {
        KyvCLISynchronizeCommandProperties p;
        EXPECT_THROW(apply(p, c.options), ivra::IvraException) << c.why;
    }
    KyvCLISynchronizeCommandProperties p;
    EXPECT_THROW(p.set_option(nullptr, nullptr), ivra::IvraNullPointerException);
    apply(p, {L"partial-dir=", L"inplace"});  // an empty partial directory is no conflict
    EXPECT_TRUE(p.inplace.value);
}

TEST(SyncOptions, FilterRulesKeepOrderAndTallies) {
    KyvCLISynchronizeCommandProperties p;
    apply(p, {L"exclude=*.o", L"include=keep/", L"exclude=*.o", L"kyv-exclude", L"kyv-exclude", L"kyv-exclude",
              L"filter=- tmp"});
    ASSERT_TRUE(p.filters);
    EXPECT_EQ(p.filters->rules.size(), 6u);  // the third --kyv-exclude adds no rule
    EXPECT_EQ(p.filters->rules[0], p.filters->rules[2]);
    EXPECT_EQ(p.exclude_tally.count, 2);
    EXPECT_EQ(p.exclude_tally.first, L"*.o");
    EXPECT_EQ(p.kyv_exclude.value, 2);
    EXPECT_THROW(p.filters->at(6), ivra::IvraIllegalStateException);
}

TEST(SyncConfiguration, OwnKeys) {
    struct Case {
        const wchar_t* line;
        std::int32_t code;
    };
    const Case cases[] = {
        {L"AutoRerunTrials 0", 0},
        {L"AutoRerunTrials -5", 0},
        {L"AutoRerunTrials 1 2", 71},
        {L"AutoRerunTrials 3000000000", 255},
        {L"AutoRerunTrialInterval -1", 54},
        {L"AutoRerunTrialInterval 4294967296", 54},
        {L"AutoRerunTrialInterval 4294967295", 0},
        {L"Include a b", 52},
        {L"NoSuchKey 1", 52},
    };
    for (const auto& c : cases) {
        KyvCLISynchronizeConfigurationProperties config;
        config.apply_config_option(c.line);
        EXPECT_EQ(config.error().code, c.code) << ivra::text::to_utf8(c.line);
    }
    KyvCLISynchronizeConfigurationProperties config;
    EXPECT_TRUE(
        config.print_text(2).starts_with(L" AutoRerunTrials                  : unlimited (interval 30 secs)\n"));
    const auto names = KyvCLISynchronizeConfigurationProperties::list_key_names();
    EXPECT_EQ(names.back(), L"AutoRerunTrialInterval");
    EXPECT_EQ(std::count(names.begin(), names.end(), L"Include"), 0);
}

}  // namespace
}  // namespace kyv::ksync
