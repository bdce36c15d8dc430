// The process-wide writer of console lines: results, messages and errors that the user is meant to see, apart from
// the application log. While a transfer runs (display on) it also keeps a progress line on standard output, drawn
// without a newline and redrawn in place after a carriage return, and ended with a newline before any other line.
// A console question holds the line while it waits; progress lines drawn meanwhile are dropped.
//
// Every console write of the process takes the logger's mutex, so lines of different threads never interleave; the
// thread that holds it may take it again. Before initialize succeeds every operation does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/log.h"

namespace kyv {

class KyvTerminalLogger {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::log::KyvTerminalLogger";

    // Opens the sinks of standard output and standard error; false (and no logger) when that fails.
    static bool initialize();
    static bool is_initialized() noexcept;

    // Quiet drops lines for standard output and every progress and final line; lines for standard error stay.
    static void set_quiet(bool quiet);
    static bool is_quiet();

    // One line (printf format, wide arguments). A formatting error writes nothing; a long line is written whole.
    template <class... Args>
    static void print(bool to_stderr, std::wstring_view format, const Args&... args) {
        if (auto text = format_text(format, args...)) print_text(to_stderr, *text);
    }
    // A progress line: `first` starts it at the cursor, otherwise it replaces the shown one.
    template <class... Args>
    static void print_progress(bool first, std::wstring_view format, const Args&... args) {
        if (!progress_wanted()) return;
        if (auto text = format_text(format, args...)) write(*text, false, first, !first, false);
    }
    // The last state of a progress line, ended with a newline.
    template <class... Args>
    static void print_final(std::wstring_view format, const Args&... args) {
        if (!progress_wanted()) return;
        if (auto text = format_text(format, args...)) write(*text, false, false, false, true);
    }
    // A prepared text as one line; it is not read as a format.
    static void print_text(bool to_stderr, std::wstring_view text);

    // The common writing step: a first draw, a redraw, a plain line (none of the three flags) or a final line.
    static void write(std::wstring_view text, bool to_stderr, bool first, bool redraw, bool final);

    // While a transfer runs.
    static void start_display();
    static void stop_display();

    // A console question: takes a hold on the line (ending a shown progress line) while display is on, and gives
    // it back afterwards. Returns whether a hold was taken; pass that to release_line.
    static bool hold_line();
    static void release_line(bool held);
    // Whether entering or leaving a line ever found the nesting count inconsistent.
    static bool nesting_error();

  private:
    static bool progress_wanted();
    template <class... Args>
    static std::optional<std::wstring> format_text(std::wstring_view format, const Args&... args) {
        if (!is_initialized()) return std::nullopt;
        try {
            return ivra::format_printf(format, args...);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// Width in columns of the terminal on standard output (80 for a terminal that does not know its size); 0 when it
// is not a terminal.
std::int32_t get_console_width();

// SIGINT and SIGTERM end waits and are recorded for the transports and the node endpoint to see.
void install_signal_handlers();

// The WebSocket library's log emitter (register it with the level mask websock_log_levels): its lines go into the
// application log as "[lws] " LETTER ":" TEXT, trailing line ends removed.
inline constexpr int websock_log_levels = 1039;  // errors, warnings, notices, information, user messages
void websock_log_emit(int level, const char* line);

// These programs do not run on Windows: both tests answer false.
bool is_windows_version_at_least(std::uint16_t major, std::uint16_t minor);
bool is_windows_server();

}  // namespace kyv
