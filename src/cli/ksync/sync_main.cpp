#include "cli/ksync/sync_main.h"

#include <vector>

#include "base/reason.h"
#include "cli/common/transfer_program.h"
#include "cli/ksync/sync_configuration.h"
#include "cli/ksync/sync_options.h"
#include "cli/ksync/sync_transfer.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ksync {
namespace {

const ProgramIdentity identity{L"ksync client (ksync)", L"1.5.5_28"};

program::ConnectionListener& connection_listener() {
    static program::ConnectionListener listener(true);
    return listener;
}

// ksync: every exit before the run says its exit code and summary line; an automatic rerun sets the record file
// aside afresh each time.
class SyncProgram final : public program::TransferProgram {
  public:
    SyncProgram() : TransferProgram(L"ksync", identity) {}

  private:
    static KyvCLISynchronizeCommandProperties& options() {
        static KyvCLISynchronizeCommandProperties cli;
        return cli;
    }
    static KyvCLISynchronizeConfigurationProperties& configuration() {
        static KyvCLISynchronizeConfigurationProperties config;
        return config;
    }

    [[noreturn]] void exit_before_run(std::uint8_t status) override { exit_with(status); }
    KyvCLIClientCommandProperties& cli() override { return options(); }
    KyvCLIClientConfigurationProperties& config() override { return configuration(); }

    void read_options(int argc, wchar_t** argv) override {
        auto& cli = options();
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
                if (c == L'h') ++help_letters_;
                if (c == L'?' || c == L':' || c > 0x7F ||
                    std::wcschr(short_options, static_cast<wchar_t>(c)) == nullptr)
                    exit_with(status::usage);
                cli.set_option(long_name_of(static_cast<wchar_t>(c)), value);
            } catch (const ivra::IvraException& refused) {
                program::log_exception(name(), L"", refused);
                exit_with(status::usage);
            }
        }
    }

    std::wstring usage_text() override { return ksync::usage_text(options().help_count > 1); }
    std::vector<std::wstring> key_names() override {
        return KyvCLISynchronizeConfigurationProperties::list_key_names();
    }
    bool quiet() override { return options().quiet.value; }
    program::LibraryStart library_start() override { return {.config = &configuration(), .cli = &options()}; }

    void read_operands(int argc, wchar_t** argv, int first) override {
        auto& cli = options();
        cli.sources = KyvUnicastPathList::create();
        read_paths(
            argc, argv, first, [&](const wchar_t* path) { cli.add_source(path); },
            [&](const wchar_t* path) { cli.set_destination(path); });
    }

    void check(int operands) override {
        const auto& cli = options();
        const auto& config = configuration();
        if (operands == 0) {
            if (help_letters_ > 0) {
                KyvCLIUtility::print(ksync::usage_text(help_letters_ > 1));
                program::exit_program(0);
            }
            fail(L"missing operands of sources and destination", status::usage);
        }
        if (operands == 1) fail(L"missing source operand", status::usage);
        if (cli.checksum.value && (config.accepts_digest_method(L"MM32") || config.accepts_digest_method(L"MM128")))
            fail(
                L"MM32 or MM128 digest algorithms are found with --checksum option. Please remove them that are "
                L"deprecated. You can use XXH3 instead for fast digest algorithms",
                status::configuration);
        if (cli.auto_rerun.value) {
            if (cli.ignore_times.value && config.auto_rerun_trials.value < 0)
                fail(L"you cannot use --auto-rerun with --ignore-times and unlimited trials set on AutoRerunTrials",
                     status::usage);
            const bool resumable = cli.inplace.value || (cli.partial.value && !cli.partial_dir.value.empty()) ||
                                   config.auto_rerun_trials.value >= 0;
            if (cli.whole_file.value || !resumable) {
                program::notice(
                    L"You might encounter cyclic re-running on huge files since resuming partial files is "
                    L"disabled.");
                program::notice(
                    L"Please use --inplace or --partial with --partial-dir or set AutoRerunTrials to avoid it.");
            }
        }
    }

    void fill_properties(command::KyvTransferCommandProperties& properties) override {
        properties.set_max_send_rate(-1);
        properties.set_max_receive_rate(-1);
        load_transfer_configuration(configuration(), properties);
        load_transfer_properties(options(), properties);
    }

    program::RetryPolicy retry_policy() override {
        return {.enabled = options().auto_rerun.value,
                .trials = configuration().auto_rerun_trials.value,
                .interval = configuration().auto_rerun_trial_interval.value,
                .option = L"--auto-rerun"};
    }
    program::ConnectionListener& connection() override { return connection_listener(); }

    bool restart(const std::wstring& record, command::KyvTransferCommandProperties&) override {
        if (program::set_aside_record(record, {}).empty()) return false;
        return program::start_library({.config = &configuration(), .cli = &options()});
    }

    int exit_code(const program::Outcome& outcome) override {
        return report_exit(outcome.result, outcome.reason, outcome.missing);
    }

    int help_letters_ = 0;  // -h seen among the options
};

}  // namespace

int exit_code_of(std::uint8_t result, std::uint16_t reason, std::wstring_view host, std::uint16_t port,
                 std::wstring_view missing) {
    // A file left out because of --max-size or --min-size was the user's wish, not a failure.
    if (result == 0 || result == result::omitted) return 0;
    if (reason == code(Reason::server_busy))
        program::transfer_error(program::connection_failure_text(host, port, L": Server busy"));
    else if (const auto text = program::reason_text(reason); !text.empty())
        program::transfer_error(missing.empty() ? std::wstring(text)
                                                : std::wstring(text) + L" : " + std::wstring(missing));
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

int report_exit(std::uint8_t result, std::uint16_t reason, std::wstring_view missing) {
    const int code = exit_code_of(result, reason, connection_listener().host(), connection_listener().port(), missing);
    if (code > 0) program::plain_error(summary_line(code));
    return code;
}

void exit_with(std::uint8_t status) {
    program::exit_program(report_exit(status, 0));
}

int sync_main(int argc, wchar_t** argv) {
    static SyncProgram program;
    return program.run(argc, argv);
}

}  // namespace kyv::ksync
