/*
 * Writes whole console lines for several threads and keeps a redrawn progress line from mixing
 * with them. The operations load the published Logger, return if there is none, and work under its
 * mutex. write handles progress, final and plain lines; enter_line and leave_line count the holds
 * on the line, and progress is dropped while a hold lasts. start_display and stop_display switch
 * the progress handling. The remaining functions measure the terminal, install stop signals and
 * pass WebSocket library lines to the application log.
 */
#include "base/terminal_logger.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/signals.h"
#include "platform/terminal.h"
#include "runtime/log.h"
#include "runtime/output.h"

namespace kyv {

namespace {

struct Logger {
    std::unique_ptr<ivra::OutputSink> out;
    std::unique_ptr<ivra::OutputSink> err;
    std::recursive_mutex mutex;  // guards everything below
    bool quiet = false;
    bool progress_allowed = true;
    bool final_allowed = true;
    bool display = false;
    bool line_open = false;
    std::int32_t nesting = 0;
    bool nesting_error = false;
    bool progress_shown = false;
    std::int32_t width = 0;

    // Caller holds the mutex.
    bool enter_line() {
        // Two states are consistent: a closed line with count 0, and an open line with a positive
        // count. In another state no hold is taken, so the caller must not call leave_line, and
        // nesting_error stays set from then on.
        if (line_open ? (nesting == 0 || nesting == -1) : nesting != 0) {
            nesting_error = true;
            return false;
        }
        line_open = true;
        ++nesting;
        end_progress_line();
        return true;
    }
    void leave_line() {
        if (!line_open || nesting == 0) {
            nesting_error = true;
            return;
        }
        // Holds may nest: two entries raise the count to 2, and the line opens for progress again
        // only after both have left.
        if (--nesting == 0) line_open = false;
    }
    void end_progress_line() {
        if (!progress_shown) return;
        out->write(L"\n");
        progress_shown = false;
    }
    // The width for a progress draw; a changed width ends the shown progress line first.
    std::int32_t check_width() {
        // With no line shown the answer is 0, which the caller stores as the width. The next
        // redraw then skips the comparison and stores, say, 80. If the terminal is 100 columns
        // wide at the redraw after that, the old line is ended and drawing goes on below it, as a
        // carriage return cannot reach back over rewrapped rows.
        if (!progress_shown) return 0;
        std::int32_t w = get_console_width();
        if (width != 0 && width != w) end_progress_line();
        return w;
    }
    void draw(std::wstring_view text, bool redraw) {
        out->write(redraw ? L"\r" + std::wstring(text) : std::wstring(text));
        progress_shown = true;
    }
};

// Published once initialise succeeds; never freed.
std::atomic<Logger*> logger{nullptr};
// Lets concurrent initialize calls create one Logger between them.
std::mutex initialize_mutex;

}  // namespace

bool KyvTerminalLogger::initialize() {
    std::lock_guard lock(initialize_mutex);
    if (logger.load()) return true;
    auto created = std::make_unique<Logger>();
    created->out = ivra::output_open(L"-");
    created->err = ivra::output_open(L"!");
    // The unfinished Logger is freed on this return and nothing is published, so initialize can be
    // called again.
    if (!created->out || !created->err) return false;
    created->width = get_console_width();
    logger.store(created.release(), std::memory_order_release);
    return true;
}

bool KyvTerminalLogger::is_initialized() noexcept {
    return logger.load(std::memory_order_acquire) != nullptr;
}

void KyvTerminalLogger::set_quiet(bool quiet) {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return;
    std::lock_guard lock(l->mutex);
    l->quiet = quiet;
}

bool KyvTerminalLogger::is_quiet() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return false;
    std::lock_guard lock(l->mutex);
    return l->quiet;
}

bool KyvTerminalLogger::progress_wanted() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return false;
    std::lock_guard lock(l->mutex);
    return !l->quiet;
}

void KyvTerminalLogger::print_text(bool to_stderr, std::wstring_view text) {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return;
    {
        std::lock_guard lock(l->mutex);
        // The quiet test for plain lines is made here, because write does not look at the flag;
        // code that calls write directly must test it first.
        if (l->quiet && !to_stderr) return;
    }
    write(text, to_stderr, false, false, false);
}

void KyvTerminalLogger::write(std::wstring_view text, bool to_stderr, bool first, bool redraw, bool final) {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return;
    std::lock_guard lock(l->mutex);
    // False while a plain line or a console question has the line, which is how progress and final
    // lines come to be dropped then.
    bool drawing = l->display && !l->line_open;
    if (first || redraw) {
        if (!drawing || !l->progress_allowed) return;
        std::int32_t w = l->check_width();
        l->draw(text, redraw);
        l->width = w;
    } else if (final) {
        if (!drawing || !l->final_allowed) return;
        if (l->progress_allowed) {
            std::int32_t w = l->check_width();
            // progress_shown is read after check_width: if a changed width has just ended the
            // line, the text starts on the fresh row without a carriage return.
            l->draw(text, l->progress_shown);
            l->width = w;
            l->out->write(L"\n");
            l->progress_shown = false;
        } else {
            l->out->write(std::wstring(text) + L'\n');
        }
    } else {
        // Entering ends a shown progress line, even for standard error, since both streams may
        // reach the same terminal. If a question already holds the line, the text is still
        // written, just without a hold of its own.
        bool entered = drawing && l->enter_line();
        (to_stderr ? l->err : l->out)->write(std::wstring(text) + L'\n');
        if (entered) l->leave_line();
    }
}

void KyvTerminalLogger::start_display() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return;
    std::lock_guard lock(l->mutex);
    l->display = true;
    l->line_open = false;
}

void KyvTerminalLogger::stop_display() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return;
    std::lock_guard lock(l->mutex);
    // Ends an unfinished progress line so that later output starts on its own row.
    l->end_progress_line();
    l->display = false;
    l->line_open = false;
}

// The mutex is released on return, so other threads can still print plain lines during the
// question; it is the open line, not the lock, that keeps progress away.
bool KyvTerminalLogger::hold_line() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return false;
    std::lock_guard lock(l->mutex);
    return l->display && l->enter_line();
}

void KyvTerminalLogger::release_line(bool held) {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l || !held) return;
    std::lock_guard lock(l->mutex);
    if (l->display) l->leave_line();
}

bool KyvTerminalLogger::nesting_error() {
    Logger* l = logger.load(std::memory_order_acquire);
    if (!l) return false;
    std::lock_guard lock(l->mutex);
    return l->nesting_error;
}

std::int32_t get_console_width() {
    return ivra::platform::drawing_columns(STDOUT_FILENO);
}

void install_signal_handlers() {
    // The callback only logs, so a handler that cannot be set is not reported to the caller.
    ivra::platform::install_stop_signals([](int signal) {
        ivra::log_info(L"_kyv::_std::signal", L"Setting an new signal handler was failed for a signal of %d.", signal);
    });
}

// Levels are single bits and are compared whole, so a combined or unknown value gets the letter ?
// and is then not logged. For example, level 4 with "ready" and a line end becomes "[lws] N:ready"
// at debug level. Level 16 lies outside websock_log_levels and arrives only under a wider mask.
void websock_log_emit(int level, const char* line) {
    if (line == nullptr || *line == '\0') return;
    const char* letter = "?";
    switch (level) {
        case 1:
            letter = "E";
            break;
        case 2:
            letter = "W";
            break;
        case 4:
            letter = "N";
            break;
        case 8:
            letter = "I";
            break;
        case 16:
            letter = "D";
            break;
        case 1024:
            letter = "U";
            break;
        default:
            break;
    }
    std::string text = "[lws] ";
    text += letter;
    text += ':';
    text += line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    constexpr std::wstring_view owner = L"_kyv::_std::websock";
    switch (level) {
        case 1:
            ivra::log_err(owner, L"%hs", text);
            // The text is passed as an argument, not as the format, so a percent sign in a library
            // line is printed as it stands.
            break;
        case 2:
            ivra::log_warning(owner, L"%hs", text);
            break;
        case 4:
        case 1024:
            ivra::log_debug(owner, L"%hs", text);
            break;
        case 8:
        case 16:
            ivra::log_trace(owner, L"%hs", text);
            break;
        default:
            break;
    }
}

bool is_windows_version_at_least(std::uint16_t, std::uint16_t) {
    return false;
}

bool is_windows_server() {
    return false;
}

}  // namespace kyv
