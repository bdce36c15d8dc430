/*
 * Carries a client program from its configuration to the result of a transfer attempt.
 * Configuration loading and the report options come back as a status, where 0 means go on.
 * start_library then prepares logging and the record context that run_attempt hands to each
 * transfer, and stop_library takes them down again. During an attempt, ConnectionListener
 * remembers the peer and the last failure for later messages, and CredentialKeeper stores accepted
 * credentials in the transfer properties. Both guard their state with a mutex, and library
 * exceptions are turned into messages and status values here.
 */
#include "cli/common/client_run.h"

#include <cstring>
#include <filesystem>
#include <utility>

#include "api/command.h"
#include "api/library.h"
#include "api/spi.h"
#include "base/terminal_logger.h"
#include "cli/common/benchmark.h"
#include "driver/transfer/common/compatible_log.h"
#include "platform/socket.h"
#include "proto/session/bonding_filter.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::program {

// Returns 0 when the configuration is usable. Rejected input gives the configuration status and
// any other library failure the setup status; the more specific exception has to be caught first
// for the two to stay apart.
std::uint8_t load_configuration_files(KyvCLIClientConfigurationProperties& config, std::wstring_view program,
                                      const KyvCLIClientCommandProperties& cli) {
    try {
        // A null path tells the loader that no configuration file was named on the command line,
        // as opposed to one named with an empty value.
        load_configuration(config, program, cli.config_file.assigned ? &cli.config_file.value : nullptr,
                           cli.config_options, cli.include_conf_from_cwd.value);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        error_colon(L"loading configuration failed : Invalid input", refused.full_message());
        return status::configuration;
    } catch (const ivra::IvraException& failure) {
        error_colon(L"loading configuration failed", failure.full_message());
        return status::setup;
    }
    // Loading can also record an error in the object without throwing, so a normal return is not
    // enough to go on.
    if (config.error().code > 0) {
        if (!config.error().message.empty()) ivra::console_write(ivra::ConsoleStream::err, config.error_text());
        return status::configuration;
    }
    return 0;
}

// Returns 0 when no report was asked for and the program should go on. A report that succeeds ends
// the program through exit_program, and one that fails gives a status. The configuration test
// comes first, so it wins when a system report is requested as well.
std::uint8_t answer_report_options(const KyvCLIClientCommandProperties& cli,
                                   const KyvCLIClientConfigurationProperties& config, const ProgramIdentity& identity) {
    if (cli.config_test.value) {
        KyvCLIUtility::print_config_test(cli, config, identity, config.keys.application_log.path.value);
        exit_program(0);
    }
    if (cli.system_info.value > 0 || cli.run_host_benchmark.value > 0) {
        try {
            KyvCLIUtility::run_host_benchmark(cli, config, identity);
        } catch (const ivra::IvraIllegalArgumentException&) {
            // The only value that the request refuses is an unknown category, before anything is printed.
            error_dashes(L"invalid value of option", L"run-host-benchmark-categories");
            return status::usage;
        } catch (const ivra::IvraException& failure) {
            error_colon(L"running the host benchmark failed", failure.full_message());
            return status::setup;
        }
        exit_program(0);
    }
    return 0;
}
namespace {

using driver::transfer::log::KyvdTransferVarskCompatibleLogger;

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIClientRun";

// Holds the one record context of the process, empty until start_library fills it. It returns the
// owning pointer by reference so that callers can replace or reset it, while the library is given
// only the raw pointer.
std::unique_ptr<_spi::KyvRecordContextImpl>& record_context() {
    static std::unique_ptr<_spi::KyvRecordContextImpl> context;
    return context;
}

// Rolling by size takes precedence when both kinds are switched on; with neither, the empty result
// means that the log does not roll.
std::optional<KyvLogRollingConfiguration> rolling_of(const KyvCLIApplicationLogProperty& log) {
    if (log.rolling_in_file_size.value)
        return KyvLogRollingConfiguration::create_in_file_size(
            static_cast<std::uint64_t>(log.rolling_file_size.value),
            static_cast<std::uint32_t>(log.rolling_file_size_number_of_backups.value));
    if (log.rolling_in_date_pattern.value)
        return KyvLogRollingConfiguration::create_in_date_pattern(log.rolling_date_pattern.value);
    return std::nullopt;
}

}  // namespace

// Goes through the transfer logger while one exists, with the program path in front, and otherwise
// to the program's plain error output.
void transfer_error(const std::wstring& text) {
    if (KyvdTransferVarskCompatibleLogger::exists())
        KyvdTransferVarskCompatibleLogger::log(0, 0, L"%ls: %ls", path(), text);
    else
        error(text);
}

// Refuses a resume file that is the same file as the session record, since writing the record
// would then collide with the input. An empty name means no resuming and passes.
void check_resume_file(const std::wstring& resume_file, const std::wstring& record_file) {
    if (resume_file.empty()) return;
    std::error_code failed;
    // The weak form accepts names whose last parts do not exist yet. It resolves links and dots,
    // so "sub/../.kyv.out" and ".kyv.out" compare equal when both the file and the directory
    // exist.
    const auto resume = std::filesystem::weakly_canonical(ivra::text::to_system(resume_file), failed);
    // The second lookup is skipped after a failure, because a successful call would clear the
    // error code and hide the first one.
    const auto record = failed ? std::filesystem::path()
                               : std::filesystem::weakly_canonical(ivra::text::to_system(record_file), failed);
    if (failed)
        throw ivra::IvraRuntimeException(L"kyv::KyvLibrary",
                                         L"An I/O exception happened in checking the specified resume info path.");
    if (resume == record)
        throw ivra::IvraIllegalArgumentException(
            L"kyv::KyvLibrary",
            L"The specified file for resuming and .kyv.out for logging the current session output will be "
            L"conflicted. So please rename it like .kyv.in.");
}

// Picks the record name in order of precedence: the one given on the command line, then the path
// of a live record context, then the default name. On a first start no context exists yet, so the
// second step is passed over.
std::wstring record_file_in_use(const KyvCLIClientCommandProperties& cli) {
    if (!cli.kyv_out.value.empty()) return cli.kyv_out.value;
    if (record_context()) {
        std::wstring path = _spi::KyvSpiUtility::make_output_path(record_context().get());
        if (!path.empty()) return path;
    }
    return std::wstring(default_record_name);
}

// Sets up logging, the record context and the library, in that order, and returns whether it
// worked. On a library exception it prints the reason and leaves no record context behind.
bool start_library(const LibraryStart& start) {
    const auto& keys = start.config->keys;
    const auto& cli = *start.cli;
    try {
        std::wstring log_path;
        // The path stays empty when the application log is off, even if a log file was named on
        // the command line. When it is on, the command line wins over the configuration, and
        // "_kyv.diag" stands in for an empty name.
        if (keys.application_log.enabled.value) {
            log_path =
                cli.diagnostic_log_file.assigned ? cli.diagnostic_log_file.value : keys.application_log.path.value;
            if (log_path.empty()) log_path = L"_kyv.diag";
        }
        // Has to come before the context below is replaced, because the check reads the path of
        // the current one.
        check_resume_file(start.resume_file, record_file_in_use(cli));
        _spi::KyvRecordContextImpl::Settings settings;
        settings.multi_run = cli.multi_run.has_value();
        if (cli.multi_run) {
            settings.record_path = cli.multi_run->record_path.value;
            settings.output_switch = cli.multi_run->output_switch.value;
        }
        settings.stat_log_path = cli.stat_log_file.value;
        settings.application_statistics = keys.application_stat_log.enabled.value;
        settings.transport_statistics = keys.transport_stat_log.enabled.value;
        settings.transport_statistics_setting = 0;
        // Naming an output file switches the default output off, so the record goes to one place.
        settings.default_output_off = !cli.kyv_out.value.empty();
        settings.output_file_name = cli.kyv_out.value;
        record_context() = _spi::KyvRecordContextImpl::create_inst(settings);
        KyvLibrary::set_record_context(record_context().get());
        const std::wstring& output_switch = settings.output_switch;
        // The switch counts only in a multi-run. "THRU" in any letter case sets `thru` alone;
        // otherwise "FULL" in any case, or a capital L anywhere as in "SL", sets `log_letter`.
        const bool thru = settings.multi_run && ivra::text::iequals_ascii(output_switch, L"THRU");
        const bool log_letter =
            settings.multi_run && !thru &&
            (ivra::text::iequals_ascii(output_switch, L"FULL") || output_switch.find(L'L') != std::wstring::npos);
        KyvLibrary::configure_multi_run_logging(log_path, static_cast<std::uint8_t>(keys.application_log.value.value),
                                                rolling_of(keys.application_log), cli.investigation.value, thru,
                                                log_letter);
        KyvLibrary::initialize(keys.zulk_verbose_log.value);
        if (start.bonding_capacity) {
            proto::KyvpSessionChannelBondingFilter::set_outbound_capacity(
                keys.channel_bonding_filter_outbound_capacity.value);
        }
        return true;
    } catch (const ivra::IvraException& failure) {
        error_colon(L"runtime setup failed", failure.full_message());
        record_context().reset();
        KyvLibrary::set_record_context(nullptr);
        return false;
    }
}

void stop_library() {
    // The library lets go of the raw pointer before the context is destroyed, so it does not keep
    // a dangling one.
    KyvLibrary::set_record_context(nullptr);
    record_context().reset();
    // Finalizes only a library that has been started, so calling this after an early failure of
    // start_library does no harm.
    if (KyvLibrary::start_count() > 0) KyvLibrary::finalize();
}

void ConnectionListener::keep(const evt::session::KyvConnectionEvent& event) {
    // An event without a host would erase the known peer, so the earlier name and port are kept.
    if (event.get_host().empty()) return;
    std::lock_guard lock(mutex_);
    host_ = event.get_host();
    port_ = event.get_port();
}

// Returns a copy made under the lock, since an event on another thread may replace the string at
// any moment.
std::wstring ConnectionListener::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

std::uint16_t ConnectionListener::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

// Stores the peer and the reason even when reporting is off, because ending() uses the reason
// later. The lock is released before printing, so slow output does not hold up other users of the
// listener.
void ConnectionListener::on_resolution_failed(const evt::session::KyvConnectionEvent& event) {
    const std::wstring why = ivra::text::from_system(ivra::platform::resolution_error_text(event.get_error()));
    {
        std::lock_guard lock(mutex_);
        host_ = event.get_host();
        port_ = event.get_port();
        failure_ = why;
    }
    if (!report_failures_) return;
    transfer_error(ivra::format_printf(L"connect to host %ls port %u: %ls", event.get_host(),
                                       static_cast<unsigned>(event.get_port()), why));
}

void ConnectionListener::on_connect_failed(const evt::session::KyvConnectionEvent& event) {
    // The transport's own words first (a WebSocket connect fails with a number that says little), then the number's.
    std::wstring why = event.get_error_text();
    if (why.empty() && event.get_error() >= 1) why = ivra::string::format_error_local(event.get_error());
    // Keeps the first line only, so the message stays on one line; without a line break
    // find_first_of returns npos and the whole text is kept.
    why = why.substr(0, why.find_first_of(L"\r\n"));
    {
        std::lock_guard lock(mutex_);
        failure_ = why;
    }
    if (!report_failures_) return;
    transfer_error(ivra::format_printf(L"connect to host %ls port %u: %ls", event.get_host(),
                                       static_cast<unsigned>(event.get_port()),
                                       why.empty() ? std::wstring(L"Connection refused") : why));
    transfer_error(L"connection unexpectedly closed (0 bytes received so far) [sender]");
}

// Builds the tail of a closing message, with its leading colon. A busy server wins over a stored
// failure, and without a stored failure the text is ": Connection refused".
std::wstring ConnectionListener::ending(std::uint16_t reason) const {
    if (reason == code(Reason::server_busy)) return L": Server busy";
    std::lock_guard lock(mutex_);
    return failure_.empty() ? std::wstring(L": Connection refused") : L": " + failure_;
}

// Writes the accepted user name and secret back into the transfer properties, so that a later
// attempt can use them without asking again. Nothing is stored without target properties, with
// retries off, or with an empty user name.
void CredentialKeeper::on_completed(const evt::session::KyvAuthenticationEvent& event) {
    ivra::log_debug(owner, L"auth_evt::completed ...");
    std::lock_guard lock(mutex_);
    if (properties_ == nullptr || !retries_ || event.get_user_name().empty()) {
        // Logs the address of the secret and whether the user name is empty, not their contents.
        ivra::log_debug(owner,
                        L"auth_evt::completed skipped [no_need_to_save] (props=%p, %ls=%d, username_empty=%d, "
                        L"passphrase=%p).",
                        static_cast<const void*>(properties_), option_, retries_ ? 1 : 0,
                        event.get_user_name().empty() ? 1 : 0, static_cast<const void*>(event.get_secret().data()));
        return;
    }
    auto& credentials = properties_->settings.credentials;
    // Both parts must match to skip saving; a new password for the same user is still stored.
    if (credentials.password.view() == event.get_secret() && credentials.user_name == event.get_user_name()) {
        ivra::log_debug(owner, L"auth_evt::completed skipped [already_saved].");
        return;
    }
    try {
        credentials.user_name = event.get_user_name();
        credentials.password = ivra::SecretText(event.get_secret());
        ivra::log_debug(owner, L"auth_evt::completed saved.");
    } catch (const ivra::IvraException&) {
    } catch (const std::exception& unexpected) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", std::string(unexpected.what()));
    }
}

// Makes one transfer and returns its result and reason. Failures while building the command are
// kept apart from failures while running: the first give a usage or setup status, the second a
// failed result. Both listeners are passed by pointer and must outlive the call.
Outcome run_attempt(const command::KyvTransferCommandProperties& properties, ConnectionListener& connection,
                    CredentialKeeper& credentials) {
    std::unique_ptr<command::KyvTransferCommand> command;
    try {
        auto provider = _spi::KyvSpiUtility::create_transfer_spi(properties, KyvLibrary::record_context());
        // The provider is moved into the command, which is destroyed before this function returns,
        // so each attempt starts with a fresh one.
        command = command::KyvTransferCommand::create_inst(properties, std::move(provider));
        _mod::KyvLibraryManager::register_command(command.get());
        command->transfer().set_authentication_listener(&credentials);
        command->transfer().set_connection_listener(&connection);
    } catch (const ivra::IvraIllegalArgumentException& refused) {
        error(L"application setup failed : Invalid input");
        log_exception(owner, L"application setup failed : Invalid input", refused);
        return {status::usage, 0, false};
    } catch (const ivra::IvraException& failure) {
        error(L"application setup failed");
        log_exception(owner, L"application setup failed", failure);
        return {status::setup, 0, false};
    }
    Outcome outcome;
    try {
        command->transfer().run();
        outcome.result = command->transfer().get_exit_status();
        outcome.reason = command->transfer().get_reason();
    } catch (const ivra::IvraException& failure) {
        error(L"application unexpectedly stopped");
        log_exception(owner, L"application unexpectedly stopped", failure);
        // A second failure while aborting is dropped, so the first one still decides the outcome.
        try {
            command->abort(0xFFFF);
        } catch (const ivra::IvraException&) {
        }
        // Keeps whatever reason had been stored before the exception; if run() itself threw, that
        // is the default one.
        outcome = {result::failed, outcome.reason, false};
    }
    command.reset();
    return outcome;
}

}  // namespace kyv::program
