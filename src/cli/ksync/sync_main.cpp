#include "cli/ksync/sync_main.h"

#include <memory>
#include <vector>

#include "api/library.h"
#include "base/reason.h"
#include "base/terminal_logger.h"
#include "cli/common/benchmark.h"
#include "cli/common/client_run.h"
#include "cli/common/program.h"
#include "cli/common/reports.h"
#include "cli/ksync/sync_configuration.h"
#include "cli/ksync/sync_options.h"
#include "cli/ksync/sync_transfer.h"
#include "platform/signals.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ksync {
namespace {

constexpr wchar_t log_owner[] = L"ksync";
const ProgramIdentity identity{L"ksync client (ksync)", L"1.5.5_28"};

program::ConnectionListener& connection_listener() {
    static program::ConnectionListener listener(true);
    return listener;
}

// A usage or configuration error of the steps after the library start: printed, logged at INFO, then the exit.
[[noreturn]] void fail(std::wstring_view text, std::uint8_t status) {
    program::error(text);
    ivra::log_info(log_owner, L"%ls: %ls", program::path(), text);
    exit_with(status);
}

[[noreturn]] void fail_with(std::wstring_view text, const ivra::IvraException& cause, std::uint8_t status) {
    program::error(text);
    program::log_exception(log_owner, text, cause);
    exit_with(status);
}

void read_options(KyvCLISynchronizeCommandProperties& cli, int argc, wchar_t** argv, int& help_letters) {
    const auto table = sync_option_table();
    auto& state = getopt_state();
    for (;;) {
        std::int32_t index = -1;
        const std::int32_t c = getopt_long_w(argc, argv, short_options, table.data(), &index, state);
        if (c == -1) return;
        const wchar_t* value = state.optarg;
        try {
            if (c == 0) {
                try {
                    cli.set_option(table[static_cast<std::size_t>(index)].name, value);
                } catch (const ivra::IvraException&) {
                    program::error_dashes(L"invalid value of option", table[static_cast<std::size_t>(index)].name);
                    exit_with(status::usage);
                }
                continue;
            }
            if (c == L'@' || c == L'T' || c == L'f') {
                try {
                    cli.set_option(long_name_of(static_cast<wchar_t>(c)), value);
                } catch (const ivra::IvraException&) {
                    program::error_dashes(L"invalid value of option", c == L'@'   ? L"-@ or --modify-window"
                                                                      : c == L'T' ? L"-T or --temp-dir"
                                                                                  : L"-f or --filter");
                    exit_with(status::usage);
                }
                continue;
            }
            if (c == L'D' || c == L'P') {
                cli.set_option(c == L'D' ? L"-D" : L"-P", value);
                continue;
            }
            if (c == L'h') ++help_letters;
            if (c == L'?' || c == L':' || c > 0x7F || std::wcschr(short_options, static_cast<wchar_t>(c)) == nullptr)
                exit_with(status::usage);
            cli.set_option(long_name_of(static_cast<wchar_t>(c)), value);
        } catch (const ivra::IvraException& refused) {
            program::log_exception(log_owner, L"", refused);
            exit_with(status::usage);
        }
    }
}

KyvCLISynchronizeConfigurationProperties& load_configuration_files(const KyvCLISynchronizeCommandProperties& cli) {
    static KyvCLISynchronizeConfigurationProperties config;
    try {
        load_configuration(config, L"ksync", cli.config_file.assigned ? &cli.config_file.value : nullptr,
                           cli.config_options, cli.include_conf_from_cwd.value);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        program::error_colon(L"loading configuration failed : Invalid input", refused.full_message());
        exit_with(status::configuration);
    } catch (const ivra::IvraException& failure) {
        program::error_colon(L"loading configuration failed", failure.full_message());
        exit_with(status::setup);
    }
    if (config.error().code > 0) {
        if (!config.error().message.empty()) ivra::console_write(ivra::ConsoleStream::err, config.error_text());
        exit_with(status::configuration);
    }
    return config;
}

void read_operands(KyvCLISynchronizeCommandProperties& cli, int argc, wchar_t** argv, int first) {
    cli.sources = KyvUnicastPathList::create();
    for (int i = first; i < argc; ++i) {
        const bool last = i == argc - 1;
        try {
            if (last)
                cli.set_destination(argv[i]);
            else
                cli.add_source(argv[i]);
        } catch (const ivra::IvraIllegalArgumentException& refused) {
            const std::wstring_view what = last ? L"invalid destination path" : L"invalid source path";
            program::error_quoted(what, argv[i]);
            program::log_exception(log_owner, what, refused);
            exit_with(status::usage);
        } catch (const ivra::IvraException& failure) {
            fail_with(last ? L"loading destination path failed" : L"loading source path failed", failure,
                      status::setup);
        }
    }
}

}  // namespace

int exit_code_of(std::uint8_t result, std::uint16_t reason, std::wstring_view host, std::uint16_t port) {
    // A file left out because of --max-size or --min-size was the user's wish, not a failure.
    if (result == 0 || result == result::omitted) return 0;
    if (reason == code(Reason::server_busy))
        program::transfer_error(program::connection_failure_text(host, port, L": Server busy"));
    else if (const auto text = program::reason_text(reason); !text.empty())
        program::transfer_error(std::wstring(text));
    if (result == status::usage || result == status::configuration) return 1;
    if (reason == code(Reason::incompatible_protocol_version)) return 2;
    if (result == result::negotiation) return 4;
    if (result == result::connection || result == result::unavailable) return 10;
    if (result == result::failed) return 23;
    return 255;
}

std::wstring summary_line(int code) {
    switch (code) {
        case 0:
            return {};
        case 1:
            return L"ksync error: syntax or usage error (code 1) [protocol=2.3.1]";
        case 2:
            return L"ksync error: incompatible protocol version error (code 2) [protocol=2.3.1]";
        case 4:
            return L"ksync error: client-server negotiation error (code 4) [protocol=2.3.1]";
        case 10:
            return L"ksync error: error in socket IO (code 10) [protocol=2.3.1]";
        case 23:
            return L"ksync error: some files/attrs were not transfered (see previous errors) (code 23) "
                   L"[protocol=2.3.1]";
        default:
            return ivra::format_printf(L"ksync error: unexplained error (code %d) [client=1.5.5, protocol=2.3.1]",
                                       code);
    }
}

int report_exit(std::uint8_t result, std::uint16_t reason) {
    const int code = exit_code_of(result, reason, connection_listener().host(), connection_listener().port());
    if (code > 0) program::plain_error(summary_line(code));
    return code;
}

void exit_with(std::uint8_t status) {
    program::exit_program(report_exit(status, 0));
}

int sync_main(int argc, wchar_t** argv) {
    program::set_path(argc > 0 ? argv[0] : L"ksync");
    KyvTerminalLogger::initialize();
    ivra::set_log_sink(nullptr);  // no application log until the library sets it up
    KyvLibrary::mark_loaded();
    KyvCLIUtility::init_prefix(L"");

    static KyvCLISynchronizeCommandProperties cli;
    int help_letters = 0;
    read_options(cli, argc, argv, help_letters);
    const int first_operand = getopt_state().optind;

    if (cli.help.value) {
        KyvCLIUtility::print(usage_text(cli.help_count > 1));
        program::exit_program(0);
    }
    if (cli.is_version_only()) {
        KyvCLIUtility::print_version(cli, identity);
        program::exit_program(0);
    }
    if (cli.show_config_options.value > 0) {
        KyvCLIUtility::print_name_list(KyvCLISynchronizeConfigurationProperties::list_key_names());
        program::exit_program(0);
    }
    KyvTerminalLogger::set_quiet(cli.flag(L"quiet"));

    auto& config = load_configuration_files(cli);
    if (!program::start_library({.config = &config, .cli = &cli})) exit_with(status::library);

    read_operands(cli, argc, argv, first_operand);
    if (cli.config_test.value) {
        const auto& log = config.keys.application_log;
        KyvCLIUtility::print_config_test(cli, config, identity, log.path.value);
        program::exit_program(0);
    }
    if (cli.system_info.value > 0 || cli.run_host_benchmark.value > 0) {
        KyvCLIUtility::run_host_benchmark(cli, config, identity);
        program::exit_program(0);
    }
    const int operands = argc - first_operand;
    if (operands == 0) {
        if (help_letters > 0) {
            KyvCLIUtility::print(usage_text(help_letters > 1));
            program::exit_program(0);
        }
        fail(L"missing operands of sources and destination", status::usage);
    }
    if (operands == 1) fail(L"missing source operand", status::usage);
    if (cli.flag(L"checksum") && (config.accepts_digest_method(L"MM32") || config.accepts_digest_method(L"MM128")))
        fail(
            L"MM32 or MM128 digest algorithms are found with --checksum option. Please remove them that are "
            L"deprecated. You can use XXH3 instead for fast digest algorithms",
            status::configuration);
    const bool auto_rerun = cli.flag(L"auto-rerun");
    if (auto_rerun) {
        if (cli.flag(L"ignore-times") && config.auto_rerun_trials.value < 0)
            fail(L"you cannot use --auto-rerun with --ignore-times and unlimited trials set on AutoRerunTrials",
                 status::usage);
        const bool resumable = cli.flag(L"inplace") || (cli.flag(L"partial") && !cli.text(L"partial-dir").empty()) ||
                               cli.flag(L"delay-updates") || config.auto_rerun_trials.value >= 0;
        if (cli.flag(L"whole-file") || !resumable) {
            program::notice(
                L"You might encounter cyclic re-running on huge files since resuming partial files is "
                L"disabled.");
            program::notice(
                L"Please use --inplace or --partial with --partial-dir or set AutoRerunTrials to avoid it.");
        }
    }

    auto properties = command::KyvTransferCommandProperties::create_inst();
    try {
        properties->settings.rates.send = -1;
        properties->settings.rates.recv = -1;
        load_transfer_configuration(config, *properties);
        load_transfer_properties(cli, *properties);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        properties.reset();
        fail_with(L"setup input properties : Invalid input", refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        properties.reset();
        fail_with(L"setting up input properties failed", failure, status::setup);
    }
    install_signal_handlers();

    program::CredentialKeeper credentials(properties.get(), auto_rerun, L"auto-rerun");
    const program::RetryPolicy policy{.enabled = auto_rerun,
                                      .trials = config.auto_rerun_trials.value,
                                      .interval = config.auto_rerun_trial_interval.value,
                                      .option = L"--auto-rerun"};
    const auto outcome = program::run_with_retries(
        policy, [&] { return program::run_attempt(*properties, connection_listener(), credentials); },
        [&] {
            const std::wstring record = program::record_file_in_use(cli);
            program::stop_library();
            if (program::set_aside_record(record, {}).empty()) return false;
            return program::start_library({.config = &config, .cli = &cli});
        });
    properties.reset();
    program::stop_library();
    return report_exit(outcome.result, outcome.reason);
}

}  // namespace kyv::ksync
