#include "cli/common/command_options.h"

#include <cstring>

#include "base/number_in_bytes_or_bits.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using P = KyvCLIClientCommandProperties;

constexpr wchar_t owner[] = KYV_PROP_OWNER(L"KyvCLIClientCommandProperties");

const wchar_t* required(const wchar_t* value) {
    if (value == nullptr) throw ivra::IvraNullPointerException(owner);
    return value;
}

void count_switch(Setting<bool>& s, std::int32_t& count) {
    s.assign(true);
    ++count;
}

void raise_level(Setting<std::int32_t>& s) {
    s.assign(s.value < 2 ? s.value + 1 : 2);
}

std::int32_t at_least_minus_one(const wchar_t* value) {
    const std::int32_t v = decimal_int32(required(value));
    if (v < -1) throw ivra::IvraIllegalArgumentException(owner);
    return v;
}

std::uint64_t byte_quantity(const wchar_t* value, std::uint64_t max) {
    const std::uint64_t v = KyvuNumberInBytesOrBits::parse_bytes(required(value));
    if (v == 0 || v > max) throw KyvCLIPropertyException(owner, config_error::bad_value);
    return v;
}

KyvCLIZulkProperty& tunable_zulk(P& p) {
    if (p.zulk && p.zulk->port)
        throw ivra::IvraIllegalArgumentException(owner, L"Zulk transport options already specified by --udp.");
    if (!p.zulk) p.zulk = KyvCLIZulkProperty::create();
    return *p.zulk;
}

void refuse_second_zulk(const P& p) {
    if (p.zulk)
        throw ivra::IvraIllegalArgumentException(owner,
                                                 L"Zulk transport options already specified by --udp or --zulk.");
}

#define SWITCH(member) [](P& p, const wchar_t*) { p.member.assign(true); }
#define TEXT(member) [](P& p, const wchar_t* v) { p.member.assign(required(v)); }

// clang-format off
const CommonOption options_table[] = {
    {L"configtest", no_argument, [](P& p, const wchar_t*) { count_switch(p.config_test, p.config_test_count); }},
    {L"config-test", no_argument, [](P& p, const wchar_t*) { count_switch(p.config_test, p.config_test_count); }},
    {L"help", no_argument, [](P& p, const wchar_t*) { count_switch(p.help, p.help_count); }},
    {L"version", no_argument, [](P& p, const wchar_t*) { count_switch(p.version, p.version_count); }},
    {L"kyv-out", required_argument, TEXT(kyv_out)},
    {L"investigation", no_argument, SWITCH(investigation)},
    {L"show-config-options", no_argument, [](P& p, const wchar_t*) { raise_level(p.show_config_options); }},
    {L"system-info", no_argument, [](P& p, const wchar_t*) { raise_level(p.system_info); }},
    {L"run-host-benchmark", no_argument, [](P& p, const wchar_t*) { raise_level(p.run_host_benchmark); }},
    {L"run-host-benchmark-categories", required_argument, TEXT(run_host_benchmark_categories)},
    {L"user", required_argument, TEXT(user)},
    {L"password", required_argument, [](P& p, const wchar_t* v) { p.password.assign(ivra::SecretText(required(v))); }},
    {L"run-lock", no_argument, SWITCH(run_lock)},
    {L"run-lock-file", required_argument, TEXT(run_lock_file)},
    {L"no-agent", no_argument, SWITCH(no_agent)},
    {L"ident-bound-agent", no_argument, SWITCH(ident_bound_agent)},
    {L"ident-select", required_argument, TEXT(ident_select)},
    {L"configfile", required_argument, TEXT(config_file)},
    {L"config-file", required_argument, TEXT(config_file)},
    {L"logfile", required_argument, TEXT(diagnostic_log_file)},
    {L"log-file", required_argument, TEXT(diagnostic_log_file)},
    {L"kyv-diag", required_argument, TEXT(diagnostic_log_file)},
    {L"statlogfile", required_argument, TEXT(stat_log_file)},
    {L"stat-log-file", required_argument, TEXT(stat_log_file)},
    {L"run-time-limit", required_argument, [](P& p, const wchar_t* v) { p.run_time_limit.assign(at_least_minus_one(v)); }},
    {L"udp", required_argument, [](P& p, const wchar_t* v) {
         refuse_second_zulk(p);
         p.zulk = KyvCLIZulkProperty::create_from_text(required(v));
     }},
    {L"multi-run", required_argument, [](P& p, const wchar_t* v) {
         if (p.multi_run) p.multi_run->parse(required(v));
         else p.multi_run = KyvCLIMultiRunProperty::create(required(v));
     }},
    {L"roc", required_argument, [](P& p, const wchar_t* v) {
         if (p.roc) p.roc->parse(required(v));
         else p.roc = KyvCLIRemoteOperationCallProperty::create(required(v));
     }},
    {L"wss", no_argument, [](P& p, const wchar_t*) { p.websocket.assign(true); p.websocket_plain.assign(false); }},
    {L"ws", no_argument, [](P& p, const wchar_t*) { p.websocket.assign(true); p.websocket_plain.assign(true); }},
    {L"wss-no-check-certificate", no_argument, SWITCH(wss_no_check_certificate)},
    {L"ws-proxy-direct", no_argument, SWITCH(ws_proxy_direct)},
    {L"ws-proxy", required_argument, TEXT(ws_proxy)},
    {L"zulk", no_argument, [](P& p, const wchar_t* v) {
         if (v != nullptr && *v != L'\0') throw ivra::IvraIllegalArgumentException(owner);
         refuse_second_zulk(p);
         p.zulk = KyvCLIZulkProperty::create();
     }},
    {L"zulk-cong", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_cong_control(required(v)); }},
    {L"zulk-mss", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_mss(required(v)); }},
    {L"zulk-sndbuf", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_sending_buffer_size(required(v)); }},
    {L"zulk-rcvbuf", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_receiving_buffer_size(required(v)); }},
    {L"tcp", no_argument, SWITCH(tcp)},
    {L"mcd", required_argument, [](P& p, const wchar_t* v) {
         const std::int32_t n = decimal_int32(required(v));
         if (n < 1 || n > 65535) throw ivra::IvraIllegalArgumentException(owner);
         p.mcd.assign(n);
     }},
    {L"fio-extension", no_argument, SWITCH(fio_extension)},
    {L"fio-direct", no_argument, SWITCH(fio_direct)},
    {L"fio-async-linux", no_argument, SWITCH(fio_async_linux)},
    {L"fio-direct-align", required_argument, [](P& p, const wchar_t* v) {
         const auto n = static_cast<std::uint32_t>(byte_quantity(v, 4294967295u));
         p.fio_direct_align_local.assign(n);
         p.fio_direct_align_remote.assign(n);
     }},
    {L"fio-direct-align-local", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_align_local.assign(static_cast<std::uint32_t>(byte_quantity(v, 4294967295u)));
     }},
    {L"fio-direct-align-remote", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_align_remote.assign(static_cast<std::uint32_t>(byte_quantity(v, 4294967295u)));
     }},
    {L"fio-direct-threshold", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_threshold.assign(static_cast<std::int64_t>(byte_quantity(v, INT64_MAX)));
     }},
    {L"fio-async-max-events", required_argument, [](P& p, const wchar_t* v) { p.fio_async_max_events.assign(at_least_minus_one(v)); }},
    {L"fio-fallocate", required_argument, [](P& p, const wchar_t* v) {
         const std::wstring_view word = required(v);
         for (const wchar_t* allowed : {L"native", L"standard", L"none"})
             if (ivra::text::iequals_ascii(word, allowed)) return p.fio_fallocate.assign(std::wstring(word));
         throw ivra::IvraIllegalArgumentException(owner);
     }},
    {L"fio-fallocate-unit", required_argument, [](P& p, const wchar_t* v) {
         p.fio_fallocate_unit.assign(static_cast<std::int64_t>(byte_quantity(v, INT64_MAX)));
     }},
    {L"fio-no-extension-local", no_argument, SWITCH(fio_no_extension_local)},
    {L"fio-no-extension-remote", no_argument, SWITCH(fio_no_extension_remote)},
    {L"fio-extension-always", no_argument, SWITCH(fio_extension_always)},
    {L"config-option", required_argument, [](P& p, const wchar_t* v) { p.config_options.emplace_back(required(v)); }},
    {L"include-conf-from-cwd", no_argument, SWITCH(include_conf_from_cwd)},
    {L"no-earlier-serv-compat", no_argument, SWITCH(no_earlier_serv_compat)},
};
// clang-format on

#undef SWITCH
#undef TEXT

std::wstring enable(bool on) {
    return on ? L"enable" : L"disable";
}

// The value of a switch: given, or "- [" default "]".
std::wstring switch_value(const Setting<bool>& s) {
    return s.assigned ? enable(s.value) : L"- [" + enable(s.value) + L"]";
}

// A text created on first use: given, or "-".
std::wstring text_value(const Setting<std::wstring>& s) {
    return s.assigned ? s.value : L"-";
}

// A text created with a default: given, or "- [" default "]".
std::wstring text_or_default(const Setting<std::wstring>& s) {
    return s.assigned ? s.value : L"- [" + s.value + L"]";
}

template <class T>
std::wstring number_value(const Setting<T>& s, bool created_at_start) {
    const std::wstring n = std::to_wstring(s.value);
    if (s.assigned) return n;
    return created_at_start ? L"- [" + n + L"]" : L"-";
}

std::wstring count_value(const Setting<std::int32_t>& s) {
    return s.value > 0 ? std::to_wstring(s.value) : L"- [0]";
}

}  // namespace

std::span<const CommonOption> common_options() {
    return options_table;
}

bool P::set_common_option(std::wstring_view name, const wchar_t* value) {
    for (const auto& o : options_table) {
        if (name != o.name) continue;
        o.apply(*this, value);
        return true;
    }
    return false;
}

std::uint16_t P::default_port() const {
    const char* variable = "KYV_TCP_PORT";
    std::uint16_t port = 874;
    if (zulk) {
        if (zulk->port) return 884;
        variable = "KYV_ZULK_PORT";
        port = 65520;
    } else if (websocket.value) {
        variable = websocket_plain.value ? "KYV_WS_PORT" : "KYV_WSS_PORT";
        port = websocket_plain.value ? 80 : 443;
    } else if (!tcp.value) {
        const std::wstring proto = environment_value("KYV_PROTO");
        if (ivra::text::iequals_ascii(proto, L"zulk")) {
            variable = "KYV_ZULK_PORT";
            port = 65520;
        } else if (ivra::text::iequals_ascii(proto, L"wss")) {
            variable = "KYV_WSS_PORT";
            port = 443;
        } else if (ivra::text::iequals_ascii(proto, L"ws")) {
            variable = "KYV_WS_PORT";
            port = 80;
        }
    }
    port_from_environment(variable, port);
    return port;
}

bool P::is_version_only() const noexcept {
    return version.value && !config_test.value && system_info.value <= 0 && run_host_benchmark.value <= 0;
}

std::uint16_t P::zulk_port() const {
    if (!zulk) throw ivra::IvraIllegalStateException(owner);
    if (!zulk->port) throw ivra::IvraIllegalStateException(KYV_PROP_OWNER(L"KyvCLIZulkProperty"));
    return zulk->port->value;
}

const std::wstring& P::multi_run_record_path() const {
    if (!multi_run) throw ivra::IvraIllegalStateException(owner);
    return multi_run->record_path.value;
}

const std::wstring& P::multi_run_output_switch() const {
    if (!multi_run) throw ivra::IvraIllegalStateException(owner);
    return multi_run->output_switch.value;
}

std::wstring P::print_common_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const {
    const int level = config_test_count;
    std::wstring out;
    if (level < 1) return out;
    const auto add = [&out](std::wstring_view format, const auto&... args) {
        out += ivra::format_printf(format, args...);
    };
    add(L" user           : %ls\n", text_value(user));
    if (password.assigned)
        add(L" password       : %ls\n", L"********");
    else
        add(L" password       : -\n");
    add(L" version        : %ls\n", switch_value(version));
    add(L" help           : %ls\n", switch_value(help));
    if ((features & feature_mcd) != 0) add(L" mcd            : %ls\n", number_value(mcd, false));
    if (level < 2) return out;

    if (zulk) {
        const std::string cong =
            zulk->cong_control.value.empty() ? "default" : ivra::text::to_utf8(zulk->cong_control.value);
        if (zulk->port)
            add(L" udp           : enable (zulk[port=%u, cong_mode=%s, mss=%ld, sndbuf=%lld, rcvbuf=%lld])\n",
                static_cast<unsigned>(zulk->port->value), cong, static_cast<long>(zulk->mss.value),
                static_cast<long long>(zulk->sending_buffer_size.value),
                static_cast<long long>(zulk->receiving_buffer_size.value));
        else
            add(L" zulk           : enable (cong_mode=%s, mss=%ld, sndbuf=%lld, rcvbuf=%lld)\n", cong,
                static_cast<long>(zulk->mss.value), static_cast<long long>(zulk->sending_buffer_size.value),
                static_cast<long long>(zulk->receiving_buffer_size.value));
    } else {
        add(L" zulk           : %ls\n", L"disable");
    }
    if (websocket.value)
        add(L" ws             : enable (secure=%ls)\n", websocket_plain.value ? L"no" : L"yes");
    else
        add(L" ws             : %ls\n", L"disable");
    add(L" ws-proxy-direct: %ls\n", switch_value(ws_proxy_direct));
    add(L" ws-proxy       : %ls\n", mask_proxy_credentials(text_value(ws_proxy)));
    add(L" wss-no-check-certificate : %ls\n", switch_value(wss_no_check_certificate));
    add(L" tcp            : %ls\n", switch_value(tcp));
    if ((features & feature_file_io) != 0) {
        add(L" fio-extension  : %ls\n", switch_value(fio_extension));
        add(L" fio-direct     : %ls\n", switch_value(fio_direct));
        add(L" fio-direct-align-local  : %ls\n", number_value(fio_direct_align_local, false));
        add(L" fio-direct-align-remote : %ls\n", number_value(fio_direct_align_remote, false));
        add(L" fio-direct-threshold   : %ls\n", number_value(fio_direct_threshold, false));
        add(L" fio-async-linux: %ls\n", switch_value(fio_async_linux));
        add(L" fio-async-max-events : %ls\n", number_value(fio_async_max_events, true));
        add(L" fio-fallocate  : %ls\n", text_or_default(fio_fallocate));
        add(L" fio-fallocate-unit : %ls\n", number_value(fio_fallocate_unit, true));
        add(L" fio-no-extension-local : %ls\n", switch_value(fio_no_extension_local));
        add(L" fio-no-extension-remote : %ls\n", switch_value(fio_no_extension_remote));
        add(L" fio-extension-always : %ls\n", switch_value(fio_extension_always));
    }
    add(L" no-agent       : %ls\n", switch_value(no_agent));
    add(L" ident-bound-agent : %ls\n", switch_value(ident_bound_agent));
    add(L" ident-select   : %ls\n", text_value(ident_select));
    add(L" config-test    : %ls\n", switch_value(config_test));
    add(L" system-info    : %ls\n", count_value(system_info));
    add(L" run-host-benchmark : %ls\n", count_value(run_host_benchmark));
    add(L" run-host-benchmark-categories : %ls\n", text_or_default(run_host_benchmark_categories));
    add(L" config-file    : %ls\n", text_value(config_file));
    if (diagnostic_log.empty() && !diagnostic_log_file.assigned)
        add(L" kyv-diag       : - [_kyv.diag]\n");
    else if (diagnostic_log_file.assigned)
        add(L" kyv-diag       : %ls\n", diagnostic_log_file.value);
    else
        add(L" kyv-diag       : - [%ls]\n", diagnostic_log);
    if (stat_log_file.assigned)
        add(L" %ls  : %ls%ls\n", stat_log_option, stat_log_file.value,
            stat_log_file.value.empty() ? L"  [.kyv.statistics]" : L"");
    else
        add(L" %ls  : %ls\n", stat_log_option, L"- [.kyv.statistics]");
    if (!kyv_out.value.empty())
        add(L" kyv-out        : %ls\n", kyv_out.value);
    else
        add(L" kyv-out        : - [_kyv.out]\n");
    add(L" multi-run      : %ls", enable(multi_run.has_value()));
    if (multi_run) {
        const auto shown = [](const Setting<std::wstring>& s) {
            return s.value.empty() ? std::wstring(L"default") : s.value;
        };
        add(L" [%ls, %ls]\n", shown(multi_run->record_path), shown(multi_run->output_switch));
    } else {
        out += L"\n";
    }
    if (level < 3) return out;
    add(L" include-conf-from-cwd : %ls\n", switch_value(include_conf_from_cwd));
    add(L" no-earlier-serv-compat : %ls\n", switch_value(no_earlier_serv_compat));
    return out;
}

std::vector<option> long_option_table(std::span<const option> program_options, std::int32_t common_val) {
    std::vector<option> table(program_options.begin(), program_options.end());
    for (const auto& o : options_table) table.push_back({o.name, o.has_arg, nullptr, common_val});
    table.push_back({});
    return table;
}

void hide_secret_arguments(std::vector<std::wstring>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::wstring& arg = arguments[i];
        if (arg == L"--") return;
        std::wstring* secret = nullptr;
        std::size_t from = 0;
        if (arg == L"--password" && i + 1 < arguments.size())
            secret = &arguments[++i];
        else if (arg.starts_with(L"--password="))
            secret = &arg, from = 11;
        if (secret != nullptr) ivra::wipe(secret->data() + from, (secret->size() - from) * sizeof(wchar_t));
    }
}

void hide_secret_arguments(int argc, char** argv) {
    constexpr std::string_view flag = "--password";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        char* secret = nullptr;
        if (arg == flag && i + 1 < argc)
            secret = argv[++i];
        else if (arg.starts_with("--password="))
            secret = argv[i] + flag.size() + 1;
        if (secret != nullptr) std::memset(secret, 'x', std::strlen(secret));
    }
}

}  // namespace kyv
