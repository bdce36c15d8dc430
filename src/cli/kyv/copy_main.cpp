// The entry of kyv: the command line, the reports, the configuration, the library, the operands and source list,
// the transfer properties, and the run with automatic resumption; the exit code is the run's status byte.
#include "cli/kyv/copy_main.h"

#include <algorithm>
#include <string_view>

#include "base/reason.h"
#include "cli/common/transfer_program.h"
#include "cli/kyv/copy_configuration.h"
#include "cli/kyv/copy_options.h"
#include "cli/kyv/copy_transfer.h"
#include "driver/transfer/common/output_record.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::kyvcopy {
namespace {

const ProgramIdentity identity{L"kyv client (kyv)", L"1.5.5_28"};

// kyv: its exit code is the run's status byte; the sources may come from a file, and an automatic resumption
// goes on from the record file set aside by the attempt before.
class CopyProgram final : public program::TransferProgram {
  public:
    CopyProgram() : TransferProgram(L"kyv", identity) {}

  private:
    static KyvCLITransferCommandProperties& options() {
        static KyvCLITransferCommandProperties cli;
        return cli;
    }
    static KyvCLITransferConfigurationProperties& configuration() {
        static KyvCLITransferConfigurationProperties config;
        return config;
    }

    KyvCLIClientCommandProperties& cli() override { return options(); }
    KyvCLIClientConfigurationProperties& config() override { return configuration(); }

    void read_options(int argc, wchar_t** argv) override {
        auto& cli = options();
        const auto table = copy_option_table();
        auto& state = getopt_state();
        for (;;) {
            std::int32_t index = -1;
            const std::int32_t c = getopt_long_w(argc, argv, short_options, table.data(), &index, state);
            if (c == -1) return;
            if (c == 0) {
                set_long_option(table, index, state.optarg,
                                [&](const wchar_t* name, const wchar_t* value) { cli.set_option(name, value); });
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

    std::wstring usage_text() override { return kyvcopy::usage_text(options().help_count); }
    std::vector<std::wstring> key_names() override { return KyvCLITransferConfigurationProperties::list_key_names(); }
    bool quiet() override { return options().quiet.value; }

    program::LibraryStart library_start() override {
        resume_input_ = options().resume ? options().resume->value : std::wstring();
        return {.config = &configuration(), .cli = &options(), .resume_file = resume_input_, .bonding_capacity = true};
    }

    void read_operands(int argc, wchar_t** argv, int first) override {
        auto& cli = options();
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
        read_paths(
            argc, argv, first, [&](const wchar_t* path) { cli.add_source_operand(path); },
            [&](const wchar_t* path) { cli.set_destination_operand(path); });
        apply_host_and_port();
    }

    void apply_host_and_port() {
        auto& cli = options();
        const bool host_given = cli.remote_host.has_value();
        if (host_given && !cli.source_file) {
            program::error_dashes(
                L"a host name for the --sourcefile (or -f) option is specified, but it is not specified",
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
                if (cli.sources->has_first() && cli.sources->first().remote)
                    cli.sources->set_port(cli.remote_port->value);
            }
        } catch (const ivra::IvraException& failure) {
            fail_with(L"application of host and port to source path list failed", failure, status::setup);
        }
    }

    void check(int operands) override {
        const auto& cli = options();
        const auto& config = configuration();
        if (operands == 0) fail(L"missing operands of sources and destination", status::usage);
        if (operands == 1 && !cli.source_file) fail(L"missing operands of sources or source file (-f)", status::usage);
        if ((cli.verify.value || cli.copy_mode.value == copy_mode_diff_strict) &&
            (config.accepts_digest_method(L"MM32") || config.accepts_digest_method(L"MM128")))
            fail(
                L"MM32 or MM128 digest algorithms are found with --verify or --copy-mode=DIFF_STRICT option.Please "
                L"remove them that are deprecated. You can use XXH3 instead for fast digest algorithms",
                status::configuration);
    }

    void fill_properties(command::KyvTransferCommandProperties& properties) override {
        configuration().copy_to_command_properties(properties);
        copy_to_command_properties(options(), properties);
        operand_host_ = properties.settings.host;
        operand_port_ = properties.settings.port;
        receives_ = !properties.settings.src_host.empty();
    }

    program::RetryPolicy retry_policy() override {
        return {.enabled = options().auto_resume.value,
                .trials = configuration().auto_resume_trials.value,
                .interval = configuration().auto_resume_trial_interval.value,
                .option = L"--auto-resume"};
    }
    program::ConnectionListener& connection() override { return connection_; }

    bool restart(const std::wstring& record, command::KyvTransferCommandProperties& properties) override {
        const std::wstring aside = program::set_aside_record(record, resume_input_);
        if (aside.empty()) return false;
        resume_input_ = aside;
        set_resume_file(options(), properties, aside);
        return program::start_library(
            {.config = &configuration(), .cli = &options(), .resume_file = aside, .bonding_capacity = true});
    }

    void report(const program::Outcome& outcome) override {
        const std::uint16_t reason = outcome.reason;
        if (reason == code(Reason::server_busy) || reason == code(Reason::connection_failed)) {
            // The last connection attempt names the server; before the first one (a host name that does not
            // resolve), the remote operand does.
            const bool attempted = !connection_.host().empty();
            program::error(ivra::format_printf(
                L"%ls%ls port %u %ls", L"connect to host ", attempted ? connection_.host() : operand_host_,
                static_cast<unsigned>(attempted ? connection_.port() : operand_port_), connection_.ending(reason)));
            return;
        }
        if (reason == code(Reason::temp_file_conflict)) return explain_temporary_files();
        const auto text = program::reason_text(reason);
        if (text.empty()) return;
        program::error(outcome.missing.empty() ? std::wstring(text) : std::wstring(text) + L" : " + outcome.missing);
    }

    // A temporary file of atomic-like saving, left by a receiver that was killed, stops the file it belongs to:
    // name each such file of the record, with the temporary name when it is a fixed one, and the option that lets
    // the run replace it. The receiving side keeps the temporary file beside the destination file, or in the
    // temporary directory (an absolute one, or one relative to the destination file's folder). A pull's record
    // holds the destination file itself, so its temporary file is named by its whole path; the records of a push
    // and of a local copy hold the source, and the name is told as lying beside the destination.
    void explain_temporary_files() {
        const auto& als = configuration().atomic_like_saving;
        const auto fixed = [](const std::wstring& part) { return !ivra::text::iequals_ascii(part, L"RAND"); };
        const auto temporary_file = [&](const std::wstring& path) -> std::wstring {
            if (!fixed(als.prefix) || !fixed(als.suffix)) return {};
            const std::size_t slash = path.find_last_of(L'/');
            std::wstring name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
            if (!ivra::text::iequals_ascii(als.prefix, L"NONE")) name = als.prefix + name;
            if (!ivra::text::iequals_ascii(als.suffix, L"NONE")) name += als.suffix;
            const std::wstring& folder = als.temporary_directory;
            if (folder.starts_with(L'/')) return folder + L"/" + name;
            if (!folder.empty()) name = folder + L"/" + name;
            if (receives_ && slash != std::wstring::npos) return path.substr(0, slash + 1) + name;
            return name + L" beside the destination";
        };
        // The record's own reader: with two or more sources each line carries the source's index before the path.
        const auto& sources = options().sources;
        const auto count = static_cast<std::uint32_t>(sources ? std::max<std::size_t>(sources->size(), 1) : 1);
        bool named = false;
        try {
            auto record = driver::transfer::KyvdtOutputParser::create(program::record_file_in_use(options()), count);
            record->open();
            while (auto line = record->next_record()) {
                if (line->status != L"NG" || line->reason != code(Reason::temp_file_conflict)) continue;
                const std::wstring name = temporary_file(line->path);
                program::error(
                    ivra::format_printf(L"a temporary file of atomic-like saving%ls is in the way of copying %ls: "
                                        L"--overwrite-als-temp-file lets the run replace it",
                                        name.empty() ? std::wstring() : L", " + name + L",", line->path));
                named = true;
            }
        } catch (const ivra::IvraException&) {
            // No record to read: the general line below says what is in the way.
        }
        if (!named)
            program::error(
                L"a temporary file of atomic-like saving is in the way: --overwrite-als-temp-file lets the "
                L"run replace it");
    }

    int exit_code(const program::Outcome& outcome) override { return outcome.result; }

    program::ConnectionListener connection_{false};
    std::wstring resume_input_;  // the record file the next attempt resumes from
    std::wstring operand_host_;  // the remote operand's host and port
    std::uint16_t operand_port_ = 0;
    bool receives_ = false;  // a pull: this side writes the files
};

}  // namespace

int copy_main(int argc, wchar_t** argv) {
    static CopyProgram program;
    return program.run(argc, argv);
}

}  // namespace kyv::kyvcopy
