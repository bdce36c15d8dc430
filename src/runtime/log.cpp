#include "runtime/log.h"

#include <atomic>

namespace ivra {

namespace {
std::atomic<LogLevel> configured_level{LogLevel::info};
std::atomic<bool> investigation{false};
std::atomic<LogSink*> installed_sink{nullptr};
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

void log_write(LogLevel level, std::wstring_view owner, std::uint_least32_t line, std::wstring_view message) {
    LogSink* sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    if (level <= LogLevel::debug) {
        std::wstring text(owner);
        text += L":L";
        text += std::to_wstring(line);
        text += L':';
        text += message;
        sink->write(level, text);
    } else {
        sink->write(level, message);
    }
}

}  // namespace ivra
