// The bytes granted per quarter-second slice over the last 40 slices, from which the current throughput is
// computed. A ring of fixed samples: recording overwrites the oldest once the ring is full.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "transport/clock.h"

namespace kyv {

class KyvtThroughputQueue {
  public:
    static constexpr std::int32_t capacity = 40;
    static constexpr std::uint32_t default_period_usec = 250'000;

    void record(SteadyTime time, std::uint32_t period_usec, std::int64_t bytes);
    // Bit/s over the samples recorded within the last `window_usec` (at most 39 count: the walk stops before the
    // oldest). `covered`, when given, tells whether the samples walked span the whole window.
    double compute_throughput(std::int32_t window_usec, bool* covered) const;
    double compute_throughput(std::int32_t window_usec, bool* covered, SteadyTime now) const;

    std::uint32_t period_usec() const noexcept { return default_period_usec; }

  private:
    struct Sample {
        SteadyTime time{};
        std::uint32_t period_usec = 0;
        std::int64_t bytes = -1;  // -1: empty slot
    };

    mutable std::mutex mutex_;  // guards everything below
    std::array<Sample, capacity> samples_{};
    std::int32_t head_ = 0;
    std::int32_t tail_ = 0;
    std::int32_t filled_ = 0;
};

}  // namespace kyv
