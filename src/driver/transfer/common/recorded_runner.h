// A worker module that keeps a statistics record (the counters of its statistics line) and, when its line shows
// them, counts its idle waits and their time in two of the record's counters. `Runner` is the module's runner
// base: KyvdRunner itself on the receiving side, the sending side's module step.
//
// Threads: the record has its own mutex; the module's thread counts, the driver copies it out from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "driver/runner.h"
#include "driver/transfer/common/driver_statistics.h"

namespace kyv::driver::transfer {

struct SleepCounters {
    std::size_t usec;
    std::size_t count;
};

template <class Runner>
class KyvdtRecordedRunner : public Runner {
  public:
    template <class... Args>
    explicit KyvdtRecordedRunner(std::optional<SleepCounters> sleeps, Args&&... runner_arguments)
        : Runner(std::forward<Args>(runner_arguments)...), sleeps_(sleeps) {}

    KyvdtRecordCopy copy_statistics() const { return statistics_.copy(); }

  protected:
    void idle_wait(std::chrono::microseconds limit) override {
        if (!sleeps_) return Runner::idle_wait(limit);
        const auto since = std::chrono::steady_clock::now();
        Runner::idle_wait(limit);
        statistics_.add_timed(sleeps_->usec, usec_since(since), sleeps_->count, 1);
    }
    static std::int64_t usec_since(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
    }

    KyvdtModuleRecord statistics_;

  private:
    std::optional<SleepCounters> sleeps_;
};

}  // namespace kyv::driver::transfer
