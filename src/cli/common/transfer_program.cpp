#include "cli/common/transfer_program.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/library.h"
#include "base/reason.h"
#include "base/terminal_logger.h"
#include "cli/common/getopt.h"
#include "driver/transfer/common/output_record.h"
#include "node/endpoint_transfer.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::program {

namespace {

std::wstring operand_text(std::wstring_view host, const std::wstring& path) {
    return host.empty() ? L"'" + path + L"'" : L"'" + std::wstring(host) + L":" + path + L"'";
}

// What the record says of files not found: none, some (each was named on its own console line), or nothing at
// all when it cannot be read.
enum class RecordedMisses : std::uint8_t { none, some, unknown };

RecordedMisses recorded_misses(const std::wstring& record, std::size_t sources) {
    try {
        auto parser = driver::transfer::KyvdtOutputParser::create(
            record, static_cast<std::uint32_t>(std::max<std::size_t>(sources, 1)));
        parser->open();
        while (auto line = parser->next_record())
            if (line->status == L"NG" && line->reason == code(Reason::file_not_found)) return RecordedMisses::some;
        return RecordedMisses::none;
    } catch (const ivra::IvraException&) {
        return RecordedMisses::unknown;
    }
}

// Which operands a run that ended "No such file or directory" before any file could not find. The local side is
// looked at first, as the run checked it before asking the server: the local sources that do not exist (plain
// names only, not following links; the run stops so only when none of them exists), then a local destination
// whose folder is missing. What is left was the server's answer, when the record shows that no file got so far:
// the remote sources of a pull, or the remote destination of a push.
std::wstring missing_operands(const KyvnInitiatorTransferProperties& node, RecordedMisses misses) {
    if (misses == RecordedMisses::some) return {};
    const auto joined = [](const std::vector<std::wstring>& names) {
        std::wstring all;
        for (const std::wstring& name : names) all += (all.empty() ? L"" : L", ") + name;
        return all;
    };
    std::vector<std::wstring> names;
    if (node.src_host.empty() && !node.transfer.selection.regex) {
        for (const std::wstring& source : node.src_paths) {
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(ivra::text::to_system(source), ec);
            if (source.find_first_of(L"*?") == std::wstring::npos &&
                status.type() == std::filesystem::file_type::not_found)
                names.push_back(operand_text({}, source));
        }
        if (!names.empty()) return joined(names);
    }
    if (node.dst_host.empty() &&
        KyvnEndPointTransfer::check_destination(node.dst_path, node.transfer.sync_ex) == code(Reason::file_not_found))
        return operand_text({}, node.dst_path);
    if (misses == RecordedMisses::unknown) return {};
    if (!node.dst_host.empty()) return node.src_host.empty() ? operand_text(node.dst_host, node.dst_path) : L"";
    if (node.src_host.empty()) return {};
    for (const std::wstring& source : node.src_paths) names.push_back(operand_text(node.src_host, source));
    return joined(names);
}

}  // namespace

void TransferProgram::exit_before_run(std::uint8_t status) {
    exit_program(status);
}

void TransferProgram::leave(std::uint8_t status) {
    exit_before_run(status);
    exit_program(status);  // for an override that returned
}

void TransferProgram::fail(std::wstring_view text, std::uint8_t status) {
    refuse(name_, text);
    leave(status);
}

void TransferProgram::fail_with(std::wstring_view text, const ivra::IvraException& cause, std::uint8_t status) {
    refuse(name_, text, cause);
    leave(status);
}

void TransferProgram::read_paths(int argc, wchar_t** argv, int first,
                                 const std::function<void(const wchar_t*)>& add_source,
                                 const std::function<void(const wchar_t*)>& set_destination) {
    for (int i = first; i < argc; ++i) {
        const bool last = i == argc - 1;
        try {
            if (last)
                set_destination(argv[i]);
            else
                add_source(argv[i]);
        } catch (const ivra::IvraIllegalArgumentException& refused) {
            const std::wstring_view what = last ? L"invalid destination path" : L"invalid source path";
            error_quoted(what, argv[i]);
            log_exception(name_, what, refused);
            leave(status::usage);
        } catch (const ivra::IvraException& failure) {
            fail_with(last ? L"loading destination path failed" : L"loading source path failed", failure,
                      status::setup);
        }
    }
}

int TransferProgram::run(int argc, wchar_t** argv) {
    // Every step reports its own refusals; a failure that none of them expected still ends the program the way
    // this program ends before a run, with its message and status.
    try {
        return run_steps(argc, argv);
    } catch (const ivra::IvraException& failure) {
        error_colon(L"application unexpectedly stopped", failure.full_message());
    } catch (const std::exception& failure) {
        error_colon(L"application unexpectedly stopped", ivra::text::from_utf8(failure.what()));
    }
    leave(status::setup);
}

int TransferProgram::run_steps(int argc, wchar_t** argv) {
    set_path(argc > 0 ? argv[0] : std::wstring(name_));
    KyvTerminalLogger::initialize();
    ivra::set_log_sink(nullptr);  // no application log until the library sets it up
    KyvLibrary::mark_loaded();
    KyvCLIUtility::init_prefix(L"");

    KyvCLIClientCommandProperties& options = cli();
    read_options(argc, argv);
    const int first_operand = getopt_state().optind;
    forget_secret_arguments(first_operand);
    if (options.help.value) {
        KyvCLIUtility::print(usage_text());
        exit_program(0);
    }
    if (options.is_version_only()) {
        KyvCLIUtility::print_version(options, identity_);
        exit_program(0);
    }
    if (options.show_config_options.value > 0) {
        KyvCLIUtility::print_name_list(key_names());
        exit_program(0);
    }
    KyvTerminalLogger::set_quiet(quiet());

    if (const std::uint8_t refused = load_configuration_files(config(), name_, options)) leave(refused);
    const KyvCLIClientConfigurationProperties& loaded = config();
    if (!start_library(library_start())) leave(status::library);

    read_operands(argc, argv, first_operand);
    if (const std::uint8_t refused = answer_report_options(options, loaded, identity_)) leave(refused);
    check(argc - first_operand);

    auto properties = command::KyvTransferCommandProperties::create_inst();
    try {
        fill_properties(*properties);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        properties.reset();
        fail_with(L"setup input properties : Invalid input", refused, status::usage);
    } catch (const ivra::IvraException& failure) {
        properties.reset();
        fail_with(L"setting up input properties failed", failure, status::setup);
    }
    install_signal_handlers();

    const RetryPolicy policy = retry_policy();
    CredentialKeeper credentials(properties.get(), policy.enabled, policy.option.substr(2));
    Outcome outcome = run_with_retries(
        policy, [&] { return run_attempt(*properties, connection(), credentials); },
        [&] {
            const std::wstring record = record_file_in_use(options);
            stop_library();
            return restart(record, *properties);
        });
    if (outcome.reason == code(Reason::file_not_found))
        outcome.missing = missing_operands(
            properties->settings, recorded_misses(record_file_in_use(options), properties->settings.src_paths.size()));
    report(outcome);
    properties.reset();
    stop_library();
    return exit_code(outcome);
}

}  // namespace kyv::program
