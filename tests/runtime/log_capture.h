// Collects the application log's entries for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace kyv_test {

class LogCapture : public ivra::LogSink {
  public:
    explicit LogCapture(ivra::LogLevel level = ivra::LogLevel::trace) : before_(ivra::application_log_level()) {
        ivra::set_application_log_level(level);
        ivra::set_log_sink(this);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() override {
        ivra::reset_log_sink();
        ivra::set_application_log_level(before_);
    }
    void write(ivra::LogLevel, std::wstring_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::wstring> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::wstring_view part) const {
        for (const auto& line : lines()) {
            if (line.find(part) != std::wstring::npos) return true;
        }
        return false;
    }

  private:
    ivra::LogLevel before_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace kyv_test
