#include <gtest/gtest.h>

#include "base/bandwidth_manager.h"
#include "runtime/exception.h"
#include "transport/channel_context.h"

namespace kyv {
namespace {

using std::chrono::microseconds;

TEST(ChannelContext, GrantsTheQuotaOfASliceThenNothingUntilTheSliceEnds) {
    KyvtBandwidthManagedChannelContext c;
    const SteadyTime t0 = steady_now();
    c.set_bwmgt(1'000'000, t0);  // 31,250 bytes per slice
    EXPECT_EQ(c.acquire(20'000, t0), 20'000);
    EXPECT_EQ(c.acquire(20'000, t0 + microseconds(10)), 11'250);
    EXPECT_EQ(c.acquire(1, t0 + microseconds(20)), 0);
    // The request that ends the slice is still served from the old remainder; the next one from the new quota.
    EXPECT_EQ(c.acquire(1, t0 + microseconds(250'000)), 0);
    EXPECT_EQ(c.acquire(40'000, t0 + microseconds(250'001)), 31'250);
}

TEST(ChannelContext, LimitsAboveTenGigabitMeanUnlimited) {
    KyvtBandwidthManagedChannelContext c;
    c.set_bwmgt(10'000'000'000);
    EXPECT_EQ(c.limit(), 10'000'000'000);
    EXPECT_EQ(c.acquire(2'000'000'000), 312'500'000);
    c.set_bwmgt(10'000'000'001);
    EXPECT_EQ(c.limit(), KyvtBandwidthManagedChannelContext::unlimited);
    EXPECT_EQ(c.acquire(2'000'000'000), 2'000'000'000);
    EXPECT_THROW(c.acquire(-1), ivra::IvraIllegalArgumentException);
}

struct FixedBudget : BandwidthBudget {
    std::int32_t grant;
    explicit FixedBudget(std::int32_t g) : grant(g) {}
    std::int32_t acquire(std::int32_t bytes) override { return std::min(bytes, grant); }
};

TEST(ChannelContext, ParentGetsBackWhatTheProcessBudgetRefused) {
    KyvtBandwidthManagedChannelContext parent(Direction::outbound, true);
    KyvtBandwidthManagedChannelContext child;
    const SteadyTime t0 = steady_now();
    parent.set_bwmgt(5'000 << 5, t0);  // 5,000 bytes per slice
    FixedBudget budget(3'000);
    child.set_parent(&parent);
    child.set_manager(&budget);
    EXPECT_EQ(child.acquire(5'000, t0), 3'000);
    // The parent booked only 3,000: 2,000 are left for the next request of this slice.
    budget.grant = 1'000'000;
    EXPECT_EQ(child.acquire(5'000, t0), 2'000);
    EXPECT_EQ(child.acquire(5'000, t0), 0);
}

TEST(ChannelContext, LoadManagementTakesTheProcessWideBudget) {
    KyvtBandwidthManager::reset_instance(KyvtBandwidthManager::outbound);  // as configured here: grants nothing
    KyvtBandwidthManagedChannelContext c;
    c.attach_manager();
    EXPECT_EQ(c.acquire(1'000), 0);
    c.set_manager(nullptr);
    EXPECT_EQ(c.acquire(1'000), 1'000);
}

TEST(ChannelContext, OutOfBudgetWaitsToTheEndOfTheSlice) {
    KyvtBandwidthManagedChannelContext c;
    c.set_bwmgt(1'000'000);
    EXPECT_EQ(c.time_to_refill(), microseconds(0));
    c.acquire(31'250);
    const auto wait = c.time_to_refill();
    EXPECT_GT(wait, microseconds(0));
    EXPECT_LE(wait, microseconds(250'000));
}

TEST(ThroughputQueue, CountsSamplesInTheWindowButNeverTheOldest) {
    KyvtThroughputQueue q;
    bool covered = true;
    const SteadyTime now = steady_now();
    EXPECT_EQ(q.compute_throughput(1'000'000, &covered, now), 0.0);
    EXPECT_FALSE(covered);
    EXPECT_EQ(q.compute_throughput(0, &covered, now), 0.0);
    EXPECT_TRUE(covered);

    q.record(now - microseconds(400'000), 250'000, 250'000);
    q.record(now - microseconds(100'000), 250'000, 250'000);
    EXPECT_DOUBLE_EQ(q.compute_throughput(1'000'000, &covered, now), 8'000'000.0);
    EXPECT_FALSE(covered);

    // A full ring keeps the newest 40; samples outside the window are walked but not counted.
    for (int i = 0; i < 45; ++i) q.record(now - microseconds(45 - i), 250'000, i < 44 ? 1'000 : 2'000);
    EXPECT_DOUBLE_EQ(q.compute_throughput(500'000, &covered, now), (1'000 + 2'000) * 8 * 1000 / 500.0);
    EXPECT_TRUE(covered);
}

TEST(ChannelContext, FinishedSlicesBecomeSamples) {
    KyvtBandwidthManagedChannelContext c;  // unlimited: grants in full and still records
    const SteadyTime t0 = steady_now();
    c.set_bwmgt(-1, t0);
    EXPECT_EQ(c.acquire(1'000, t0), 1'000);
    EXPECT_EQ(c.acquire(0, t0 + microseconds(250'000)), 0);  // ends the first slice
    EXPECT_EQ(c.acquire(500, t0 + microseconds(300'000)), 500);
    EXPECT_EQ(c.acquire(0, t0 + microseconds(500'000)), 0);  // ends the second
    bool covered = false;
    // Only the newer sample counts (the first sits at the head).
    EXPECT_DOUBLE_EQ(c.throughput().compute_throughput(1'000'000, &covered, t0 + microseconds(500'000)),
                     500 * 8 * 1000 / 250.0);
}

}  // namespace
}  // namespace kyv
