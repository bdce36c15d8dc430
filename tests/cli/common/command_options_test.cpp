#include "cli/common/command_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/text.h"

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
}

TEST(CommandOptions, LongOptionTableEndsWithTheCommonOptions) {
    const option own[] = {{L"recursive", no_argument, nullptr, 'r'}};
    const auto table = long_option_table(own, 1000);
    ASSERT_EQ(table.size(), 2 + common_options().size());
    EXPECT_EQ(table.front().val, 'r');
    EXPECT_EQ(table[1].val, 1000);
    EXPECT_EQ(table.back().name, nullptr);
}

}  // namespace
}  // namespace kyv
