#include "cli/common/command_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cli/common/getopt.h"
#include "runtime/exception.h"
#include "runtime/text.h"

#ifdef KYV_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace kyv {
namespace {

// Applies options given as "name" or "name=value".
void apply(KyvCLIClientCommandProperties& p, std::initializer_list<const wchar_t*> options) {
    for (std::wstring_view o : options) {
        const std::size_t eq = o.find(L'=');
        const std::wstring name(o.substr(0, eq));
        const std::wstring value = eq == std::wstring_view::npos ? L"" : std::wstring(o.substr(eq + 1));
        ASSERT_TRUE(p.set_common_option(name, eq == std::wstring_view::npos ? nullptr : value.c_str()))
            << ivra::text::to_utf8(name);
    }
}

TEST(CommandOptions, OptionRules) {
    KyvCLIClientCommandProperties p;
    EXPECT_FALSE(p.set_common_option(L"no-such-option", nullptr));
    EXPECT_FALSE(p.set_common_option(L"Help", nullptr));  // names are case-sensitive
    apply(p, {L"show-config-options", L"show-config-options", L"show-config-options", L"config-test", L"configtest",
              L"ws", L"wss", L"mcd=65535", L"fio-fallocate=STANDARD", L"fio-direct-align=4K", L"config-option=A b",
              L"config-option=C d"});
    EXPECT_EQ(p.show_config_options.value, 2);
    EXPECT_EQ(p.config_test_count, 2);
    EXPECT_TRUE(p.websocket.value);
    EXPECT_FALSE(p.websocket_plain.value);
    EXPECT_EQ(p.mcd.value, 65535);
    EXPECT_EQ(p.fio_fallocate.value, L"STANDARD");
    EXPECT_EQ(p.fio_direct_align_local.value, 4096u);
    EXPECT_EQ(p.fio_direct_align_remote.value, 4096u);
    EXPECT_EQ(p.config_options, (std::vector<std::wstring>{L"A b", L"C d"}));

    const struct {
        std::initializer_list<const wchar_t*> options;
        std::wstring message;  // "" for a refusal without message
        bool coded;
    } refusals[] = {
        {{L"mcd=0"}, L"", false},
        {{L"mcd=65536"}, L"", false},
        {{L"run-time-limit=-2"}, L"", false},
        {{L"fio-fallocate=fast"}, L"", false},
        {{L"fio-direct-align-local=0"}, L"", true},
        {{L"fio-direct-align-local=5G"}, L"", true},
        {{L"udp=D:D:D:D:D", L"zulk-mss=1400"}, L"Zulk transport options already specified by --udp.", false},
        {{L"zulk", L"udp=D:D:D:D:D"}, L"Zulk transport options already specified by --udp or --zulk.", false},
    };
    for (const auto& r : refusals) {
        KyvCLIClientCommandProperties q;
        try {
            apply(q, r.options);
            ADD_FAILURE() << ivra::text::to_utf8(*r.options.begin());
        } catch (const KyvCLIPropertyException& e) {
            EXPECT_TRUE(r.coded);
            EXPECT_EQ(e.code(), 54);
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_FALSE(r.coded);
            EXPECT_EQ(e.message(), r.message);
        }
    }
    KyvCLIClientCommandProperties q;
    EXPECT_THROW(q.set_common_option(L"user", nullptr), ivra::IvraNullPointerException);
    apply(q, {L"zulk", L"zulk-mss=1400"});
    EXPECT_EQ(q.zulk_mss(), 1400);
}

TEST(CommandOptions, DefaultPort) {
    for (const char* v : {"KYV_PROTO", "KYV_PORT", "KYV_TCP_PORT", "KYV_ZULK_PORT", "KYV_WS_PORT", "KYV_WSS_PORT"})
        ::unsetenv(v);
    KyvCLIClientCommandProperties plain;
    EXPECT_EQ(plain.default_port(), 874);
    ::setenv("KYV_PROTO", "WSS", 1);
    EXPECT_EQ(plain.default_port(), 443);
    ::setenv("KYV_PROTO", "zulk", 1);
    EXPECT_EQ(plain.default_port(), 65520);
    ::unsetenv("KYV_PROTO");
    ::setenv("KYV_TCP_PORT", "0874", 1);
    ::setenv("KYV_PORT", "900", 1);
    EXPECT_EQ(plain.default_port(), 900);

    KyvCLIClientCommandProperties ws;
    apply(ws, {L"ws"});
    EXPECT_EQ(ws.default_port(), 900);
    ::unsetenv("KYV_PORT");
    EXPECT_EQ(ws.default_port(), 80);
    ::setenv("KYV_WSS_PORT", "70000", 1);
    KyvCLIClientCommandProperties wss;
    apply(wss, {L"wss"});
    EXPECT_EQ(wss.default_port(), 443);

    ::setenv("KYV_ZULK_PORT", "7000", 1);
    KyvCLIClientCommandProperties udp;
    apply(udp, {L"udp=D:D:D:D:D"});
    EXPECT_EQ(udp.default_port(), 884);
    KyvCLIClientCommandProperties zulk;
    apply(zulk, {L"zulk"});
    EXPECT_EQ(zulk.default_port(), 7000);
}

TEST(CommandOptions, DumpHidesSecrets) {
    KyvCLIClientCommandProperties p;
    apply(p, {L"config-test", L"config-test", L"user=me", L"password=Secr3t!", L"ws-proxy=http://u:pw123@proxy:3128",
              L"zulk", L"multi-run=runs:ATL"});
    const std::wstring dump = p.print_common_options(L"", L"stat-log-file");
    EXPECT_EQ(dump.find(L"Secr3t"), std::wstring::npos);
    EXPECT_EQ(dump.find(L"pw123"), std::wstring::npos);
    for (const wchar_t* expected : {
             L" user           : me\n",
             L" password       : ********\n",
             L" version        : - [disable]\n",
             L" mcd            : -\n",
             L" zulk           : enable (cong_mode=default, mss=-1, sndbuf=104857600, rcvbuf=209715200)\n",
             L" ws-proxy       : http://u:********@proxy:3128\n",
             L" fio-async-max-events : - [32]\n",
             L" kyv-diag       : - [_kyv.diag]\n",
             L" stat-log-file  : - [.kyv.statistics]\n",
             L" kyv-out        : - [_kyv.out]\n",
             L" multi-run      : enable [runs, ATL]\n",
         })
        EXPECT_NE(dump.find(expected), std::wstring::npos) << ivra::text::to_utf8(expected);
    EXPECT_EQ(dump.find(L"include-conf-from-cwd"), std::wstring::npos);
    KyvCLIClientCommandProperties none;
    EXPECT_TRUE(none.print_common_options(L"", L"x").empty());
}

TEST(CommandOptions, DumpFollowsTheTableByLevelAndFeature) {
    KyvCLIClientCommandProperties p;
    p.features = 0;
    apply(p, {L"config-test"});
    EXPECT_EQ(p.print_common_options(L"", L"stat-log-file"),
              L" user           : -\n password       : -\n version        : - [disable]\n"
              L" help           : - [disable]\n");
    apply(p, {L"config-test", L"config-test", L"mcd=5"});
    const std::wstring three = p.print_common_options(L"app.diag", L"stat-log-file");
    EXPECT_EQ(three.find(L" mcd "), std::wstring::npos);
    EXPECT_EQ(three.find(L" fio-"), std::wstring::npos);
    EXPECT_NE(three.find(L" kyv-diag       : - [app.diag]\n"), std::wstring::npos);
    EXPECT_TRUE(three.ends_with(L" include-conf-from-cwd : - [disable]\n no-earlier-serv-compat : - [disable]\n"));
    p.features = KyvCLIClientCommandProperties::feature_mcd;
    EXPECT_NE(p.print_common_options(L"", L"x").find(L" help           : - [disable]\n mcd            : 5\n"),
              std::wstring::npos);
}

TEST(CommandOptions, PasswordLeavesTheArgumentVector) {
    char a0[] = "ksync", a1[] = "--password", a2[] = "hunter2", a3[] = "--password=swordfish", a4[] = "--",
         a5[] = "--password=kept";
    char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    hide_secret_arguments(6, argv);
    EXPECT_STREQ(argv[2], "xxxxxxx");
    EXPECT_STREQ(argv[3], "--password=xxxxxxxxx");
    EXPECT_STREQ(argv[5], "--password=kept");  // an operand after "--" is not an option

    std::vector<std::wstring> wide = {L"ksync", L"--password", L"hunter2", L"--password=swordfish"};
    hide_secret_arguments(wide);
    EXPECT_EQ(wide[2], std::wstring(7, L'\0'));
    EXPECT_EQ(wide[3], L"--password=" + std::wstring(9, L'\0'));

    // Scanning stops at the first operand; a later argument of that spelling is a file name and stays.
    std::vector<std::wstring> args = {L"ksync", L"--password", L"pw", L"src", L"--password=file", L"dst"};
    std::vector<wchar_t*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    const auto table = long_option_table({}, 1000);
    GetoptState state;
    std::int32_t index = 0;
    while (getopt_long_w(6, pointers.data(), L"", table.data(), &index, state) != -1) {
    }
    ASSERT_EQ(state.optind, 3);
    hide_secret_arguments(args, state.optind);
    EXPECT_EQ(args[2], std::wstring(2, L'\0'));
    EXPECT_EQ(args[4], L"--password=file");
    char b0[] = "ksync", b1[] = "src", b2[] = "--password", b3[] = "dst";
    char* operands[] = {b0, b1, b2, b3, nullptr};
    hide_secret_arguments(4, operands, 1);
    EXPECT_STREQ(operands[3], "dst");
}

// The wide copy that the entry reads its options from loses the password once they are read; the operands stay.
TEST(CommandOptions, TheWideCopyOfThePasswordIsWipedOnceTheOptionsAreRead) {
    char a0[] = "ksync", a1[] = "--password", a2[] = "hunter2", a3[] = "--password=swordfish", a4[] = "src",
         a5[] = "dst";
    char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    const int code = run_with_wide_arguments(6, argv, [](int argc, wchar_t** wide) {
        if (std::wstring(wide[2]) != L"hunter2") return 1;  // the entry reads the value as given
        const auto table = long_option_table({}, 1000);
        GetoptState state;
        std::int32_t index = 0;
        while (getopt_long_w(argc, wide, L"", table.data(), &index, state) != -1) {
        }
        forget_secret_arguments(state.optind);
        if (std::wstring(wide[2]) != L"" || std::wstring(wide[3]) != L"--password=") return 2;
        return std::wstring(wide[4]) == L"src" && std::wstring(wide[5]) == L"dst" ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    forget_secret_arguments(1);  // after the entry there is nothing left to wipe
}

#ifdef KYV_JEMALLOC
// Every program starts with the allocator returning freed pages on a thread of its own.
TEST(CommandOptions, TheProgramsStartTurnsOnTheAllocatorsBackgroundThread) {
    char a0[] = "ksync";
    char* argv[] = {a0, nullptr};
    const int code = run_with_wide_arguments(1, argv, [](int, wchar_t**) {
        bool enabled = false;
        std::size_t size = sizeof enabled;
        if (mallctl("background_thread", &enabled, &size, nullptr, 0) != 0) return 2;
        return enabled ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: the allocator's background thread is off; 2: its setting could not be read";
}
#endif

// An exception that no step of a program caught ends it with a message and status 189, not with an abort.
TEST(CommandOptions, NoExceptionLeavesTheEntry) {
    char a0[] = "kyv";
    char* argv[] = {a0, nullptr};
    EXPECT_EXIT(
        run_with_wide_arguments(
            1, argv, [](int, wchar_t**) -> int { throw ivra::IvraIllegalStateException(L"owner", L"Not ready."); }),
        ::testing::ExitedWithCode(189), "application unexpectedly stopped: .*Not ready\\.");
}

TEST(CommandOptions, LongOptionTableEndsWithTheCommonOptions) {
    const option own[] = {{L"recursive", no_argument, nullptr, 'r'}};
    const auto table = long_option_table(own, 1000);
    ASSERT_EQ(table.size(), 2 + common_options().size());
    EXPECT_EQ(table.front().val, 'r');
    EXPECT_EQ(table[1].val, 1000);
    EXPECT_EQ(table.back().name, nullptr);
}

TEST(CommandOptions, HelpComesFromTheTable) {
    EXPECT_EQ(help_line(L"      --auto-rerun", L"rerun automatically due to network failures"),
              L"      --auto-rerun            rerun automatically due to network failures\n");
    EXPECT_EQ(
        help_line(L"  " + std::wstring(30, L'x'), L"a\nb"),
        L"  " + std::wstring(30, L'x') + L"\n" + std::wstring(30, L' ') + L"a\n" + std::wstring(30, L' ') + L"b\n");
    const std::wstring other = common_options_help(HelpSection::other);
    EXPECT_NE(other.find(L"  --kyv-out=FILE              save running results each file into FILE \n" +
                         std::wstring(30, L' ') + L"instead of .kyv.out\n"),
              std::wstring::npos);
    EXPECT_NE(other.find(L"  --password=PASSWORD         "), std::wstring::npos);
    // Other spellings of an option are listed once, under the main name.
    for (const wchar_t* alias : {L"--configtest", L"--configfile", L"--logfile", L"--log-file", L"--statlogfile"})
        EXPECT_EQ(other.find(alias), std::wstring::npos) << ivra::text::to_utf8(alias);
    EXPECT_EQ(common_options_help(HelpSection::tcp), L"  --tcp" + std::wstring(23, L' ') + L"use TCP\n");
    const std::wstring zulk = common_options_help(HelpSection::zulk);
    EXPECT_TRUE(zulk.starts_with(L"  --udp=SPEC ")) << ivra::text::to_utf8(zulk);
    EXPECT_NE(zulk.find(L"  --zulk-mss=SIZE "), std::wstring::npos);
    EXPECT_NE(common_options_help(HelpSection::websocket).find(L"  --ws-proxy=URL "), std::wstring::npos);
    // Every listed option is one that the table applies.
    std::size_t listed = 0;
    for (const auto& o : common_options()) listed += o.description != nullptr;
    std::size_t lines = 0;
    for (auto s : {HelpSection::zulk, HelpSection::websocket, HelpSection::tcp, HelpSection::other})
        for (const auto& l : split_every(common_options_help(s), L'\n')) lines += l.starts_with(L"  --");
    EXPECT_EQ(lines, listed);
}

}  // namespace
}  // namespace kyv
