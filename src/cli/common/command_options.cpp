#include "cli/common/command_options.h"

#include <algorithm>
#include <cstring>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/program.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

#ifdef KYV_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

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
    std::wstring n = std::to_wstring(s.value);
    if (s.assigned) return n;
    return created_at_start ? L"- [" + n + L"]" : L"-";
}

std::wstring count_value(const Setting<std::int32_t>& s) {
    return s.value > 0 ? std::to_wstring(s.value) : L"- [0]";
}

const auto fmt = [](std::wstring_view format, const auto&... args) { return ivra::format_printf(format, args...); };

std::wstring zulk_line(const P& p) {
    if (!p.zulk) return fmt(L" zulk           : %ls\n", L"disable");
    const auto& z = *p.zulk;
    const std::string cong = z.cong_control.value.empty() ? "default" : ivra::text::to_utf8(z.cong_control.value);
    if (z.port)
        return fmt(L" udp           : enable (zulk[port=%u, cong_mode=%s, mss=%ld, sndbuf=%lld, rcvbuf=%lld])\n",
                   static_cast<unsigned>(z.port->value), cong, static_cast<long>(z.mss.value),
                   static_cast<long long>(z.sending_buffer_size.value),
                   static_cast<long long>(z.receiving_buffer_size.value));
    return fmt(L" zulk           : enable (cong_mode=%s, mss=%ld, sndbuf=%lld, rcvbuf=%lld)\n", cong,
               static_cast<long>(z.mss.value), static_cast<long long>(z.sending_buffer_size.value),
               static_cast<long long>(z.receiving_buffer_size.value));
}

std::wstring diagnostic_log_line(const P& p, std::wstring_view diagnostic_log) {
    if (p.diagnostic_log_file.assigned) return fmt(L" kyv-diag       : %ls\n", p.diagnostic_log_file.value);
    if (diagnostic_log.empty()) return L" kyv-diag       : - [_kyv.diag]\n";
    return fmt(L" kyv-diag       : - [%ls]\n", diagnostic_log);
}

std::wstring stat_log_line(const P& p, std::wstring_view option) {
    if (!p.stat_log_file.assigned) return fmt(L" %ls  : %ls\n", option, L"- [.kyv.statistics]");
    return fmt(L" %ls  : %ls%ls\n", option, p.stat_log_file.value,
               p.stat_log_file.value.empty() ? L"  [.kyv.statistics]" : L"");
}

std::wstring multi_run_line(const P& p) {
    if (!p.multi_run) return fmt(L" multi-run      : %ls\n", L"disable");
    const auto shown = [](const Setting<std::wstring>& s) {
        return s.value.empty() ? std::wstring(L"default") : s.value;
    };
    return fmt(L" multi-run      : %ls [%ls, %ls]\n", L"enable", shown(p.multi_run->record_path),
               shown(p.multi_run->output_switch));
}

#define SWITCH(member) [](P& p, const wchar_t*) { p.member.assign(true); }
#define TEXT(member) [](P& p, const wchar_t* v) { p.member.assign(required(v)); }

// clang-format off
const CommonOption options_table[] = {
    {L"user", required_argument, TEXT(user), HelpSection::other, L"USER", L"log in as USER", 1, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" user           : %ls\n", text_value(p.user)); }},
    {L"password", required_argument, [](P& p, const wchar_t* v) { p.password.assign(ivra::SecretText(required(v))); }, HelpSection::other, L"PASSWORD", L"log in with PASSWORD", 1, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return p.password.assigned ? L" password       : ********\n" : L" password       : -\n"; }},
    {L"version", no_argument, [](P& p, const wchar_t*) { count_switch(p.version, p.version_count); }, HelpSection::other, nullptr, L"print the version, then exit; twice with the\nlinked libraries", 1, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" version        : %ls\n", switch_value(p.version)); }},
    {L"help", no_argument, [](P& p, const wchar_t*) { count_switch(p.help, p.help_count); }, HelpSection::other, nullptr, L"print this help, then exit", 1, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" help           : %ls\n", switch_value(p.help)); }},
    {L"mcd", required_argument, [](P& p, const wchar_t* v) {
         const std::int32_t n = decimal_int32(required(v));
         if (n < 1 || n > 65535) throw ivra::IvraIllegalArgumentException(owner);
         p.mcd.assign(n);
     }, HelpSection::other, L"NUM", L"the mcd number, from 1 to 65535", 1, P::feature_mcd,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" mcd            : %ls\n", number_value(p.mcd, false)); }},
    {L"udp", required_argument, [](P& p, const wchar_t* v) {
         refuse_second_zulk(p);
         p.zulk = KyvCLIZulkProperty::create_from_text(required(v));
     }, HelpSection::zulk, L"SPEC", L"use Zulk with PORT:CONG:SNDBUF:RCVBUF:MSS"},
    {L"zulk", no_argument, [](P& p, const wchar_t* v) {
         if (v != nullptr && *v != L'\0') throw ivra::IvraIllegalArgumentException(owner);
         refuse_second_zulk(p);
         p.zulk = KyvCLIZulkProperty::create();
     }, HelpSection::zulk, nullptr, L"use Zulk, the reliable UDP transport", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return zulk_line(p); }},
    {L"zulk-cong", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_cong_control(required(v)); }, HelpSection::zulk, L"MODE", L"congestion control: MODEST, FAIR, FAIR_FAST_START\nor AGGRESSIVE (M, F, S, A; D for the default)"},
    {L"zulk-mss", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_mss(required(v)); }, HelpSection::zulk, L"SIZE", L"maximum segment size (NONE for none)"},
    {L"zulk-sndbuf", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_sending_buffer_size(required(v)); }, HelpSection::zulk, L"SIZE", L"sending buffer size"},
    {L"zulk-rcvbuf", required_argument, [](P& p, const wchar_t* v) { tunable_zulk(p).set_receiving_buffer_size(required(v)); }, HelpSection::zulk, L"SIZE", L"receiving buffer size"},
    {L"wss", no_argument, [](P& p, const wchar_t*) { p.websocket.assign(true); p.websocket_plain.assign(false); }, HelpSection::websocket, nullptr, L"use WebSocket over TLS"},
    {L"ws", no_argument, [](P& p, const wchar_t*) { p.websocket.assign(true); p.websocket_plain.assign(true); }, HelpSection::websocket, nullptr, L"use WebSocket without TLS", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return p.websocket.value ? fmt(L" ws             : enable (secure=%ls)\n", p.websocket_plain.value ? L"no" : L"yes")
                                       : fmt(L" ws             : %ls\n", L"disable"); }},
    {L"ws-proxy-direct", no_argument, SWITCH(ws_proxy_direct), HelpSection::websocket, nullptr, L"connect without a proxy", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" ws-proxy-direct: %ls\n", switch_value(p.ws_proxy_direct)); }},
    {L"ws-proxy", required_argument, TEXT(ws_proxy), HelpSection::websocket, L"URL", L"connect through the proxy at URL", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" ws-proxy       : %ls\n", mask_proxy_credentials(text_value(p.ws_proxy))); }},
    {L"wss-no-check-certificate", no_argument, SWITCH(wss_no_check_certificate), HelpSection::websocket, nullptr, L"do not check the WebSocket server's certificate", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" wss-no-check-certificate : %ls\n", switch_value(p.wss_no_check_certificate)); }},
    {L"tcp", no_argument, SWITCH(tcp), HelpSection::tcp, nullptr, L"use TCP", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" tcp            : %ls\n", switch_value(p.tcp)); }},
    {L"fio-extension", no_argument, SWITCH(fio_extension), HelpSection::other, nullptr, L"use the file I/O extension", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-extension  : %ls\n", switch_value(p.fio_extension)); }},
    {L"fio-direct", no_argument, SWITCH(fio_direct), HelpSection::other, nullptr, L"read and write files with direct I/O", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-direct     : %ls\n", switch_value(p.fio_direct)); }},
    {L"fio-direct-align", required_argument, [](P& p, const wchar_t* v) {
         const auto n = static_cast<std::uint32_t>(byte_quantity(v, 4294967295u));
         p.fio_direct_align_local.assign(n);
         p.fio_direct_align_remote.assign(n);
     }, HelpSection::other, L"SIZE", L"direct I/O alignment, local and remote"},
    {L"fio-direct-align-local", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_align_local.assign(static_cast<std::uint32_t>(byte_quantity(v, 4294967295u)));
     }, HelpSection::other, L"SIZE", L"direct I/O alignment of local files", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-direct-align-local  : %ls\n", number_value(p.fio_direct_align_local, false)); }},
    {L"fio-direct-align-remote", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_align_remote.assign(static_cast<std::uint32_t>(byte_quantity(v, 4294967295u)));
     }, HelpSection::other, L"SIZE", L"direct I/O alignment of remote files", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-direct-align-remote : %ls\n", number_value(p.fio_direct_align_remote, false)); }},
    {L"fio-direct-threshold", required_argument, [](P& p, const wchar_t* v) {
         p.fio_direct_threshold.assign(static_cast<std::int64_t>(byte_quantity(v, INT64_MAX)));
     }, HelpSection::other, L"SIZE", L"use direct I/O for files of at least SIZE", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-direct-threshold   : %ls\n", number_value(p.fio_direct_threshold, false)); }},
    {L"fio-async-linux", no_argument, SWITCH(fio_async_linux), HelpSection::other, nullptr, L"read and write files asynchronously", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-async-linux: %ls\n", switch_value(p.fio_async_linux)); }},
    {L"fio-async-max-events", required_argument, [](P& p, const wchar_t* v) { p.fio_async_max_events.assign(at_least_minus_one(v)); }, HelpSection::other, L"NUM", L"at most NUM asynchronous requests at once", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-async-max-events : %ls\n", number_value(p.fio_async_max_events, true)); }},
    {L"fio-fallocate", required_argument, [](P& p, const wchar_t* v) {
         const std::wstring_view word = required(v);
         for (const wchar_t* allowed : {L"native", L"standard", L"none"})
             if (ivra::text::iequals_ascii(word, allowed)) return p.fio_fallocate.assign(std::wstring(word));
         throw ivra::IvraIllegalArgumentException(owner);
     }, HelpSection::other, L"MODE", L"space reservation: native, standard or none", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-fallocate  : %ls\n", text_or_default(p.fio_fallocate)); }},
    {L"fio-fallocate-unit", required_argument, [](P& p, const wchar_t* v) {
         p.fio_fallocate_unit.assign(static_cast<std::int64_t>(byte_quantity(v, INT64_MAX)));
     }, HelpSection::other, L"SIZE", L"reserve space in steps of SIZE", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-fallocate-unit : %ls\n", number_value(p.fio_fallocate_unit, true)); }},
    {L"fio-no-extension-local", no_argument, SWITCH(fio_no_extension_local), HelpSection::other, nullptr, L"no file I/O extension for local files", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-no-extension-local : %ls\n", switch_value(p.fio_no_extension_local)); }},
    {L"fio-no-extension-remote", no_argument, SWITCH(fio_no_extension_remote), HelpSection::other, nullptr, L"no file I/O extension for remote files", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-no-extension-remote : %ls\n", switch_value(p.fio_no_extension_remote)); }},
    {L"fio-extension-always", no_argument, SWITCH(fio_extension_always), HelpSection::other, nullptr, L"use the file I/O extension for every file", 2, P::feature_file_io,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" fio-extension-always : %ls\n", switch_value(p.fio_extension_always)); }},
    {L"no-agent", no_argument, SWITCH(no_agent), HelpSection::other, nullptr, L"do not use the SSH agent", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" no-agent       : %ls\n", switch_value(p.no_agent)); }},
    {L"ident-bound-agent", no_argument, SWITCH(ident_bound_agent), HelpSection::other, nullptr, L"use the agent only with the selected identity", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" ident-bound-agent : %ls\n", switch_value(p.ident_bound_agent)); }},
    {L"ident-select", required_argument, TEXT(ident_select), HelpSection::other, L"NAME", L"select the identity NAME", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" ident-select   : %ls\n", text_value(p.ident_select)); }},
    {L"configtest", no_argument, [](P& p, const wchar_t*) { count_switch(p.config_test, p.config_test_count); }},
    {L"config-test", no_argument, [](P& p, const wchar_t*) { count_switch(p.config_test, p.config_test_count); }, HelpSection::other, nullptr, L"print the options, the configuration and the\nenvironment, then exit; twice for more details", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" config-test    : %ls\n", switch_value(p.config_test)); }},
    {L"system-info", no_argument, [](P& p, const wchar_t*) { raise_level(p.system_info); }, HelpSection::other, nullptr, L"print the processor, memory and system of this\nhost, then exit", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" system-info    : %ls\n", count_value(p.system_info)); }},
    {L"run-host-benchmark", no_argument, [](P& p, const wchar_t*) { raise_level(p.run_host_benchmark); }, HelpSection::other, nullptr, L"measure the throughput of this host, then exit;\ntwice for the extended set", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" run-host-benchmark : %ls\n", count_value(p.run_host_benchmark)); }},
    {L"run-host-benchmark-categories", required_argument, TEXT(run_host_benchmark_categories), HelpSection::other, L"LIST", L"measure only LIST, of all, secure, integrity,\ndisk and memory, separated by commas", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" run-host-benchmark-categories : %ls\n", text_or_default(p.run_host_benchmark_categories)); }},
    {L"show-config-options", no_argument, [](P& p, const wchar_t*) { raise_level(p.show_config_options); }, HelpSection::other, nullptr, L"list the names of the configuration keys"},
    {L"configfile", required_argument, TEXT(config_file)},
    {L"config-file", required_argument, TEXT(config_file), HelpSection::other, L"FILE", L"read the configuration FILE as well", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" config-file    : %ls\n", text_value(p.config_file)); }},
    {L"logfile", required_argument, TEXT(diagnostic_log_file)},
    {L"log-file", required_argument, TEXT(diagnostic_log_file)},
    {L"kyv-diag", required_argument, TEXT(diagnostic_log_file), HelpSection::other, L"FILE", L"write the diagnostic log into FILE", 2, 0,
     [](const P& p, const DumpContext& c) -> std::wstring { return diagnostic_log_line(p, c.diagnostic_log); }},
    {L"statlogfile", required_argument, TEXT(stat_log_file)},
    {L"stat-log-file", required_argument, TEXT(stat_log_file), HelpSection::other, L"FILE", L"write the statistics log into FILE", 2, 0,
     [](const P& p, const DumpContext& c) -> std::wstring { return stat_log_line(p, c.stat_log_option); }},
    {L"kyv-out", required_argument, TEXT(kyv_out), HelpSection::other, L"FILE", L"save running results each file into FILE \ninstead of .kyv.out", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return p.kyv_out.value.empty() ? std::wstring(L" kyv-out        : - [_kyv.out]\n")
                                       : fmt(L" kyv-out        : %ls\n", p.kyv_out.value); }},
    {L"multi-run", required_argument, [](P& p, const wchar_t* v) {
         if (p.multi_run) p.multi_run->parse(required(v));
         else p.multi_run = KyvCLIMultiRunProperty::create(required(v));
     }, HelpSection::other, L"PATH", L"record a multi-client run below PATH, with an\noptional output switch PATH:SWITCH", 2, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return multi_run_line(p); }},
    {L"investigation", no_argument, SWITCH(investigation), HelpSection::other, nullptr, L"write the protocol trace to the diagnostic log"},
    {L"run-lock", no_argument, SWITCH(run_lock)},
    {L"run-lock-file", required_argument, TEXT(run_lock_file)},
    {L"run-time-limit", required_argument, [](P& p, const wchar_t* v) { p.run_time_limit.assign(at_least_minus_one(v)); }, HelpSection::other, L"SECONDS", L"stop after SECONDS (-1: no limit)"},
    {L"roc", required_argument, [](P& p, const wchar_t* v) {
         if (p.roc) p.roc->parse(required(v));
         else p.roc = KyvCLIRemoteOperationCallProperty::create(required(v));
     }, HelpSection::other, L"HOST", L"call remote operations on HOST[:PORT]"},
    {L"config-option", required_argument, [](P& p, const wchar_t* v) { p.config_options.emplace_back(required(v)); }, HelpSection::other, L"LINE", L"apply the configuration LINE (KEY VALUE...)"},
    {L"include-conf-from-cwd", no_argument, SWITCH(include_conf_from_cwd), HelpSection::other, nullptr, L"read relative Include files from the current\nfolder", 3, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" include-conf-from-cwd : %ls\n", switch_value(p.include_conf_from_cwd)); }},
    {L"no-earlier-serv-compat", no_argument, SWITCH(no_earlier_serv_compat), HelpSection::other, nullptr, L"do not fall back to earlier servers", 3, 0,
     [](const P& p, const DumpContext&) -> std::wstring { return fmt(L" no-earlier-serv-compat : %ls\n", switch_value(p.no_earlier_serv_compat)); }},
};
// clang-format on

#undef SWITCH
#undef TEXT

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
    std::wstring out;
    if (config_test_count < 1) return out;
    const DumpContext context{diagnostic_log, stat_log_option};
    for (const auto& o : options_table)
        if (o.dump != nullptr && o.dump_level <= config_test_count && (o.dump_feature & ~features) == 0)
            out += o.dump(*this, context);
    return out;
}

std::wstring dump_label(std::wstring_view name) {
    std::wstring out = L" " + std::wstring(name);
    if (name.size() < 15)
        out.append(15 - name.size(), L' ');
    else if (name.size() > 15)
        out += L' ';
    return out + L": ";
}

std::wstring enable_word(bool on) {
    return enable(on);
}

std::wstring help_line(std::wstring_view head, std::wstring_view description) {
    constexpr std::size_t column = 30;  // the description starts in column 31
    std::wstring out(head);
    if (out.size() < column)
        out.append(column - out.size(), L' ');
    else
        out += L"\n" + std::wstring(column, L' ');
    for (std::size_t pos = 0;;) {
        const std::size_t end = description.find(L'\n', pos);
        out += description.substr(pos, end == std::wstring_view::npos ? std::wstring_view::npos : end - pos);
        out += L"\n";
        if (end == std::wstring_view::npos) return out;
        out.append(column, L' ');
        pos = end + 1;
    }
}

std::wstring common_options_help(HelpSection section) {
    std::wstring out;
    for (const auto& o : options_table) {
        if (o.section != section || section == HelpSection::none || o.description == nullptr) continue;
        std::wstring head = L"  --" + std::wstring(o.name);
        if (o.value_word != nullptr) head += L"=" + std::wstring(o.value_word);
        out += help_line(head, o.description);
    }
    return out;
}

std::vector<option> long_option_table(std::span<const option> program_options, std::int32_t common_val) {
    std::vector<option> table(program_options.begin(), program_options.end());
    for (const auto& o : options_table) table.push_back({o.name, o.has_arg, nullptr, common_val});
    table.push_back({});
    return table;
}

void set_long_option(std::span<const option> table, std::int32_t index, const wchar_t* value,
                     const std::function<void(const wchar_t* name, const wchar_t* value)>& set) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size() ||
        table[static_cast<std::size_t>(index)].name == nullptr) {
        program::error_dashes(L"Unknown option", L"");
        program::exit_program(status::usage);
    }
    const wchar_t* name = table[static_cast<std::size_t>(index)].name;
    try {
        set(name, value);
    } catch (const ivra::IvraException&) {
        program::error_dashes(L"invalid value of option", name);
        program::exit_program(status::usage);
    }
}

void hide_secret_arguments(std::vector<std::wstring>& arguments, int first_operand) {
    const std::size_t end =
        first_operand < 0 ? arguments.size() : std::min(arguments.size(), static_cast<std::size_t>(first_operand));
    for (std::size_t i = 1; i < end; ++i) {
        std::wstring& arg = arguments[i];
        if (arg == L"--") return;
        std::wstring* secret = nullptr;
        std::size_t from = 0;
        if (arg == L"--password" && i + 1 < end)
            secret = &arguments[++i];
        else if (arg.starts_with(L"--password="))
            secret = &arg, from = 11;
        if (secret != nullptr) ivra::wipe(secret->data() + from, (secret->size() - from) * sizeof(wchar_t));
    }
}

void hide_secret_arguments(int argc, char** argv, int first_operand) {
    constexpr std::string_view flag = "--password";
    const int end = first_operand < 0 ? argc : std::min(argc, first_operand);
    for (int i = 1; i < end; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        char* secret = nullptr;
        if (arg == flag && i + 1 < end)
            secret = argv[++i];
        else if (arg.starts_with("--password="))
            secret = argv[i] + flag.size() + 1;
        if (secret != nullptr) std::memset(secret, 'x', std::strlen(secret));
    }
}

namespace {
// The wide copy of the arguments that run_with_wide_arguments hands to its entry.
std::vector<std::wstring>* wide_arguments = nullptr;

// The allocator gives freed pages back to the system on a thread of its own: otherwise the session thread that
// ends a copy of many small files spends about 10 ms returning its pages before it can be joined. Where it cannot
// start that thread the allocator keeps its default, which costs only that time.
void return_freed_pages_in_background() noexcept {
#ifdef KYV_JEMALLOC
    bool enable = true;
    (void)mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable);
#endif
}
}  // namespace

void forget_secret_arguments(int first_operand) {
    if (wide_arguments != nullptr) hide_secret_arguments(*wide_arguments, first_operand);
}

int run_with_wide_arguments(int argc, char** argv, WideEntry entry) {
    return_freed_pages_in_background();
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(ivra::text::from_system(argv[i]));
    hide_secret_arguments(argc, argv);
    std::vector<wchar_t*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (auto& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Every step reports its own failures; whatever escapes them still ends the program with a message and a
    // status of its own, never through the run-time library's abort.
    wide_arguments = &arguments;
    struct Forget {
        ~Forget() { wide_arguments = nullptr; }
    } forget;
    try {
        return entry(argc, pointers.data());
    } catch (const ivra::IvraException& failure) {
        program::error_colon(L"application unexpectedly stopped", failure.full_message());
    } catch (const std::exception& failure) {
        program::error_colon(L"application unexpectedly stopped", ivra::text::from_utf8(failure.what()));
    }
    program::exit_program(status::setup);
}

}  // namespace kyv
