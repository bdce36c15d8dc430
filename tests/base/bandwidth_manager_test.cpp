#include "base/bandwidth_manager.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

using namespace std::chrono_literals;
using BM = KyvtBandwidthManager;

// The tests share the process's two instances; each starts from a reset.
TEST(BandwidthManager, AsConfiguredItGrantsNothing) {
    BM::reset_instance(BM::inbound);
    BM::reset_instance(BM::outbound);
    auto t0 = BM::Clock::now();
    for (auto n : {BM::inbound, BM::outbound}) {
        EXPECT_EQ(BM::instance(n).acquire_at(100, t0), 0);
        EXPECT_EQ(BM::instance(n).acquire_at(100, t0 + 1s), 0);
    }
    EXPECT_THROW(BM::instance(BM::outbound).acquire(-1), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(BM::instance(2), ivra::IvraIllegalArgumentException);
}

TEST(BandwidthManager, QuotaPerQuarterSecond) {
    BM::reset_instance(BM::outbound);
    BM& m = BM::instance(BM::outbound);
    m.set_budget(1000, 1000);
    auto t0 = BM::Clock::now();
    EXPECT_EQ(m.acquire_at(0, t0), 0);  // starts the period
    EXPECT_EQ(m.acquire_at(700, t0), 700);
    EXPECT_EQ(m.acquire_at(500, t0 + 1ms), 300);
    EXPECT_EQ(m.acquire_at(500, t0 + 2ms), 0);
    EXPECT_EQ(m.acquire_at(500, t0 + 249ms), 0);
    // The first request of the next period is still served from the old remainder, and refills.
    EXPECT_EQ(m.acquire_at(500, t0 + 250ms), 0);
    EXPECT_EQ(m.acquire_at(500, t0 + 251ms), 500);
    EXPECT_EQ(m.acquire_at(0, t0 + 600ms), 0);  // a request of 0 refreshes the period too
    EXPECT_EQ(m.acquire_at(1000, t0 + 601ms), 1000);
}

TEST(BandwidthManager, UnlimitedAndClosed) {
    BM::reset_instance(BM::inbound);
    BM& m = BM::instance(BM::inbound);
    m.set_budget(BM::unlimited, 0);
    auto t0 = BM::Clock::now();
    EXPECT_EQ(m.acquire_at(123456, t0), 123456);
    EXPECT_EQ(m.acquire_at(1, t0), 1);
    BM::close_instance(BM::inbound);
    EXPECT_EQ(m.acquire_at(10, t0), 0);
    EXPECT_THROW(m.set_budget(BM::unlimited, 0), ivra::IvraIllegalStateException);
    BM::reset_instance(BM::inbound);
    EXPECT_EQ(m.acquire_at(10, t0), 0);
}

}  // namespace
}  // namespace kyv
