#include "cli/common/program.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/reason.h"
#include "base/reason_table.h"
#include "base/terminal_logger.h"
#include "driver/transfer/common/transfer_console.h"
#include "platform/filesystem.h"
#include "platform/signals.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::program {
namespace {

std::wstring& saved_path() {
    static std::wstring value;
    return value;
}

void print_line(bool to_stderr, const std::wstring& text) {
    if (KyvTerminalLogger::is_initialized())
        KyvTerminalLogger::print_text(to_stderr, text);
    else
        ivra::console_write(to_stderr ? ivra::ConsoleStream::err : ivra::ConsoleStream::out, text + L"\n");
}

bool path_exists(const std::wstring& path) {
    ivra::platform::FileStatus st;
    return ivra::platform::file_status(ivra::text::to_system(path), st) == 0;
}

constexpr wchar_t log_owner[] = L"_kyv::_cli::_common::KyvCLIProgram";

// Whether a record file holds a file done or begun ("OK" or "ST" with the kind "FT"): without one it tells a
// resumed run nothing, not even where the files of the run it resumes went.
bool records_progress(const std::wstring& path) {
    std::ifstream in(ivra::text::to_system(path), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string status, reason, kind;
        fields >> status >> reason >> kind;
        const auto is = [](std::string word, std::string_view upper) {
            std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
            return word == upper;
        };
        if ((is(status, "OK") || is(status, "ST")) && is(kind, "FT")) return true;
    }
    return false;
}

}  // namespace

void set_path(std::wstring value) {
    driver::transfer::set_program_name(value);
    saved_path() = std::move(value);
}

const std::wstring& path() {
    return saved_path();
}

void error(std::wstring_view text) {
    print_line(true, ivra::format_printf(L"%ls: %ls", path(), text));
}

void error_colon(std::wstring_view text, std::wstring_view detail) {
    print_line(true, ivra::format_printf(L"%ls: %ls: %ls", path(), text, detail));
}

void error_dashes(std::wstring_view text, std::wstring_view detail) {
    print_line(true, ivra::format_printf(L"%ls: %ls -- %ls", path(), text, detail));
}

void error_quoted(std::wstring_view text, std::wstring_view operand) {
    print_line(true, ivra::format_printf(L"%ls: %ls : '%ls'", path(), text, operand));
}

void plain_error(std::wstring_view text) {
    print_line(true, std::wstring(text));
}

void notice(std::wstring_view text) {
    print_line(false, std::wstring(text));
    ivra::log_info(log_owner, L"%ls", text);
}

void log_exception(std::wstring_view owner, std::wstring_view step, const ivra::IvraException& caught) {
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        if (step.empty())
            ivra::log_info(owner, L"%ls", caught.full_message());
        else
            ivra::log_info(owner, L"%ls: %ls %ls", path(), step, caught.full_message());
    } else {
        const std::string what = caught.what();
        if (step.empty())
            ivra::log_debug(owner, L"%hs", what);
        else
            ivra::log_debug(owner, L"%ls: %ls %hs", path(), step, what);
    }
}

void log_exception(std::wstring_view owner, std::wstring_view step, std::wstring_view operand,
                   const ivra::IvraException& caught) {
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        ivra::log_info(owner, L"%ls: %ls : '%ls' %ls", path(), step, operand, caught.full_message());
    } else {
        const std::string what = caught.what();
        ivra::log_debug(owner, L"%ls: %ls : '%ls' %hs", path(), step, operand, what);
    }
}

void refuse(std::wstring_view owner, std::wstring_view text) {
    error(text);
    ivra::log_info(owner, L"%ls: %ls", path(), text);
}

void refuse(std::wstring_view owner, std::wstring_view text, const ivra::IvraException& cause) {
    error(text);
    log_exception(owner, text, cause);
}

void fail(std::wstring_view owner, std::wstring_view text, std::uint8_t status) {
    refuse(owner, text);
    exit_program(status);
}

void fail_with(std::wstring_view owner, std::wstring_view text, const ivra::IvraException& cause, std::uint8_t status) {
    refuse(owner, text, cause);
    exit_program(status);
}

void fail_operand(std::wstring_view owner, std::wstring_view text, std::wstring_view operand,
                  const ivra::IvraException& cause, std::uint8_t status) {
    error_quoted(text, operand);
    log_exception(owner, text, operand, cause);
    exit_program(status);
}

void exit_program(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): ending the process is what this function is for
}

int received_signal() noexcept {
    return ivra::platform::stop_signal();
}

bool wait_for_retry(std::uint32_t seconds) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (received_signal() != 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return true;
        ivra::platform::wait_for_stop(std::chrono::milliseconds(std::min<long long>(left, 1000)));
    }
}

std::wstring_view reason_text(std::uint16_t reason) noexcept {
    const ReasonRow* row = reason_row(reason);
    return row != nullptr ? row->program_text : std::wstring_view{};
}

std::wstring connection_failure_text(std::wstring_view host, std::uint16_t port, std::wstring_view ending) {
    return ivra::format_printf(L"connect to host %ls port %u %ls", host, static_cast<unsigned>(port), ending);
}

std::wstring set_aside_record(const std::wstring& record_path, const std::wstring& earlier_input) {
    std::wstring aside(set_aside_name);
    const bool recorded = path_exists(record_path);
    // An attempt cut before it did or began a file leaves the earlier input the better guide.
    if ((!recorded || !records_progress(record_path)) && !earlier_input.empty() && path_exists(earlier_input))
        return earlier_input;
    if (recorded && path_exists(aside) && ivra::platform::remove_file(ivra::text::to_system(aside)) != 0) {
        error(L"Could not remove the .kyv.in before renaming from .kyv.out to setup an auto resuming.");
        ivra::log_info(log_owner, L"%ls: %ls", path(),
                       L"Could not remove the .kyv.in before renaming from .kyv.out to setup an auto resuming.");
        return {};
    }
    if (recorded && ivra::platform::rename_path(ivra::text::to_system(record_path), ivra::text::to_system(aside)) == 0)
        return aside;
    constexpr wchar_t text[] =
        L".kyv.out dose not exist or could not rename the .kyv.out to .kyv.in to setup an auto resuming.";
    error(text);
    ivra::log_info(log_owner, L"%ls: %ls", path(), text);
    return {};
}

bool is_retryable_reason(std::uint16_t reason) noexcept {
    return reason == code(Reason::session_failure) || reason == code(Reason::server_busy) ||
           reason == code(Reason::connection_failed);
}

Outcome run_with_retries(const RetryPolicy& policy, const std::function<Outcome()>& attempt,
                         const std::function<bool()>& prepare) {
    std::int32_t retries = 0;
    const Outcome aborted{result::aborted, code(Reason::application_aborted), false};
    for (;;) {
        const Outcome outcome = attempt();
        if (!policy.enabled || !outcome.retryable_failure || !is_retryable_reason(outcome.reason)) return outcome;
        if (received_signal() != 0) return aborted;
        if (policy.trials >= 0 && retries >= policy.trials) return outcome;
        if (!prepare()) return outcome;
        if (policy.interval > 0)
            notice(ivra::format_printf(L"Waiting for starting a retry by %ls about %lu seconds ...", policy.option,
                                       static_cast<unsigned long>(policy.interval)));
        if (!wait_for_retry(policy.interval) || received_signal() != 0) return aborted;
        if (outcome.reason == code(Reason::session_failure) && retries < 2147483647) ++retries;
        if (policy.trials < 0)
            notice(ivra::format_printf(L"Retrying by %ls (retries=%ld, max=unlimited) ...", policy.option,
                                       static_cast<long>(retries)));
        else
            notice(ivra::format_printf(L"Retrying by %ls (retries=%ld, max=%ld) ...", policy.option,
                                       static_cast<long>(retries), static_cast<long>(policy.trials)));
    }
}

}  // namespace kyv::program
