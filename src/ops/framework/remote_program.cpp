#include "ops/framework/remote_program.h"

#include <cwchar>
#include <optional>
#include <string>

#include "api/library.h"
#include "api/node_settings.h"
#include "api/properties.h"
#include "api/spi.h"
#include "base/reason.h"
#include "base/terminal_logger.h"
#include "cli/common/client_run.h"
#include "cli/common/command_loaders.h"
#include "cli/common/config_transfer.h"
#include "cli/common/getopt.h"
#include "cli/common/program.h"
#include "cli/common/reports.h"
#include "cli/common/setting.h"
#include "ops/framework/client_endpoint.h"
#include "ops/framework/remote_spi.h"
#include "ops/framework/run_record.h"
#include "platform/signals.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops {

namespace {

constexpr std::wstring_view owner = KyvCLIRemoteCommandProperties::class_name;

// The common options a remote-operation program accepts, in the order of its long-option table.
constexpr const wchar_t* common_names[] = {L"zulk",
                                           L"wss",
                                           L"user",
                                           L"password",
                                           L"no-agent",
                                           L"ident-bound-agent",
                                           L"ident-select",
                                           L"config-test",
                                           L"system-info",
                                           L"run-host-benchmark",
                                           L"run-host-benchmark-categories",
                                           L"config-file",
                                           L"config-option",
                                           L"show-config-options",
                                           L"stat-log-file",
                                           L"kyv-out",
                                           L"kyv-diag",
                                           L"investigation",
                                           L"multi-run",
                                           L"zulk-cong",
                                           L"zulk-mss",
                                           L"zulk-sndbuf",
                                           L"zulk-rcvbuf",
                                           L"udp",
                                           L"ws",
                                           L"wss-no-check-certificate",
                                           L"ws-proxy-direct",
                                           L"ws-proxy",
                                           L"tcp",
                                           L"configtest",
                                           L"configfile",
                                           L"logfile",
                                           L"statlogfile",
                                           L"include-conf-from-cwd",
                                           L"no-earlier-serv-compat",
                                           L"log-file"};
constexpr const wchar_t* own_long_names[] = {L"host", L"port", L"remotehost", L"remoteport", L"nodiskio"};

std::vector<option> long_table(const ClientOperation& operation) {
    std::vector<option> table;
    for (const OperationSwitch& s : operation.switches) {
        if (s.name == nullptr) continue;
        bool seen = false;
        for (const option& o : table) seen = seen || std::wstring_view(o.name) == s.name;
        if (!seen) table.push_back({s.name, no_argument, nullptr, s.letter});
    }
    for (const OperationValue& v : operation.values) {
        table.push_back({v.name, required_argument, nullptr, v.letter});
        if (v.alias != nullptr) table.push_back({v.alias, required_argument, nullptr, v.letter});
    }
    table.push_back({L"version", no_argument, nullptr, L'V'});
    table.push_back({L"help", no_argument, nullptr, L'h'});
    if (operation.takes_no_diskio) table.push_back({L"no-diskio", required_argument, nullptr, L'n'});
    for (const wchar_t* name : common_names) {
        if (std::wstring_view(name) == L"kyv-out" && !operation.takes_kyv_out) continue;
        const bool argument = std::wstring_view(name) == L"user" || std::wstring_view(name) == L"password" ||
                              std::wstring_view(name).starts_with(L"ident-select") ||
                              std::wstring_view(name) == L"run-host-benchmark-categories" ||
                              std::wstring_view(name).find(L"file") != std::wstring_view::npos ||
                              std::wstring_view(name) == L"config-option" || std::wstring_view(name) == L"kyv-out" ||
                              std::wstring_view(name) == L"kyv-diag" || std::wstring_view(name) == L"multi-run" ||
                              std::wstring_view(name).starts_with(L"zulk-") || std::wstring_view(name) == L"udp" ||
                              std::wstring_view(name) == L"ws-proxy";
        const bool plain_file_switch = std::wstring_view(name) == L"include-conf-from-cwd";
        table.push_back({name, argument && !plain_file_switch ? required_argument : no_argument, nullptr, 0});
    }
    for (const wchar_t* name : own_long_names) {
        if (std::wstring_view(name) == L"nodiskio" && !operation.takes_no_diskio) continue;
        if (std::wstring_view(name) != L"nodiskio" && !operation.takes_host_option) continue;
        if (std::wstring_view(name).starts_with(L"remote") && !operation.host_aliases) continue;
        table.push_back({name, required_argument, nullptr, 0});
    }
    table.push_back({});
    return table;
}

// NUM_FILES:FILE_SIZE, both decimal.
std::pair<std::uint32_t, std::uint64_t> parse_no_diskio(const wchar_t* text) {
    const std::wstring_view t(text);
    const auto colon = t.find(L':');
    const auto number = [&](std::wstring_view digits) {
        if (digits.empty() || digits.size() > 19) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
        std::uint64_t v = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9') throw ivra::IvraIllegalArgumentException(std::wstring(owner));
            v = v * 10 + static_cast<std::uint64_t>(c - L'0');
        }
        return v;
    };
    if (colon == std::wstring_view::npos) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    const std::uint64_t files = number(t.substr(0, colon));
    if (files > 0xFFFFFFFFu) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    return {static_cast<std::uint32_t>(files), number(t.substr(colon + 1))};
}

// The C library's reading of a long: leading blanks and a sign, then leading digits; no digits read as 0.
long read_long(const wchar_t* text) {
    return std::wcstol(text, nullptr, 10);
}

void read_options(const ClientOperation& operation, KyvCLIRemoteCommandProperties& cli, int argc, wchar_t** argv) {
    const auto table = long_table(operation);
    auto& state = getopt_state();
    for (;;) {
        std::int32_t index = -1;
        const std::int32_t c = getopt_long_w(argc, argv, operation.short_options, table.data(), &index, state);
        if (c == -1) return;
        if (c == 0) {
            set_long_option(table, index, state.optarg,
                            [&](const wchar_t* name, const wchar_t* value) { cli.set_option(name, value); });
            continue;
        }
        if (c == L'?' || c == L':' || c > 0x7F ||
            std::wcschr(operation.short_options, static_cast<wchar_t>(c)) == nullptr)
            program::exit_program(status::usage);
        if (operation.leading_operand &&
            operation.leading_operand->letters.find(static_cast<wchar_t>(c)) != std::wstring::npos) {
            std::wstring& text = cli.values[operation.leading_operand->name];
            text += L'-';
            text += static_cast<wchar_t>(c);
            continue;
        }
        std::wstring name;
        if (c == L'V') name = L"version";
        if (c == L'h') name = L"help";
        if (c == L'n') name = L"no-diskio";
        for (const OperationSwitch& s : operation.switches) {
            if (s.letter == c) name = s.name != nullptr ? s.name : std::wstring(L"-") + static_cast<wchar_t>(c);
        }
        for (const OperationValue& v : operation.values) {
            if (v.letter == c) name = v.name;
        }
        try {
            cli.set_option(name, state.optarg);
        } catch (const ivra::IvraException&) {
            if (c == L'n') program::error_dashes(L"invalid value of option", L"-n or --nodiskio");
            program::exit_program(status::usage);
        }
    }
}

// The last operand of an operation with a destination: one path, on the targets' server, without a user name.
void read_destination(const ClientOperation& operation, KyvCLIRemoteCommandProperties& cli, const wchar_t* text,
                      bool host_form) {
    try {
        auto destination = std::make_unique<TargetFilePath>(text, cli.default_port(), host_form, true);
        if (!destination->user.empty()) {
            throw ivra::IvraIllegalArgumentException(
                L"TargetFilePath", L"A path specified after the first one cannot include a user name.");
        }
        cli.destination = std::move(destination);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        program::fail_operand(operation.program, operation.bad_destination, text, refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        program::fail_operand(operation.program, operation.destination_failure, text, failure, status::setup);
    }
}

void read_operands(const ClientOperation& operation, KyvCLIRemoteCommandProperties& cli, int argc, wchar_t** argv,
                   int first) {
    const bool host_form = !(cli.host && !cli.host->empty());
    if (const auto& leading = operation.leading_operand;
        leading && first < argc && !cli.values.contains(leading->name)) {
        // Its value travels with a 16-bit length: a longer one is refused, never cut.
        try {
            if (ivra::text::to_utf8(argv[first]).size() > max_operand_bytes)
                throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The operand is too long.");
            if (leading->check) leading->check(argv[first]);
        } catch (const ivra::IvraIllegalArgumentException& refused) {
            // Without a message of its own, the operand is refused as its value is when the run is set up.
            if (leading->invalid.empty())
                program::fail_with(operation.program, L"setup input properties : Invalid input", refused,
                                   status::usage);
            program::fail_operand(operation.program, leading->invalid, argv[first], refused, status::usage);
        }
        cli.values[leading->name] = argv[first++];
    }
    for (int i = first; i < argc; ++i) {
        if (operation.operand_form == OperandForm::host && i > first)
            program::fail(operation.program, operation.extra_operand, status::usage);
        if (operation.destination_operand && i == argc - 1) {
            read_destination(operation, cli, argv[i], host_form);
            break;
        }
        try {
            cli.targets->add_path(argv[i], cli.default_port(), host_form);
            if (cli.targets->size() == 1 && !cli.targets->first().user.empty())
                cli.set_common_option(L"user", cli.targets->first().user.c_str());
        } catch (const ivra::IvraIllegalArgumentException& refused) {
            program::fail_operand(operation.program, operation.bad_operand, argv[i], refused, status::usage);
        } catch (const ivra::IvraException& failure) {
            program::fail_operand(operation.program, operation.operand_failure, argv[i], failure, status::setup);
        }
    }
    if (!cli.targets->has_first()) return;
    if (operation.destination_operand && !cli.destination) return;
    try {
        if (cli.targets->first().remote) {
            cli.targets->propagate_first_host();
            // The destination is on the targets' server: ":PATH", or the same host and port written out.
            if (cli.destination)
                cli.destination->set_host_and_port(cli.targets->first().host, cli.targets->first().port, true);
        }
        if (cli.host && !cli.host->empty()) {
            cli.targets->set_host_and_port(*cli.host, cli.port.value_or(cli.default_port()), false);
            if (cli.destination)
                cli.destination->set_host_and_port(*cli.host, cli.port.value_or(cli.default_port()), false);
        }
    } catch (const ivra::IvraException& failure) {
        program::fail_with(operation.program, L"application of host and port failed", failure, status::usage);
    }
}

struct Target {
    std::wstring host;
    std::uint16_t port = 0;
    std::vector<std::wstring> paths;
    std::wstring destination;
};

// One Request carries a path of at most this many bytes; a longer one would never be sent.
void refuse_too_long(const std::wstring& path, const std::wstring& message) {
    if (ivra::text::to_utf8(path).size() > max_operand_bytes) {
        program::error_quoted(message, path);
        program::exit_program(status::usage);
    }
}

Target collect_targets(const ClientOperation& operation, KyvCLIRemoteCommandProperties& cli) {
    Target target;
    const TargetFilePath& first = cli.targets->first();
    if (!first.remote) throw ivra::IvraIllegalArgumentException(std::wstring(owner), operation.operand_not_remote);
    target.host = first.host;
    target.port = first.port;
    if (operation.operand_form == OperandForm::host) return target;
    cli.targets->rewind();
    while (cli.targets->has_next()) {
        const TargetFilePath& t = cli.targets->next();
        const std::wstring path = t.path.substr(0, std::wcslen(t.path.c_str()));
        if (path.empty() && !operation.keeps_empty_operands) continue;
        refuse_too_long(path, operation.bad_operand);
        target.paths.push_back(path);
    }
    if (target.paths.empty() && !operation.operands_optional)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), operation.no_operand_found);
    if (operation.destination_operand) {
        if (!cli.destination || !cli.destination->remote)
            throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The destination path is not remote.");
        target.destination = cli.destination->path.substr(0, std::wcslen(cli.destination->path.c_str()));
        refuse_too_long(target.destination, operation.bad_destination);
        target.host = cli.destination->host;
        target.port = cli.destination->port;
    }
    return target;
}

void fill_properties(const KyvCLIRemoteCommandProperties& cli, const KyvCLIRemoteConfigurationProperties& config,
                     const Target& target, command::KyvTransferCommandProperties& properties) {
    copy_common_configuration(config, properties, owner);
    auto& node = properties.settings;
    node.dst_host = target.host;
    node.dst_port = target.port;
    properties.set_remote_host(target.host, target.port);
    node.dst_path = target.paths.empty() ? std::wstring() : target.paths.front();
    node.src_paths.clear();
    properties.load_transport_from_cli(cli);
    if (cli.no_diskio)
        properties.set_no_diskio(true, cli.no_diskio->first, static_cast<std::int64_t>(cli.no_diskio->second));
    else
        node.no_app_io = {};
    load_credentials_from_cli(properties, cli);
    if (cli.stat_log_file.assigned) properties.set_statistics_log_path(cli.stat_log_file.value);
    properties.host.set_output_file(!cli.kyv_out.value.empty(), cli.kyv_out.value);
    node.no_earlier_server_compat = cli.no_earlier_serv_compat.value;
}

// A failed connection names the host and port of the last attempt (the operands' until the first one).
void print_exit_reason(const program::ConnectionListener& connection, const Target& target, std::uint16_t reason) {
    if (reason == code(Reason::server_busy) || reason == code(Reason::connection_failed)) {
        const std::wstring host = connection.host().empty() ? target.host : connection.host();
        const std::uint16_t port = connection.host().empty() ? target.port : connection.port();
        program::error(ivra::format_printf(L"%ls%ls port %u %ls", L"connect to host ", host,
                                           static_cast<unsigned>(port), connection.ending(reason)));
        return;
    }
    const auto text = program::reason_text(reason);
    if (text.empty()) return;
    // A single operand is the one the server did not find; of several, the answer does not say which.
    if (reason == code(Reason::file_not_found) && target.paths.size() == 1)
        return program::error(std::wstring(text) + L" : '" + target.host + L":" + target.paths.front() + L"'");
    program::error(text);
}

}  // namespace

// ---- command-line properties ---------------------------------------------------------------------------------

KyvCLIRemoteCommandProperties::KyvCLIRemoteCommandProperties(const ClientOperation& operation)
    : operation_(operation), word_(operation.default_word) {
    for (const OperationSwitch& s : operation.switches)
        switches[s.name != nullptr ? std::wstring(s.name) : std::wstring(L"-") + s.letter] = false;
}

void KyvCLIRemoteCommandProperties::set_option(std::wstring_view name, const wchar_t* value) {
    if (set_common_option(name, value)) return;
    if (auto s = switches.find(name); s != switches.end()) {
        s->second = true;
        for (const OperationSwitch& o : operation_.switches) {
            if ((o.name != nullptr ? std::wstring(o.name) : std::wstring(L"-") + o.letter) != name) continue;
            word_ = (word_ & ~o.clears) | o.bit;
            given_bits_ |= o.bit | o.clears;
            for (const OperationSwitch& r : operation_.switches) {
                if ((o.clears & r.bit) != 0 && r.name != nullptr) switches[r.name] = false;
            }
            break;
        }
        return;
    }
    for (const OperationValue& v : operation_.values) {
        if (name == v.name || (v.alias != nullptr && name == v.alias)) {
            if (value == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
            // The value travels with a 16-bit length: a longer one is refused, never cut.
            if (ivra::text::to_utf8(value).size() > max_operand_bytes)
                throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The value is too long.");
            values[v.name] = value;
            return;
        }
    }
    const auto required = [&] {
        if (value == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
        return value;
    };
    if (operation_.takes_no_diskio && (name == L"no-diskio" || name == L"nodiskio")) {
        no_diskio = parse_no_diskio(required());
        return;
    }
    if (!operation_.takes_host_option)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Unknown option.");
    if (name == L"host" || name == L"remotehost") {
        host = std::wstring(required());
        return;
    }
    if (name == L"port" || name == L"remoteport") {
        const wchar_t* text = required();
        if (operation_.strict_port) {
            const std::wstring_view digits(text);
            if (digits.empty() || digits.size() > 5 || digits.find_first_not_of(L"0123456789") != digits.npos)
                throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Invalid port.");
        }
        const long v = read_long(text);
        if (v < 0 || v > 65535) throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Invalid port.");
        port = static_cast<std::uint16_t>(v);
        return;
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Unknown option.");
}

bool KyvCLIRemoteCommandProperties::flag(std::wstring_view name) const {
    const auto s = switches.find(name);
    return s != switches.end() && s->second;
}

std::uint32_t KyvCLIRemoteCommandProperties::option_word() const {
    return word_;
}

std::wstring KyvCLIRemoteCommandProperties::print_options(std::wstring_view diagnostic_log,
                                                          std::wstring_view stat_log_option) const {
    std::wstring out;
    if (operation_.operand_form == OperandForm::paths) {
        out += operation_.operand_print_title;
        targets->rewind();
        while (targets->has_next()) out += L" " + targets->next().print_text();
    }
    if (operation_.destination_operand) {
        out += operation_.destination_print_title;
        if (destination) out += L" " + destination->print_text();
    }
    out += L"-- [Command Options] -------------------------------------------------------\n";
    if (const auto& leading = operation_.leading_operand; leading && leading->print) {
        const auto found = values.find(leading->name);
        out += leading->print(found != values.end() ? &found->second : nullptr);
    }
    std::uint32_t printed = 0;
    // The switches of a deeper test level follow the host and port lines.
    const auto print_switches = [&](bool deeper) {
        for (const OperationSwitch& s : operation_.switches) {
            const std::wstring key = s.name != nullptr ? std::wstring(s.name) : std::wstring(L"-") + s.letter;
            // Letters and aliases of one switch share its bit: one line each bit.
            if (s.bit != 0 && (printed & s.bit) != 0) continue;
            if ((s.config_test_level > 1) != deeper || config_test_count < s.config_test_level) continue;
            printed |= s.bit;
            std::wstring label = s.print_label != nullptr ? std::wstring(s.print_label) : L" " + key + L" : ";
            // A switch on by default, and neither it nor a rival given, is implicit.
            const bool implicit =
                operation_.marks_implicit && (given_bits_ & s.bit) == 0 && (operation_.default_word & s.bit) != 0;
            out += label + ((word_ & s.bit) != 0 ? L"enable" : L"disable") + (implicit ? L" (implicit)" : L"") + L"\n";
        }
    };
    print_switches(false);
    for (const OperationValue& v : operation_.values) {
        const auto found = values.find(v.name);
        out += (v.print_label != nullptr ? std::wstring(v.print_label) : L" " + std::wstring(v.name) + L" : ") +
               (found != values.end() ? found->second : std::wstring(L"-")) + L"\n";
    }
    if (operation_.takes_no_diskio) {
        out += no_diskio ? ivra::format_printf(L" no-diskio      : %ls (%lu, %llu)\n", L"enable",
                                               static_cast<unsigned long>(no_diskio->first),
                                               static_cast<unsigned long long>(no_diskio->second))
                         : std::wstring(L" no-diskio      : disable\n");
    }
    if (operation_.takes_host_option) {
        out += host ? L" host           : " + *host + L"\n" : std::wstring(L" host           : -\n");
        out += port ? ivra::format_printf(L" port           : %u\n", unsigned{*port})
                    : std::wstring(L" port           : -\n");
    }
    print_switches(true);
    return out + print_common_options(diagnostic_log, stat_log_option);
}

void KyvCLIRemoteConfigurationProperties::set_key(const std::wstring& key, std::span<const std::wstring> values) {
    if (set_common_key(key, values)) return;
    if (ivra::text::iequals_ascii(key, L"Include") && values.size() == 1) return include(values);
    throw KyvCLIPropertyException(std::wstring(owner), config_error::unknown_key);
}

bool ask_on_console(const std::wstring& question) {
    ivra::console_write_prompt(question);
    const std::optional<std::wstring> answer = ivra::console_read_line();
    return answer && !answer->empty() && ((*answer)[0] == L'y' || (*answer)[0] == L'Y');
}

// ---- the entry -----------------------------------------------------------------------------------------------

int remote_main(const ClientOperation& operation, int argc, wchar_t** argv, const RemoteCommandMaker& make) {
    program::set_path(argc > 0 ? argv[0] : operation.program);
    KyvTerminalLogger::initialize();
    ivra::set_log_sink(nullptr);
    KyvLibrary::mark_loaded();
    KyvCLIUtility::init_prefix(L"");
    const ProgramIdentity identity{operation.label, operation.version};

    static KyvCLIRemoteCommandProperties cli(operation);
    read_options(operation, cli, argc, argv);
    const int first_operand = getopt_state().optind;
    forget_secret_arguments(first_operand);
    if (cli.help.value) {
        KyvCLIUtility::print(cli.help_count > 1 ? operation.usage_long : operation.usage_short);
        program::exit_program(0);
    }
    if (cli.is_version_only()) {
        KyvCLIUtility::print_version(cli, identity);
        program::exit_program(0);
    }
    if (cli.show_config_options.value > 0) {
        KyvCLIUtility::print_name_list(KyvCLIClientConfigurationProperties::list_key_names());
        program::exit_program(0);
    }

    static KyvCLIRemoteConfigurationProperties config;
    if (const std::uint8_t refused = program::load_configuration_files(config, operation.program, cli))
        program::exit_program(refused);
    if (!program::start_library({.config = &config, .cli = &cli})) program::exit_program(status::library);

    read_operands(operation, cli, argc, argv, first_operand);
    if (const std::uint8_t refused = program::answer_report_options(cli, config, identity))
        program::exit_program(refused);
    if (const auto& leading = operation.leading_operand; leading && !cli.values.contains(leading->name))
        program::fail(operation.program, leading->missing, status::usage);
    const bool host_only = operation.operands_optional && !cli.targets->has_first() && cli.host && !cli.host->empty();
    if (!cli.targets->has_first() && !host_only)
        program::fail(operation.program, operation.missing_operand, status::usage);

    Target target;
    auto properties = command::KyvTransferCommandProperties::create_inst();
    try {
        if (host_only) {
            target.host = *cli.host;
            target.port = cli.port.value_or(cli.default_port());
        } else {
            target = collect_targets(operation, cli);
        }
        fill_properties(cli, config, target, *properties);
        if (operation.check_values) operation.check_values(cli.values);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        program::fail_with(operation.program, L"setup input properties : Invalid input", refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        program::fail_with(operation.program, L"setting up input properties failed", failure,
                           operation.setup_failure_status);
    }
    install_signal_handlers();

    const KyvnRemoteEndPoint::Request run{.host = target.host,
                                          .port = target.port,
                                          .operands = target.paths,
                                          .option_word = cli.option_word(),
                                          .values = cli.values,
                                          .destination = target.destination};
    // The host and port of the last connection attempt name the server in the summary line.
    program::ConnectionListener connection(false);
    std::unique_ptr<command::KyvCommand> command;
    KyvRemoteCommandProperties generic;  // the framework's command's properties, kept as long as the command
    try {
        if (make) {
            command = make(*properties, run);
        } else {
            generic.session = std::move(properties);
            generic.operation = run;
            command = KyvRemoteOperationCommand::create(operation, generic);
        }
        command->provider().set_connection_listener(&connection);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        program::fail_with(operation.program, L"application setup failed : Invalid input", refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        program::fail_with(operation.program, L"application setup failed", failure, status::setup);
    }
    std::uint8_t status = result::failed;
    std::uint16_t reason = 0;
    try {
        command->provider().run();
        status = command->provider().get_exit_status();
        reason = command->provider().get_reason();
    } catch (const ivra::IvraException& e) {
        program::error(L"application unexpectedly stopped");
        program::log_exception(operation.program, L"application unexpectedly stopped", e);
        command->abort(0xFFFF);
        status = result::failed;
        reason = 0;
    }
    print_exit_reason(connection, target, reason);
    command.reset();
    properties.reset();
    generic.session.reset();
    program::stop_library();
    return status;
}

}  // namespace kyv::ops
