// The bandwidth limiter that the file reader and the file writer put in front of their disk I/O. A limit in bits
// per second becomes a quota of limit / 32 bytes for each slice of 250 ms (limit / 8 bytes a second); a request is
// granted what is left of the quota, and 0 means wait and ask again. A slice always grants at least one byte, so
// that a very low limit still moves. Several reader or writer threads may share one limiter; the mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace kyv {

class KyvdTransferIOManagedContext {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdTransferIOManagedContext";
    static constexpr std::chrono::microseconds slice{250000};
    using Clock = std::function<std::chrono::microseconds()>;

    // Without a limit; `clock` (steady by default) tells the time for the slices.
    explicit KyvdTransferIOManagedContext(Clock clock = {});

    // Bits per second; negative means none.
    void set_bw_manager(std::int64_t limit);
    // The number of the `n` bytes that may be consumed now. A negative `n`: IvraIllegalArgumentException.
    std::int64_t acquire(std::int64_t n);

  private:
    std::int64_t slice_quota() const noexcept;

    Clock clock_;
    std::mutex mutex_;  // guards the fields below
    std::int64_t limit_ = -1;
    std::int64_t quota_ = 0;
    std::int64_t total_ = 0;
    std::chrono::microseconds slice_start_{0};
};

}  // namespace kyv
