#include "cli/common/command_loaders.h"

#include <algorithm>
#include <cwctype>
#include <limits>

#include "cli/common/structured_setting.h"

namespace kyv {
namespace {

constexpr std::uint64_t no_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool same_word(std::wstring_view a, std::wstring_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// A byte rate lowers a bit rate; one of 2^63 bits or more is no limit.
std::int64_t lowered(std::int64_t rate, std::uint64_t bytes_per_second) {
    const std::uint64_t bits = bytes_per_second << 3;
    if (bits >= no_limit || bytes_per_second > (no_limit >> 3)) return rate;
    const auto value = static_cast<std::int64_t>(bits);
    return rate < 0 || rate > value ? value : rate;
}

}  // namespace

}  // namespace kyv

namespace kyv::command {

void KyvCommandProperties::load_rates_from_config(const KyvCLIClientConfigurationProperties& config) {
    const auto& keys = config.keys;
    set_max_send_rate(lowered(get_max_send_rate(), keys.max_send_rate.value));
    set_max_receive_rate(lowered(get_max_receive_rate(), keys.max_receive_rate.value));
    set_max_connection_send_rate(lowered(get_max_connection_send_rate(), keys.max_connection_send_rate.value));
    set_max_connection_receive_rate(lowered(get_max_connection_receive_rate(), keys.max_connection_receive_rate.value));
    settings.zulk_target_throughput = udp_target_throughput_bits(config);
}

void KyvCommandProperties::load_identity_files_from_cli(const KyvCLIClientConfigurationProperties& config) {
    auto& files = settings.credentials.identity_files;
    for (const std::wstring& file : config.keys.identity_file.values) {
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
}

void KyvCommandProperties::load_user_from_cli(const KyvCLIClientCommandProperties& cli) {
    auto& user = settings.credentials.user_name;
    if (!cli.user.is_unset()) user = cli.user.value;
    if (!user.empty()) return;
    user = environment_value("USER");
    if (user.empty()) user = environment_value("LOGNAME");
}

void KyvCommandProperties::load_transport_from_cli(const KyvCLIClientCommandProperties& cli) {
    bool zulk = cli.zulk.has_value();
    bool wss = !zulk && cli.websocket.value && !cli.websocket_plain.value;
    bool ws = !zulk && cli.websocket.value && cli.websocket_plain.value;
    if (!zulk && !wss && !ws && !cli.tcp.value) {
        const std::wstring word = environment_value("KYV_PROTO");
        zulk = same_word(word, L"zulk");
        wss = same_word(word, L"wss");
        ws = same_word(word, L"ws");
    }
    if (zulk) {
        session.transport = _prop::Transport::zulk;
        if (cli.zulk) {
            if (!cli.zulk->cong_control.value.empty()) settings.zulk.congestion_mode = cli.zulk->cong_control.value;
        }
        settings.zulk.port = cli.zulk && cli.zulk->port ? cli.zulk->port->value : get_remote_port();
        settings.zulk.send_buffer = static_cast<std::uint64_t>(cli.zulk_sending_buffer_size());
        settings.zulk.receive_buffer = static_cast<std::uint64_t>(cli.zulk_receiving_buffer_size());
        settings.zulk.mss = cli.zulk_mss();
    } else if (wss || ws) {
        session.transport = _prop::Transport::websocket;
        auto& websocket = settings.websocket;
        websocket.plain = ws;
        if (cli.wss_no_check_certificate.value) {
            websocket.ignore_cert_cn_invalid = websocket.ignore_cert_date_invalid = websocket.ignore_unknown_ca =
                websocket.ignore_revocation = true;
        }
        websocket.proxy_direct = cli.ws_proxy_direct.value;
        if (!cli.ws_proxy.is_unset() && !cli.ws_proxy.value.empty()) websocket.proxy_text_1 = cli.ws_proxy.value;
        if (websocket.proxy_text_1.empty()) websocket.proxy_text_1 = environment_value("KYV_WS_PROXY");
    } else {
        session.transport = _prop::Transport::tcp;
    }
}

}  // namespace kyv::command

namespace kyv {

std::uint64_t udp_target_throughput_bits(const KyvCLIClientConfigurationProperties& config) {
    const std::uint64_t target = config.keys.udp_transport_target_throughput.value;
    return target > (no_limit >> 3) ? no_limit : std::min(target << 3, no_limit);
}

void load_credentials_from_cli(command::KyvTransferCommandProperties& properties,
                               const KyvCLIClientCommandProperties& cli) {
    properties.load_user_from_cli(cli);
    auto& credentials = properties.settings.credentials;
    if (cli.password.assigned) credentials.password = cli.password.value;
    if (credentials.password.empty()) credentials.password = ivra::SecretText(environment_value("KYV_PASSWORD"));
    credentials.key_agent_auth = !cli.no_agent.value;
    credentials.ident_bound_agent = cli.ident_bound_agent.value;
    credentials.ident_select = cli.ident_select.value;
}

}  // namespace kyv
