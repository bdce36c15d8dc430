// Setting KYV_TEST_LOG=1 writes the library's TRACE log to standard error, for investigating a failed test.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/log.h"
#include "runtime/text.h"
#include "zulk/zulk_api.h"

namespace {

class StderrSink : public ivra::LogSink {
  public:
    void write(ivra::LogLevel, std::wstring_view text) override {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%s\n", ivra::text::to_utf8(text).c_str());
    }

  private:
    std::mutex mutex_;
};

const bool installed = [] {
    if (std::getenv("KYV_TEST_LOG") == nullptr) return false;
    static StderrSink sink;
    ivra::set_log_sink(&sink);
    ivra::set_application_log_level(ivra::LogLevel::trace);
    kyv::zulk::zulk_api_set_verbose(std::getenv("KYV_TEST_LOG")[0] == '2');
    return true;
}();

}  // namespace
