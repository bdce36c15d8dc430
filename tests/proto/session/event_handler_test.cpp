#include <gtest/gtest.h>

#include "proto/session/event_handler.h"
#include "script_session.h"

namespace kyv::test {
namespace {

using namespace proto::evt;

TEST(EventHandler, AppliesDriverEventsByKindAndDirection) {
    ScriptSession session;
    proto::KyvpSessionEventHandler handler(session);

    KyvpPauseEvent pause;
    pause.pause = 1;
    handler.perform_evt(pause);
    EXPECT_TRUE(session.pause_handler().is_paused_locally());
    pause.pause = 0;
    handler.perform_evt(pause);
    EXPECT_FALSE(session.pause_handler().is_paused_locally());

    KyvpPauseEvent wrong_way;
    wrong_way.pause = 1;
    wrong_way.direction = KyvpEvent::to_driver;
    handler.perform_evt(wrong_way);  // only logged
    EXPECT_FALSE(session.pause_handler().is_paused_locally());

    KyvpTxUnitSizeSetupEvent setup;
    setup.block_type = 3;
    EXPECT_THROW(handler.perform_evt(setup), ivra::IvraIllegalArgumentException);
    setup.block_type = 2;
    setup.min = 4096;
    setup.max = 65536;
    handler.perform_evt(setup);
    std::lock_guard lock(handler.optimizer().mutex);
    EXPECT_EQ(handler.optimizer().next_c, 4096u);
}

KyvpTxUnitSizeSetupEvent range(std::uint8_t type, std::uint32_t min, std::uint32_t max) {
    KyvpTxUnitSizeSetupEvent e;
    e.block_type = type;
    e.min = min;
    e.max = max;
    return e;
}
KyvpTxUnitSizeEvent in_use(std::uint8_t type, std::uint32_t size) {
    KyvpTxUnitSizeEvent e;
    e.block_type = type;
    e.size = size;
    return e;
}

// The header size stays (its range is one size); the content size moves halfway to its maximum at each
// measurement whose throughput holds: 65536 -> 163840 -> 212992.
TEST(EventHandler, ASizeThatStaysDoesNotStopTheOtherFromMoving) {
    ScriptSession session;
    proto::KyvpSessionEventHandler handler(session);
    auto header = range(header_unit, 51200, 51200);
    auto content = range(content_unit, 65536, 262144);
    handler.perform_evt(header);
    handler.perform_evt(content);
    auto h = in_use(header_unit, 51200);
    auto c = in_use(content_unit, 65536);
    handler.perform_evt(h);
    handler.perform_evt(c);
    const SteadyTime start = steady_now();
    handler.step_optimizer(1e6, true, start + std::chrono::seconds(5));  // too soon: nothing changes
    {
        std::lock_guard lock(handler.optimizer().mutex);
        EXPECT_EQ(handler.optimizer().next_c, 65536u);
    }
    handler.step_optimizer(1e6, true, start + std::chrono::seconds(7));
    {
        std::lock_guard lock(handler.optimizer().mutex);
        EXPECT_EQ(handler.optimizer().next_h, 51200u);
        EXPECT_EQ(handler.optimizer().next_c, 163840u);
    }
    // Only the generator reports its new size; the header size, unchanged, was not sent to the drivers.
    auto c2 = in_use(content_unit, 163840);
    handler.perform_evt(c2);
    handler.step_optimizer(1e6, true, start + std::chrono::seconds(14));
    std::lock_guard lock(handler.optimizer().mutex);
    EXPECT_EQ(handler.optimizer().next_c, 212992u);
}

// The event thread repeats its round, with a wait between rounds, until it is stopped: the second round shows that
// it came back from its wait, and a stop that did not end it would leave join waiting until the suite's time-out.
TEST(EventHandler, ItsThreadRunsRoundsUntilStopped) {
    ScriptSession session;
    proto::KyvpSessionEventHandler handler(session);
    handler.start();
    EXPECT_TRUE(session.wait_until([&] { return session.negotiation_questions() >= 2; }));
    handler.stop();
    handler.join();
}

}  // namespace
}  // namespace kyv::test
