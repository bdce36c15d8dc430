#include "cli/common/transfer_program.h"

#include <exception>
#include <memory>

#include "api/library.h"
#include "base/terminal_logger.h"
#include "cli/common/getopt.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::program {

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
    const Outcome outcome = run_with_retries(
        policy, [&] { return run_attempt(*properties, connection(), credentials); },
        [&] {
            const std::wstring record = record_file_in_use(options);
            stop_library();
            return restart(record, *properties);
        });
    report(outcome);
    properties.reset();
    stop_library();
    return exit_code(outcome);
}

}  // namespace kyv::program
