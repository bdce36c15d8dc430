#include <gtest/gtest.h>

#include "proto/session/pause_handler.h"

namespace kyv::test {
namespace {

using proto::KyvpSessionPauseHandler;

TEST(PauseHandler, LocalPauseAndResumeHandOutTheirNopsInOrder) {
    KyvpSessionPauseHandler h;
    h.pause(true);
    EXPECT_THROW(h.pause(true), ivra::IvraIllegalStateException);
    EXPECT_TRUE(h.is_paused_locally());
    h.unpause(true);
    EXPECT_THROW(h.unpause(true), ivra::IvraIllegalStateException);
    for (std::uint8_t code : {proto::msg::KyvpNopMessage::code_pause, proto::msg::KyvpNopMessage::code_resume}) {
        proto::Msg m = h.next_msg();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->get<proto::msg::KyvpNopMessage>()->code, code);
        EXPECT_FALSE(m->header.session_level());
    }
    EXPECT_EQ(h.next_msg(), nullptr);
}

TEST(PauseHandler, ARemoteResumeWithoutAPauseCannotCancelTheNextPause) {
    KyvpSessionPauseHandler h;
    h.unpause(false);
    EXPECT_EQ(h.remote_pauses(), 0);
    h.pause(false);
    EXPECT_TRUE(h.is_paused());
    h.pause(false);
    h.unpause(false);
    EXPECT_TRUE(h.is_paused());
    h.unpause(false);
    EXPECT_FALSE(h.is_paused());
}

TEST(PauseHandler, KeepAliveIntervalAndItsRestartAfterAGap) {
    using proto::KeepAliveTimer;
    EXPECT_EQ(KeepAliveTimer::interval(10).count(), 3);
    EXPECT_EQ(KeepAliveTimer::interval(20).count(), 1);
    EXPECT_EQ(KeepAliveTimer::interval(64).count(), 4);
    EXPECT_EQ(KeepAliveTimer::interval(300).count(), 18);
    EXPECT_EQ(KeepAliveTimer::interval(600).count(), 37);

    KeepAliveTimer t;
    const auto t0 = KeepAliveTimer::Clock::now();
    using std::chrono::seconds;
    EXPECT_FALSE(t.idling(10, t0, t0));                            // the wait starts
    EXPECT_FALSE(t.idling(10, t0 + seconds(2), t0 + seconds(1)));  // not yet
    EXPECT_TRUE(t.idling(10, t0 + seconds(3), t0 + seconds(2)));   // due
    EXPECT_FALSE(t.idling(10, t0 + seconds(4), t0 + seconds(3)));  // a new wait
    EXPECT_FALSE(t.idling(10, t0 + seconds(9), t0 + seconds(4)));  // a gap longer than 3 s restarts it
    EXPECT_FALSE(t.idling(10, t0 + seconds(10), t0 + seconds(9)));
}

TEST(PauseHandler, KeepAliveOnlyWhilePaused) {
    KyvpSessionPauseHandler h;
    EXPECT_EQ(h.check_keep_alive(10, nullptr), nullptr);
    EXPECT_EQ(h.next_msg(), nullptr);
    h.pause(false);
    EXPECT_EQ(h.check_keep_alive(10, nullptr), nullptr);  // starts the wait; a due NOP waits for next_msg
}

}  // namespace
}  // namespace kyv::test
