// Collects the application log's entries for one test.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace kyv_test {

// Being alive is what makes it capture: construction installs it as the log sink and the
// destructor takes it out. The earlier level is put back, but the sink is reset, not returned to a
// previous one.
class LogCapture : public ivra::LogSink {
  public:
    static constexpr struct ThisThreadOnly {
    } this_thread_only{};

    explicit LogCapture(ivra::LogLevel level = ivra::LogLevel::trace) : LogCapture(level, std::nullopt) {}
    // Keeps only the entries written by the thread that made it.
    LogCapture(ivra::LogLevel level, ThisThreadOnly) : LogCapture(level, std::this_thread::get_id()) {}
    // The log holds this object's address, and a copy's destructor would reset the sink under the
    // original.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() override {
        ivra::reset_log_sink();
        ivra::set_application_log_level(before_);
    }
    void write(ivra::LogLevel, std::wstring_view text) override {
        // Read without the mutex, which is fine because only_ is const and set before the sink is
        // installed.
        if (only_ && *only_ != std::this_thread::get_id()) return;
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::wstring> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::wstring_view part) const {
        // lines() returns a copy, so the search runs without holding the lock.
        for (const auto& line : lines()) {
            if (line.find(part) != std::wstring::npos) return true;
        }
        return false;
    }

  private:
    LogCapture(ivra::LogLevel level, std::optional<std::thread::id> only)
        : before_(ivra::application_log_level()), only_(only) {
        ivra::set_application_log_level(level);
        ivra::set_log_sink(this);
    }

    ivra::LogLevel before_;
    const std::optional<std::thread::id> only_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace kyv_test
