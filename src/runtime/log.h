// The application log. Each entry point writes at one fixed level, and only when the configured level lets that
// level through; it tests the level before it formats anything. Formats are wide printf formats ("%ls", "%hs",
// "%d"), checked against their arguments at run time by {fmt}; narrow string arguments are taken as UTF-8.
//
//   ivra::log_info(L"_kyv::transport::KyvtNetworkEndPoint", L"connect %ls:%u", host, port);
//
// The source line comes from the call site.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>
#include <fmt/xchar.h>

#include "runtime/text.h"

namespace ivra {

class IvraException;

enum class LogLevel : std::uint8_t {
    trace = 1,
    debug = 2,
    info = 3,
    warning = 4,
    err = 5,
    crit = 6,
    alert = 7,
    emerg = 8
};

// A wide format together with the place of the call that passed it. A format given as a pointer is measured only
// when an entry is written, so that a call whose level is off costs no pass over its text.
struct LogFormat {
    std::source_location where;
    LogFormat(const wchar_t* format, std::source_location here = std::source_location::current())
        : where(here), pointer_(format) {}
    LogFormat(std::wstring_view format, std::source_location here = std::source_location::current())
        : where(here), view_(format) {}
    std::wstring_view text() const noexcept { return pointer_ != nullptr ? std::wstring_view(pointer_) : view_; }

  private:
    const wchar_t* pointer_ = nullptr;
    std::wstring_view view_;
};

// Where finished log lines go. The runtime's log files implement it; tests may install their own.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // `text` is the entry's text: "CLASS:LLINE:MESSAGE" for TRACE and DEBUG, the message alone otherwise.
    virtual void write(LogLevel level, std::wstring_view text) = 0;
};

// The configured application level (default INFO) and the investigation channel (off by default).
// Until a program installs its own sink, the application log writes INFO and heavier entries to standard output,
// the message alone on a line ("%ls\n"), unless the console writers are muted (runtime/console.h).
LogLevel application_log_level() noexcept;
void set_application_log_level(LogLevel level) noexcept;
bool investigation_enabled() noexcept;
void set_investigation(bool on) noexcept;
// Holds the investigation channel shut on this thread while it lives: a message or body that is only measured
// (encoded to count its bytes) leaves no trace, so every writer traces once, when it writes for real.
class InvestigationPause {
  public:
    InvestigationPause() noexcept;
    ~InvestigationPause();
    InvestigationPause(const InvestigationPause&) = delete;
    InvestigationPause& operator=(const InvestigationPause&) = delete;
};
// The sink of the application log; nullptr drops every entry. The sink must outlive its installation.
void set_log_sink(LogSink* sink) noexcept;
// Back to the console writers of a program that has installed nothing.
void reset_log_sink() noexcept;
// The investigation channel's own sink; while none is installed, its entries go to the application log's sink.
void set_investigation_sink(LogSink* sink) noexcept;

// The level of a configured name ("DEBUG", "info", ...; case is ignored). TRACE cannot be configured, and it and
// every unknown name mean INFO.
LogLevel parse_log_level(std::wstring_view name) noexcept;

inline bool log_enabled(LogLevel level) noexcept {
    return level >= application_log_level();
}

// Writes one entry without testing the level. Never throws.
void log_write(LogLevel level, std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) noexcept;
void log_write_investigation(std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) noexcept;

namespace detail {
template <class T>
decltype(auto) log_argument(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
        return text::from_utf8(std::string_view(value));
    } else {
        return (value);
    }
}
}  // namespace detail

// printf-style formatting of a wide format; narrow strings are converted first. Never pass user text as a format.
template <class... Args>
std::wstring format_printf(std::wstring_view format, const Args&... args) {
    return fmt::sprintf(format, detail::log_argument(args)...);
}

namespace detail {
// The formatted text, or the format itself when formatting fails: a log call never throws.
template <class... Args>
std::wstring log_text(std::wstring_view format, const Args&... args) noexcept {
    try {
        return format_printf(format, args...);
    } catch (...) {
        try {
            return std::wstring(format);
        } catch (...) {
            return {};
        }
    }
}
}  // namespace detail

template <class... Args>
void log_at(LogLevel level, std::wstring_view owner, LogFormat format, const Args&... args) noexcept {
    if (!log_enabled(level)) return;
    log_write(level, owner, format.where.line(), detail::log_text(format.text(), args...));
}

template <class... Args>
void log_trace(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_at(LogLevel::trace, owner, format, args...);
}
template <class... Args>
void log_debug(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_at(LogLevel::debug, owner, format, args...);
}
template <class... Args>
void log_info(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_at(LogLevel::info, owner, format, args...);
}
template <class... Args>
void log_warning(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_at(LogLevel::warning, owner, format, args...);
}
template <class... Args>
void log_err(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_at(LogLevel::err, owner, format, args...);
}
// INFO whatever the configured level: "Internal error." and unexpected exceptions while closing or joining.
template <class... Args>
void log_info_always(std::wstring_view owner, LogFormat format, const Args&... args) {
    log_write(LogLevel::info, owner, format.where.line(), detail::log_text(format.text(), args...));
}
// A caught exception: its combined message at INFO when the configured level is above DEBUG, else its what() text
// at DEBUG.
void log_caught(std::wstring_view owner, const IvraException& caught,
                std::source_location where = std::source_location::current()) noexcept;

// The investigation channel: DEBUG entries, written only when investigation was asked for.
template <class... Args>
void log_investigation(std::wstring_view owner, LogFormat format, const Args&... args) {
    if (!investigation_enabled()) return;
    log_write_investigation(owner, format.where.line(), detail::log_text(format.text(), args...));
}

}  // namespace ivra
