// The life-cycle base of the points: the first status wins, and the two time limits fire once with 0x9FFD.
#include <gtest/gtest.h>

#include <ctime>

#include "node/point.h"

namespace kyv::test {
namespace {

// A point on a clock the test moves; its abort records what reached it.
class ClockedPoint final : public KyvnPoint {
  public:
    explicit ClockedPoint(std::optional<std::int64_t>* now) : KyvnPoint([now] { return *now; }) {}
    std::uint16_t get_op_status() const override { return 0; }
    void run() override {}
    void start() override {}
    bool poll() override { return false; }
    void finish() override {}
    std::uint16_t get_result() const override { return recorded_status(); }
    using KyvnPoint::abort;
    void abort(std::uint16_t status, KyvnAbortOptions) override {
        ++aborts;
        record_status(status);
    }
    using KyvnPoint::request_abort;
    void request_abort(std::uint16_t status, KyvnAbortOptions) override { record_status(status); }
    int aborts = 0;
};

constexpr std::int64_t second = 1000000;
constexpr std::int64_t t0 = 1'800'000'000 * second;

CalendarTime local(std::int64_t usec) {
    const std::time_t t = usec / second;
    std::tm tm{};
    localtime_r(&t, &tm);
    return {.second = tm.tm_sec,
            .minute = tm.tm_min,
            .hour = tm.tm_hour,
            .day_of_month = tm.tm_mday,
            .month = tm.tm_mon,
            .year = tm.tm_year};
}

TEST(Point, FirstRecordedStatusWins) {
    std::optional<std::int64_t> now = t0;
    ClockedPoint p(&now);
    p.record_status(0);
    EXPECT_EQ(p.recorded_status(), 0);
    p.record_status(0x9FFD);
    p.record_status(0xBFFB);
    EXPECT_EQ(p.recorded_status(), 0x9FFD);
}

TEST(Point, RuntimeLimitFiresOnceWhenReached) {
    struct Case {
        std::int32_t seconds;
        std::int64_t stored;
        std::int64_t after;  // microseconds past the start at the check
        int aborts;
    };
    const Case cases[] = {
        {-1, -1, 10 * second, 0},
        {0, 0, 0, 1},
        {3600, 3'600'000'000, 3'599'999'999, 0},
        {3600, 3'600'000'000, 3'600'000'000, 1},
    };
    for (const auto& c : cases) {
        std::optional<std::int64_t> now = t0;
        ClockedPoint p(&now);
        p.set_runtime_limit(c.seconds);
        EXPECT_EQ(p.runtime_limit_usec(), c.stored);
        now = t0 + c.after;
        p.check_run_until();
        p.check_run_until();
        EXPECT_EQ(p.aborts, c.aborts) << c.seconds << " " << c.after;
        if (c.aborts == 1) {
            EXPECT_EQ(p.get_result(), 0x9FFD);
            EXPECT_EQ(p.runtime_limit_usec(), KyvnPoint::no_limit);
        }
    }
}

TEST(Point, RunUntilTakesPrecedenceAndIsClearedOnceReached) {
    std::optional<std::int64_t> now = t0;
    ClockedPoint p(&now);
    p.set_runtime_limit(0);                     // would fire at once
    p.set_run_until(local(t0 + 120 * second));  // but the end time rules
    p.check_run_until();
    EXPECT_EQ(p.aborts, 0);
    now = t0 + 121 * second;
    p.check_run_until();
    EXPECT_EQ(p.aborts, 1);
    EXPECT_FALSE(p.has_run_until());
    EXPECT_EQ(p.get_result(), 0x9FFD);
}

TEST(Point, ClockFailureAtConstructionDisablesBothLimits) {
    std::optional<std::int64_t> now;
    ClockedPoint p(&now);
    p.set_runtime_limit(0);
    p.set_run_until(local(t0 - second));
    now = t0;
    p.check_run_until();
    EXPECT_EQ(p.aborts, 0);
}

}  // namespace
}  // namespace kyv::test
