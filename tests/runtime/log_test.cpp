#include "runtime/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace ivra {
namespace {

// A sink whose writes take a while, telling whether one is under way.
class SlowSink : public LogSink {
  public:
    void write(LogLevel, std::wstring_view) override {
        writing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writing = false;
        ++written;
    }
    std::atomic<bool> writing{false};
    std::atomic<int> written{0};
};

// A sink taken out while another thread writes to it is done with once its replacement returns, so that a sink
// living on a caller's stack may go right after: this holds for the application log and the investigation channel.
TEST(LogSinks, ReplacingASinkWaitsForTheEntryBeingWrittenToIt) {
    const LogLevel before = application_log_level();
    set_application_log_level(LogLevel::info);
    for (bool investigation_channel : {false, true}) {
        SlowSink slow;
        if (investigation_channel) {
            set_investigation_sink(&slow);
        } else {
            set_log_sink(&slow);
        }
        std::thread writer([&] {
            if (investigation_channel) {
                log_write_investigation(L"test", 1, L"slow entry");
            } else {
                log_write(LogLevel::info, L"test", 1, L"slow entry");
            }
        });
        while (!slow.writing) std::this_thread::yield();
        if (investigation_channel) {
            set_investigation_sink(nullptr);
        } else {
            set_log_sink(nullptr);
        }
        EXPECT_FALSE(slow.writing) << (investigation_channel ? "investigation" : "application");
        EXPECT_EQ(slow.written, 1);
        writer.join();
    }
    reset_log_sink();
    set_application_log_level(before);
}

}  // namespace
}  // namespace ivra
