#include "runtime/log.h"

#include <atomic>

#include "runtime/console.h"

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

std::wstring tagged(std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) {
    std::wstring text(owner);
    text += L":L";
    text += std::to_wstring(line);
    text += L':';
    text += message;
    return text;
}

}  // namespace

LogLevel application_log_level() noexcept {
    return configured_level.load(std::memory_order_relaxed);
}
void set_application_log_level(LogLevel level) noexcept {
    configured_level.store(level, std::memory_order_relaxed);
}
bool investigation_enabled() noexcept {
    return investigation.load(std::memory_order_relaxed);
}
void set_investigation(bool on) noexcept {
    investigation.store(on, std::memory_order_relaxed);
}
void set_log_sink(LogSink* sink) noexcept {
    installed_sink.store(sink, std::memory_order_release);
}
void reset_log_sink() noexcept {
    installed_sink.store(&console_sink, std::memory_order_release);
}
void set_investigation_sink(LogSink* sink) noexcept {
    investigation_sink.store(sink, std::memory_order_release);
}

void log_write(LogLevel level, std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) noexcept {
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
    LogSink* sink = investigation_sink.load(std::memory_order_acquire);
    if (sink == nullptr) sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    try {
        sink->write(LogLevel::debug, tagged(owner, line, message));
    } catch (...) {
    }
}

}  // namespace ivra
