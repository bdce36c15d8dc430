// The two process-wide transfer budgets, one per direction: instance 0 outbound, instance 1 inbound. A channel
// context asks its manager for bytes; the manager grants at most what is left of its quota for the current
// quarter-second period and refills the quota when a period has passed.
//
// As these programs configure them (reset leaves limit 0 and quota 0), the managers grant nothing: they must never
// be attached to a channel that carries network traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace kyv {

class KyvtBandwidthManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::transport::KyvtBandwidthManager";
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds period{250'000};
    static constexpr std::int64_t unlimited = -1;

    static constexpr std::uint8_t outbound = 0;
    static constexpr std::uint8_t inbound = 1;

    // Instance 0 or 1; another number: IvraIllegalArgumentException.
    static KyvtBandwidthManager& instance(std::uint8_t number);
    // Open, with a zeroed budget (limit 0, quota 0).
    static void reset_instance(std::uint8_t number);
    // Closed: every later request is granted 0.
    static void close_instance(std::uint8_t number);

    // Bytes granted, 0 to `requested`. A negative request: IvraIllegalArgumentException; open without a budget
    // block: IvraIllegalStateException. Any thread may call it.
    std::int32_t acquire(std::int32_t requested) { return acquire_at(requested, Clock::now()); }
    std::int32_t acquire_at(std::int32_t requested, Clock::time_point now);

    // The budget a process that shares it with others writes into the block; nothing in these programs does.
    void set_budget(std::int64_t limit, std::int64_t quota);

    KyvtBandwidthManager() = default;
    KyvtBandwidthManager(const KyvtBandwidthManager&) = delete;
    KyvtBandwidthManager& operator=(const KyvtBandwidthManager&) = delete;

  private:
    struct BudgetBlock {
        std::uint32_t reference_count = 0;
        std::int64_t limit = 0;  // unlimited, or the quota applies
        std::int64_t quota = 0;  // bytes per period
        std::int64_t remaining = 0;
        std::int64_t total = 0;  // granted in the current period
        Clock::time_point period_start{};
    };

    void reset(std::uint8_t number);
    void close();
    void _refill();

    std::mutex mutex_;  // guards everything below
    std::uint8_t number_ = 0;
    bool left_over_notice_ = false;
    bool closed_ = false;
    BudgetBlock local_;
    BudgetBlock* active_ = nullptr;
};

}  // namespace kyv
