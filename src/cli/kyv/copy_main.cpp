// The entry of kyv: the command line, the reports, the configuration, the library, the operands and source list,
// the transfer properties, and the run with automatic resumption; the exit code is the run's status byte.
#include "cli/kyv/copy_main.h"

#include <memory>

#include "api/library.h"
#include "base/reason.h"
#include "base/terminal_logger.h"
#include "cli/common/benchmark.h"
#include "cli/common/client_run.h"
#include "cli/common/program.h"
#include "cli/common/reports.h"
#include "cli/kyv/copy_configuration.h"
#include "cli/kyv/copy_options.h"
#include "cli/kyv/copy_transfer.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::kyvcopy {
namespace {

constexpr wchar_t log_owner[] = L"kyv";
const ProgramIdentity identity{L"kyv client (kyv)", L"1.5.5_28"};

[[noreturn]] void fail(std::wstring_view text, std::uint8_t status) {
    program::error(text);
    ivra::log_info(log_owner, L"%ls: %ls", program::path(), text);
    program::exit_program(status);
}

[[noreturn]] void fail_with(std::wstring_view text, const ivra::IvraException& cause, std::uint8_t status) {
    program::error(text);
    program::log_exception(log_owner, text, cause);
    program::exit_program(status);
}

void read_options(KyvCLITransferCommandProperties& cli, int argc, wchar_t** argv) {
    const auto table = copy_option_table();
    auto& state = getopt_state();
    for (;;) {
        std::int32_t index = -1;
        const std::int32_t c = getopt_long_w(argc, argv, short_options, table.data(), &index, state);
        if (c == -1) return;
        if (c == 0) {
            if (index < 0 || table[static_cast<std::size_t>(index)].name == nullptr) {
                program::error_dashes(L"Unknown option", L"");
                program::exit_program(status::usage);
            }
            const wchar_t* name = table[static_cast<std::size_t>(index)].name;
            try {
                cli.set_option(name, state.optarg);
            } catch (const ivra::IvraException&) {
                program::error_dashes(L"invalid value of option", name);
                program::exit_program(status::usage);
            }
            continue;
        }
        if (c == L'?' || c == L':' || c > 0x7F || std::wcschr(short_options, static_cast<wchar_t>(c)) == nullptr)
            program::exit_program(status::usage);
        try {
            cli.set_option(short_option_to_long(static_cast<wchar_t>(c)), state.optarg);
        } catch (const ivra::IvraException&) {
            const wchar_t* shown = c == L'a'   ? L"-a or --failaction"
                                   : c == L'm' ? L"-m or --copymode"
                                   : c == L'n' ? L"-n or --nodiskio"
                                   : c == L'o' ? L"-o or --overwrite"
                                               : nullptr;
            if (shown != nullptr) program::error_dashes(L"invalid value of option", shown);
            program::exit_program(status::usage);
        }
    }
}

KyvCLITransferConfigurationProperties& load_configuration_files(const KyvCLITransferCommandProperties& cli) {
    static KyvCLITransferConfigurationProperties config;
    try {
        load_configuration(config, L"kyv", cli.config_file.assigned ? &cli.config_file.value : nullptr,
                           cli.config_options, cli.include_conf_from_cwd.value);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        program::error_colon(L"loading configuration failed : Invalid input", refused.full_message());
        program::exit_program(status::configuration);
    } catch (const ivra::IvraException& failure) {
        program::error_colon(L"loading configuration failed", failure.full_message());
        program::exit_program(status::setup);
    }
    if (config.error().code > 0) {
        if (!config.error().message.empty()) ivra::console_write(ivra::ConsoleStream::err, config.error_text());
        program::exit_program(status::configuration);
    }
    return config;
}

void read_sources(KyvCLITransferCommandProperties& cli, int argc, wchar_t** argv, int first) {
    if (cli.source_file) {
        try {
            cli.sources = create_from_file(cli.source_file->value, cli.default_port());
        } catch (const ivra::IvraFileNotFoundException& missing) {
            fail_with(L"load sources from file : No such file or directory", missing, status::usage);
        } catch (const ivra::IvraException& failure) {
            fail_with(L"loading sources from file failed", failure, status::usage);
        }
        // The user named by the first line counts, however many lines follow.
        if (cli.sources->has_first() && cli.sources->first().remote && !cli.sources->first().user.empty())
            cli.set_common_option(L"user", cli.sources->first().user.c_str());
    } else {
        cli.sources = KyvUnicastPathList::create();
    }
    for (int i = first; i < argc; ++i) {
        const bool last = i == argc - 1;
        try {
            if (last)
                cli.set_destination_operand(argv[i]);
            else
                cli.add_source_operand(argv[i]);
        } catch (const ivra::IvraIllegalArgumentException& refused) {
            const std::wstring_view what = last ? L"invalid destination path" : L"invalid source path";
            program::error_quoted(what, argv[i]);
            program::log_exception(log_owner, what, refused);
            program::exit_program(status::usage);
        } catch (const ivra::IvraException& failure) {
            fail_with(last ? L"loading destination path failed" : L"loading source path failed", failure,
                      status::setup);
        }
    }
}

void apply_host_and_port(KyvCLITransferCommandProperties& cli) {
    const bool host_given = cli.remote_host.has_value();
    if (host_given && !cli.source_file) {
        program::error_dashes(L"a host name for the --sourcefile (or -f) option is specified, but it is not specified",
                              L"--sourcefile-host or --remotehost");
        program::exit_program(status::usage);
    }
    try {
        if (host_given) {
            const std::uint16_t port = cli.remote_port ? cli.remote_port->value : cli.default_port();
            cli.sources->set_host_and_port(cli.remote_host->value, port, false);
        } else if (cli.remote_port) {
            if (cli.destination && (cli.destination->remote || cli.destination->colon_specified)) {
                if (cli.destination->host.empty()) {
                    program::error(L"The path is not remote or dose not include a host name.");
                    program::exit_program(status::usage);
                }
                cli.destination->port = cli.remote_port->value;
            }
            if (cli.sources->has_first() && cli.sources->first().remote) cli.sources->set_port(cli.remote_port->value);
        }
    } catch (const ivra::IvraException& failure) {
        fail_with(L"application of host and port to source path list failed", failure, status::setup);
    }
}

void print_exit_reason(const program::ConnectionListener& connection, std::uint16_t reason) {
    if (reason == code(Reason::server_busy) || reason == code(Reason::connection_failed)) {
        program::error(ivra::format_printf(
            L"%ls%ls port %u %ls", L"connect to host ", connection.host(), static_cast<unsigned>(connection.port()),
            reason == code(Reason::server_busy) ? L": Server busy" : L": Connection refused"));
        return;
    }
    if (const auto text = program::reason_text(reason); !text.empty()) program::error(text);
}

}  // namespace

int copy_main(int argc, wchar_t** argv) {
    program::set_path(argc > 0 ? argv[0] : L"kyv");
    KyvTerminalLogger::initialize();
    ivra::set_log_sink(nullptr);  // no application log until the library sets it up
    KyvLibrary::mark_loaded();
    KyvCLIUtility::init_prefix(L"");

    static KyvCLITransferCommandProperties cli;
    read_options(cli, argc, argv);
    const int first_operand = getopt_state().optind;
    if (cli.help.value) {
        KyvCLIUtility::print(usage_text(cli.help_count));
        program::exit_program(0);
    }
    if (cli.is_version_only()) {
        KyvCLIUtility::print_version(cli, identity);
        program::exit_program(0);
    }
    if (cli.show_config_options.value > 0) {
        KyvCLIUtility::print_name_list(KyvCLITransferConfigurationProperties::list_key_names());
        program::exit_program(0);
    }
    KyvTerminalLogger::set_quiet(cli.flag(L"quiet"));

    auto& config = load_configuration_files(cli);
    const std::wstring resume = cli.resume ? cli.resume->value : std::wstring();
    if (!program::start_library({.config = &config, .cli = &cli, .resume_file = resume, .bonding_capacity = true}))
        program::exit_program(status::library);

    read_sources(cli, argc, argv, first_operand);
    apply_host_and_port(cli);
    if (cli.config_test.value) {
        KyvCLIUtility::print_config_test(cli, config, identity, config.keys.application_log.path.value);
        program::exit_program(0);
    }
    if (cli.system_info.value > 0 || cli.run_host_benchmark.value > 0) {
        KyvCLIUtility::run_host_benchmark(cli, config, identity);
        program::exit_program(0);
    }
    const int operands = argc - first_operand;
    if (operands == 0) fail(L"missing operands of sources and destination", status::usage);
    if (operands == 1 && !cli.source_file) fail(L"missing operands of sources or source file (-f)", status::usage);
    if ((cli.flag(L"verify") || cli.copy_mode.value == copy_mode_diff_strict) &&
        (config.accepts_digest_method(L"MM32") || config.accepts_digest_method(L"MM128")))
        fail(
            L"MM32 or MM128 digest algorithms are found with --verify or --copy-mode=DIFF_STRICT option.Please "
            L"remove them that are deprecated. You can use XXH3 instead for fast digest algorithms",
            status::configuration);

    auto properties = command::KyvTransferCommandProperties::create_inst();
    try {
        config.copy_to_command_properties(*properties);
        copy_to_command_properties(cli, *properties);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        properties.reset();
        fail_with(L"setup input properties : Invalid input", refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        properties.reset();
        fail_with(L"setting up input properties failed", failure, status::setup);
    }
    install_signal_handlers();

    const bool auto_resume = cli.flag(L"auto-resume");
    program::ConnectionListener connection(false);
    program::CredentialKeeper credentials(properties.get(), auto_resume, L"auto-resume");
    const program::RetryPolicy policy{.enabled = auto_resume,
                                      .trials = config.auto_resume_trials.value,
                                      .interval = config.auto_resume_trial_interval.value,
                                      .option = L"--auto-resume"};
    std::wstring resume_input = resume;
    const auto outcome = program::run_with_retries(
        policy, [&] { return program::run_attempt(*properties, connection, credentials); },
        [&] {
            const std::wstring record = program::record_file_in_use(cli);
            program::stop_library();
            const std::wstring aside = program::set_aside_record(record, resume_input);
            if (aside.empty()) return false;
            resume_input = aside;
            set_resume_file(cli, *properties, aside);
            return program::start_library(
                {.config = &config, .cli = &cli, .resume_file = aside, .bonding_capacity = true});
        });
    print_exit_reason(connection, outcome.reason);
    properties.reset();
    program::stop_library();
    return outcome.result;
}

}  // namespace kyv::kyvcopy
