#include "cli/common/command_loaders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kyv {
namespace {

using command::KyvTransferCommandProperties;

struct Configuration : KyvCLIClientConfigurationProperties {
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override {
        set_common_key(key, values);
    }
};

TEST(Loaders, ConfiguredRatesOnlyLowerTheSessionsRates) {
    Configuration config;
    config.keys.max_send_rate.assign(12'500'000'000);
    config.keys.max_receive_rate.assign(1000);
    config.keys.max_connection_send_rate.assign(~0ull);  // no limit
    config.keys.udp_transport_target_throughput.assign(100);
    KyvTransferCommandProperties p;
    p.settings.rates = {.send = -1, .recv = 8000 - 8, .conn_send = 77, .conn_recv = -1};
    p.load_rates_from_config(config);
    EXPECT_EQ(p.settings.rates.send, 100'000'000'000);
    EXPECT_EQ(p.settings.rates.recv, 7992);  // already lower
    EXPECT_EQ(p.settings.rates.conn_send, 77);
    EXPECT_EQ(p.settings.rates.conn_recv, 100'000'000'000);
    EXPECT_EQ(p.settings.zulk_target_throughput, 800u);
}

TEST(Loaders, IdentityFilesAreListedOnce) {
    Configuration config;
    const std::wstring first[] = {L"~/_kyv/id_a"};
    const std::wstring second[] = {L"~/_kyv/id_b"};
    config.keys.identity_file.add_values(first);
    config.keys.identity_file.add_values(second);
    KyvTransferCommandProperties p;
    p.settings.credentials.identity_files = {L"~/_kyv/id_a"};
    p.load_identity_files_from_cli(config);
    EXPECT_EQ(p.settings.credentials.identity_files, (std::vector<std::wstring>{L"~/_kyv/id_a", L"~/_kyv/id_b"}));
}

TEST(Loaders, UserFromTheOptionElseTheEnvironment) {
    ::setenv("USER", "", 1);
    ::setenv("LOGNAME", "logged", 1);
    KyvCLIClientCommandProperties cli;
    KyvTransferCommandProperties p;
    p.load_user_from_cli(cli);
    EXPECT_EQ(p.settings.credentials.user_name, L"logged");
    cli.user.assign(L"given");
    p.load_user_from_cli(cli);
    EXPECT_EQ(p.settings.credentials.user_name, L"given");
}

TEST(Loaders, TransportFromTheSwitchesElseKyvProto) {
    ::setenv("KYV_PROTO", "WSS", 1);
    ::setenv("KYV_WS_PROXY", "proxy:8080", 1);
    KyvCLIClientCommandProperties cli;
    KyvTransferCommandProperties p;
    p.load_transport_from_cli(cli);
    EXPECT_EQ(p.session.transport, _prop::Transport::websocket);
    EXPECT_FALSE(p.settings.websocket.plain);
    EXPECT_EQ(p.settings.websocket.proxy_text_1, L"proxy:8080");

    cli.tcp.assign(true);
    KyvTransferCommandProperties tcp;
    tcp.load_transport_from_cli(cli);
    EXPECT_EQ(tcp.session.transport, _prop::Transport::tcp);

    cli.zulk = KyvCLIZulkProperty::create();
    cli.websocket.assign(true);
    KyvTransferCommandProperties zulk;
    zulk.settings.port = 9000;
    zulk.load_transport_from_cli(cli);
    EXPECT_EQ(zulk.session.transport, _prop::Transport::zulk);  // the UDP protocol wins
    EXPECT_EQ(zulk.settings.zulk.port, 9000u);
    EXPECT_EQ(zulk.settings.zulk.mss, -1);

    cli.zulk.reset();
    cli.websocket_plain.assign(true);
    cli.wss_no_check_certificate.assign(true);
    KyvTransferCommandProperties ws;
    ws.load_transport_from_cli(cli);
    EXPECT_TRUE(ws.settings.websocket.plain);
    EXPECT_TRUE(ws.settings.websocket.ignore_unknown_ca);
}

}  // namespace
}  // namespace kyv
