#include "runtime/log.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "runtime/console.h"
#include "runtime/exception.h"

namespace ivra {

namespace {

// The writers of a program that has installed no log: INFO and heavier messages, one a line, on standard output.
class ConsoleLogSink : public LogSink {
  public:
    void write(LogLevel level, std::wstring_view text) override {
        if (level < LogLevel::info || console_log_muted()) return;
        std::wstring line(text);
        line += L'\n';
        console_write(ConsoleStream::out, line);
    }
};

ConsoleLogSink console_sink;
std::atomic<LogLevel> configured_level{LogLevel::info};
std::atomic<bool> investigation{false};
std::atomic<LogSink*> installed_sink{&console_sink};
std::atomic<LogSink*> investigation_sink{nullptr};
// Held shared while an entry is written; a sink taken out waits for the entries still going into it, so that it may
// go once its replacement returns.
std::shared_mutex sink_in_use;
thread_local unsigned investigation_paused = 0;

std::wstring tagged(std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) {
    std::wstring text(owner);
    text += L":L";
    text += std::to_wstring(line);
    text += L':';
    text += message;
    return text;
}

// Once this returns, no entry is still being written to the sink the slot held.
void replace_sink(std::atomic<LogSink*>& slot, LogSink* sink) noexcept {
    slot.store(sink, std::memory_order_release);
    std::lock_guard drained(sink_in_use);
}

}  // namespace

LogLevel application_log_level() noexcept {
    return configured_level.load(std::memory_order_relaxed);
}
void set_application_log_level(LogLevel level) noexcept {
    configured_level.store(level, std::memory_order_relaxed);
}
bool investigation_enabled() noexcept {
    return investigation_paused == 0 && investigation.load(std::memory_order_relaxed);
}
InvestigationPause::InvestigationPause() noexcept {
    ++investigation_paused;
}
InvestigationPause::~InvestigationPause() {
    --investigation_paused;
}
void set_investigation(bool on) noexcept {
    investigation.store(on, std::memory_order_relaxed);
}
void set_log_sink(LogSink* sink) noexcept {
    replace_sink(installed_sink, sink);
}
void reset_log_sink() noexcept {
    replace_sink(installed_sink, &console_sink);
}
void set_investigation_sink(LogSink* sink) noexcept {
    replace_sink(investigation_sink, sink);
}

LogLevel parse_log_level(std::wstring_view name) noexcept {
    struct Named {
        std::wstring_view name;
        LogLevel level;
    };
    static constexpr Named levels[] = {{L"EMERG", LogLevel::emerg},     {L"ALERT", LogLevel::alert},
                                       {L"CRIT", LogLevel::crit},       {L"ERR", LogLevel::err},
                                       {L"WARNING", LogLevel::warning}, {L"INFO", LogLevel::info},
                                       {L"DEBUG", LogLevel::debug}};
    for (const auto& named : levels) {
        if (text::iequals_ascii(name, named.name)) return named.level;
    }
    return LogLevel::info;
}

void log_caught(std::wstring_view owner, const IvraException& caught, std::source_location where) noexcept {
    try {
        if (application_log_level() > LogLevel::debug) {
            if (log_enabled(LogLevel::info)) log_write(LogLevel::info, owner, where.line(), caught.full_message());
        } else {
            log_write(LogLevel::debug, owner, where.line(), text::from_utf8(caught.what()));
        }
    } catch (...) {
    }
}

void log_write(LogLevel level, std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) noexcept {
    std::shared_lock writing(sink_in_use);
    LogSink* sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    try {
        if (level <= LogLevel::debug) {
            sink->write(level, tagged(owner, line, message));
        } else {
            sink->write(level, message);
        }
    } catch (...) {
        // A log entry that cannot be written is dropped; the caller goes on.
    }
}

void log_write_investigation(std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) noexcept {
    std::shared_lock writing(sink_in_use);
    LogSink* sink = investigation_sink.load(std::memory_order_acquire);
    if (sink == nullptr) sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    try {
        sink->write(LogLevel::debug, tagged(owner, line, message));
    } catch (...) {
    }
}

}  // namespace ivra
