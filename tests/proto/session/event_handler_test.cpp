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
