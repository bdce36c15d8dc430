// The bandwidth budget of one direction of one channel. A context grants at most its quota per quarter-second
// slice (limit >> 5 bytes: bits to bytes, four slices a second), then takes the same bytes from its session-level
// parent, and finally from the process-wide budget of its direction when load management attached one. Each
// finished slice is booked as one sample in the context's throughput queue.
//
// Lock order: child context, parent context, process-wide budget, throughput queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "transport/clock.h"
#include "transport/throughput_queue.h"

namespace kyv {

enum class Direction : std::uint8_t { outbound = 0, inbound = 1 };

// A process-wide budget of one direction: the global bandwidth manager of that direction (`attach_manager`).
class BandwidthBudget {
  public:
    virtual ~BandwidthBudget() = default;
    virtual std::int32_t acquire(std::int32_t bytes) = 0;
};

class KyvtBandwidthManagedChannelContext {
  public:
    static constexpr std::int64_t unlimited = -1;
    static constexpr std::int64_t slice_usec = 250'000;
    // Limits above this many bit/s mean no limit.
    static constexpr std::int64_t highest_limit = 10'000'000'000;

    explicit KyvtBandwidthManagedChannelContext(Direction direction = Direction::outbound, bool session_level = false);

    // Bytes granted for this request, 0 up to `requested`. Negative requests are refused.
    std::int32_t acquire(std::int32_t requested);
    std::int32_t acquire(std::int32_t requested, SteadyTime now);
    void set_bwmgt(std::int64_t limit_bps);
    void set_bwmgt(std::int64_t limit_bps, SteadyTime now);
    // Links the context to the process-wide bandwidth manager of its direction.
    void attach_manager();
    void set_manager(BandwidthBudget* manager);
    void set_parent(KyvtBandwidthManagedChannelContext* parent);

    // How long a caller that was granted nothing should sleep before asking again: to the end of the slice of the
    // context that ran out, or not at all when the next request will be served or will start a new slice.
    std::chrono::microseconds time_to_refill() const;

    std::int64_t limit() const;
    Direction direction() const noexcept { return direction_; }
    KyvtThroughputQueue& throughput() noexcept { return queue_; }
    const KyvtThroughputQueue& throughput() const noexcept { return queue_; }

  private:
    void give_back(std::int64_t bytes);
    void end_slice_if_due(SteadyTime now);
    const wchar_t* direction_word() const noexcept;

    const bool session_level_;
    const Direction direction_;
    KyvtThroughputQueue queue_;
    mutable std::mutex mutex_;  // guards every field below
    BandwidthBudget* manager_ = nullptr;
    KyvtBandwidthManagedChannelContext* parent_ = nullptr;
    std::int64_t limit_ = unlimited;
    std::int64_t quota_ = 0;
    std::int64_t remaining_ = 0;
    std::int64_t slice_bytes_ = 0;
    SteadyTime slice_start_ = steady_now();
};

}  // namespace kyv
