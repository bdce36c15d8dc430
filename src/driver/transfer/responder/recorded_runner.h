// A receiving-side worker module that keeps a statistics record (the counters of its statistics line) and, when
// its line shows them, counts its idle waits and their time in two of the record's counters.
//
// Threads: the record has its own mutex; the module's thread counts, the driver copies it out from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "driver/runner.h"
#include "driver/transfer/common/driver_statistics.h"

namespace kyv::driver::transfer::responder {

class KyvdtrRecordedRunner : public KyvdRunner {
  public:
    struct SleepCounters {
        std::size_t usec;
        std::size_t count;
    };

    KyvdtrRecordedRunner(std::wstring module_class, std::optional<SleepCounters> sleeps)
        : KyvdRunner(std::move(module_class)), sleeps_(sleeps) {}

    KyvdtRecordCopy copy_statistics() const { return statistics_.copy(); }

  protected:
    void idle_wait(std::chrono::microseconds limit) override {
        if (!sleeps_) return KyvdRunner::idle_wait(limit);
        const auto since = std::chrono::steady_clock::now();
        KyvdRunner::idle_wait(limit);
        statistics_.add_timed(sleeps_->usec, usec_since(since), sleeps_->count, 1);
    }
    static std::int64_t usec_since(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
    }

    KyvdtModuleRecord statistics_;

  private:
    std::optional<SleepCounters> sleeps_;
};

}  // namespace kyv::driver::transfer::responder
