#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "transport/throughput_optimizer.h"

namespace kyv {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

struct Optimizer : ::testing::Test {
    KyvtThroughputBasedOptimizer o;
    SteadyTime now = steady_now();
    Optimizer() {
        o.setup_header_range(4096, 65536);
        o.setup_content_range(4096, 65536);
    }
    // Runs one measurement period with the proposed sizes and the given throughput.
    bool period(double throughput) {
        o.notify_used_size(o.next_h, 1, now);
        o.notify_used_size(o.next_c, 2, now);
        o.perf_indicator = throughput;
        o.perf_valid = true;
        now += seconds(6);
        return o.perform_usize_evt(now);
    }
};

TEST_F(Optimizer, StepsHalfwayToTheMaximumWhileThroughputHolds) {
    ASSERT_TRUE(period(100));
    EXPECT_EQ(o.next_h, 34816u);
    EXPECT_EQ(o.next_c, 34816u);
    ASSERT_TRUE(period(100));  // equal counts as better
    EXPECT_EQ(o.next_h, 50176u);
    std::vector<std::uint32_t> steps;  // 63616 + 65536 halves to 64576, less than 1024 short: the maximum
    while (o.next_h != 65536u) {
        ASSERT_TRUE(period(200));
        steps.push_back(o.next_h);
    }
    EXPECT_EQ(steps, (std::vector<std::uint32_t>{57856, 61696, 63616, 65536}));
}

TEST_F(Optimizer, ReturnsToTheBestPairWhenThroughputFalls) {
    ASSERT_TRUE(period(100));
    ASSERT_TRUE(period(300));  // 34816 is best now
    ASSERT_TRUE(period(200));  // worse: back to the best
    EXPECT_EQ(o.next_h, 34816u);
    EXPECT_EQ(o.next_c, 34816u);
    EXPECT_FALSE(period(500));  // the best pair again: nothing more to do
}

TEST_F(Optimizer, WaitsSixSecondsAndIgnoresNotificationsMeanwhile) {
    o.notify_used_size(5000, 1, now);  // differs from the proposal: logged, but used
    o.notify_used_size(4096, 2, now);
    o.notify_used_size(9999, 1, now);  // measuring: ignored
    o.perf_indicator = 1;
    o.perf_valid = true;
    EXPECT_FALSE(o.perform_usize_evt(now + microseconds(5'999'999)));
    EXPECT_TRUE(o.perform_usize_evt(now + microseconds(6'000'000)));
    EXPECT_THROW(o.notify_used_size(1, 3, now), ivra::IvraIllegalArgumentException);
    KyvtThroughputBasedOptimizer idle;
    EXPECT_THROW(idle.notify_used_size(1, 1), ivra::IvraIllegalStateException);
    EXPECT_FALSE(idle.perform_usize_evt());
}

}  // namespace
}  // namespace kyv
