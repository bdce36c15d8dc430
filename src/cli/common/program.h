// The skeleton that every client program runs on: the program path in front of every console message, the
// message forms, the exception log rule, the end of the process with an exit code, the interruptible wait between
// automatic retries, the setting aside of the record file for the next attempt, and the retry loop itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ivra {
class IvraException;
}

namespace kyv {

// Exit statuses of a client program before a run exists.
namespace status {
inline constexpr std::uint8_t usage = 181;
inline constexpr std::uint8_t configuration = 182;
inline constexpr std::uint8_t setup = 189;
inline constexpr std::uint8_t library = 201;
}  // namespace status

// The run's result bytes (the library's exit statuses).
namespace result {
inline constexpr std::uint8_t ok = 0;
inline constexpr std::uint8_t omitted = 21;
inline constexpr std::uint8_t connection = 71;
inline constexpr std::uint8_t authentication = 72;
inline constexpr std::uint8_t unavailable = 73;
inline constexpr std::uint8_t negotiation = 79;
inline constexpr std::uint8_t failed = 90;
inline constexpr std::uint8_t internal = 91;
inline constexpr std::uint8_t aborted = 99;
}  // namespace result

namespace program {

// The first element of the argument vector, exactly as given.
void set_path(std::wstring path);
const std::wstring& path();

// Console lines on standard error, each beginning with the program path:
//   "%ls: %ls", "%ls: %ls: %ls", "%ls: %ls -- %ls" and "%ls: %ls : '%ls'".
void error(std::wstring_view text);
void error_colon(std::wstring_view text, std::wstring_view detail);
void error_dashes(std::wstring_view text, std::wstring_view detail);
void error_quoted(std::wstring_view text, std::wstring_view operand);
// A line on standard error without the program path.
void plain_error(std::wstring_view text);
// A line on standard output, also logged at INFO.
void notice(std::wstring_view text);

// The exception log rule: above DEBUG the message at INFO ("%ls: %ls %ls" with the step text), otherwise the
// what() text at DEBUG. An empty step text logs the message or description alone.
void log_exception(std::wstring_view owner, std::wstring_view step, const ivra::IvraException& caught);
// The same for a refused operand, named after the step: "%ls: %ls : '%ls' %ls".
void log_exception(std::wstring_view owner, std::wstring_view step, std::wstring_view operand,
                   const ivra::IvraException& caught);

// Flushes the console and ends the process.
[[noreturn]] void exit_program(int code);

// A refusal of a step before the run: the text on standard error, and in the log of `owner` at INFO, or with the
// `cause` through the exception log rule. refuse() leaves the end of the process to the caller; fail() and
// fail_with() end it with `status`.
void refuse(std::wstring_view owner, std::wstring_view text);
void refuse(std::wstring_view owner, std::wstring_view text, const ivra::IvraException& cause);
[[noreturn]] void fail(std::wstring_view owner, std::wstring_view text, std::uint8_t status);
[[noreturn]] void fail_with(std::wstring_view owner, std::wstring_view text, const ivra::IvraException& cause,
                            std::uint8_t status);
// The refusal of an operand: "%ls: %ls : '%ls'" on standard error, the exception logged with the operand, and the
// end of the process with `status`.
[[noreturn]] void fail_operand(std::wstring_view owner, std::wstring_view text, std::wstring_view operand,
                               const ivra::IvraException& cause, std::uint8_t status);

// The received stop signal (2 or 15), 0 when none came.
int received_signal() noexcept;
// Sleeps `seconds`, ending early when a stop signal comes; false then.
bool wait_for_retry(std::uint32_t seconds);

// The text of a reason in the final summary, or an empty text for a reason that has none. The two connection
// reasons have their own form (connection_failure_text).
std::wstring_view reason_text(std::uint16_t reason) noexcept;
// "connect to host HOST port PORT: ENDING".
std::wstring connection_failure_text(std::wstring_view host, std::uint16_t port, std::wstring_view ending);

// Sets aside the record file of a failed attempt as "_kyv.in" in the working folder, so that the next attempt can
// resume from it. `record_path` is the record file really written. When it does not exist, or holds no file done or
// begun, and `earlier_input` is not empty, the earlier resume input stays. Returns the path to resume from, or an empty
// text (after printing the reason) when the next attempt cannot be prepared.
std::wstring set_aside_record(const std::wstring& record_path, const std::wstring& earlier_input);
inline constexpr std::wstring_view set_aside_name = L"_kyv.in";
inline constexpr std::wstring_view default_record_name = L"_kyv.out";

// One attempt of a run: its result byte and reason.
struct Outcome {
    std::uint8_t result = 0;
    std::uint16_t reason = 0;
    bool retryable_failure = true;  // false when the attempt could not be built or ended by an exception
    std::wstring missing;           // with "No such file or directory": the operands that name what was not found
};

// Automatic retries (--auto-rerun, --auto-resume) after the reasons 0xBFFC, 0xB001 and 0xB002. Only 0xBFFC counts
// against `trials` (negative: unlimited). A stop signal ends the loop with result 99 and reason 0x9FFD.
struct RetryPolicy {
    bool enabled = false;
    std::int32_t trials = -1;
    std::uint32_t interval = 30;
    std::wstring_view option;  // "--auto-rerun"
};

// Runs `attempt` until it is final. `prepare` readies the next attempt (set the record aside, restart the library)
// and returns false when it cannot.
Outcome run_with_retries(const RetryPolicy& policy, const std::function<Outcome()>& attempt,
                         const std::function<bool()>& prepare);
bool is_retryable_reason(std::uint16_t reason) noexcept;

}  // namespace program
}  // namespace kyv
