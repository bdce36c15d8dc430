#include "driver/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/exception.h"
#include "driver/fakes.h"
#include "driver/module_state.h"
#include "platform/fault.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using kyv_test::FakeManager;
using kyv_test::FakeSessionDriver;

// A wait for the loaded state is worth it until the manager begins unloading: a notice that comes after an abort
// does not wait out the bounded wait for a manager that will not load again.
TEST(DriverManager, LifeCycleAcceptsOnlyItsOwnOrder) {
    FakeManager manager;
    EXPECT_TRUE(manager.is_unloaded());
    EXPECT_TRUE(manager.may_become_loaded());
    EXPECT_THROW(manager.end_load(), KyvdException);
    manager.begin_load();
    EXPECT_TRUE(manager.is_loading());
    EXPECT_THROW(manager.begin_load(), KyvdException);
    EXPECT_TRUE(manager.is_loading());
    EXPECT_TRUE(manager.may_become_loaded());
    manager.end_load();
    EXPECT_TRUE(manager.is_loaded());
    EXPECT_THROW(manager.end_unload(), KyvdException);
    manager.begin_unload();
    EXPECT_FALSE(manager.may_become_loaded());
    manager.end_unload();
    EXPECT_TRUE(manager.is_unloaded());
    EXPECT_FALSE(manager.may_become_loaded());
    EXPECT_NE(manager.unload_ended().seconds, 0);
    manager.begin_load();  // a second round is accepted
    EXPECT_TRUE(manager.is_loading());
    EXPECT_TRUE(manager.may_become_loaded());
}

// A wall clock that cannot be read leaves a step's time at zero and names the step; the step itself stands.
TEST(DriverManager, AClockThatCannotBeReadNamesTheStep) {
    FakeManager manager;
    kyv_test::LogCapture log(ivra::LogLevel::info);
    const ivra::platform::ScopedFault clock(ivra::platform::Call::clock, EINVAL, 4);
    manager.begin_load();
    manager.end_load();
    manager.begin_unload();
    manager.end_unload();
    EXPECT_TRUE(manager.is_unloaded());
    EXPECT_EQ(manager.load_begun().seconds, 0);
    EXPECT_EQ(manager.unload_ended().seconds, 0);
    for (const wchar_t* when :
         {L"starting to load", L"being finished for loading", L"starting to unload", L"being finished for unloading"}) {
        EXPECT_TRUE(log.contains(std::wstring(L"Getting a date and time when ") + when + L" a driver was failed (22)."))
            << ivra::text::to_utf8(when);
    }
}

TEST(DriverManager, AbortKeepsItsFirstStatus) {
    FakeManager manager;
    manager.abort_answer = true;
    EXPECT_THROW(manager.abort(0), ivra::IvraIllegalArgumentException);
    EXPECT_TRUE(manager.abort(0x9FFD));
    EXPECT_FALSE(manager.abort(0xBFFB));
    EXPECT_EQ(manager.get_abort_status(), 0x9FFD);
    EXPECT_EQ(manager.aborts.load(), 1);
}

TEST(DriverManager, SetOnceStatusesAndTheResult) {
    FakeManager manager;
    manager.set_result_once(0x9FFD);
    manager.set_status3_once(0xA004);
    manager.set_status3_once(0xA005);
    EXPECT_EQ(manager.get_result(), 0x9FFD);
    EXPECT_EQ(manager.get_status3(), 0xA004);

    FakeManager fresh;
    fresh.set_status2_once(0xBFFC);
    EXPECT_EQ(fresh.get_result(), 0xBFFC);
    EXPECT_EQ(fresh.get_status2(), 0xBFFC);
}

TEST(DriverManager, OnlyOneOfConcurrentCompletionsWins) {
    FakeManager manager;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { winners += manager.mark_completed_once() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(DriverManager, PeerAbortAndSessionFailureAreReportedOnce) {
    FakeManager manager;
    manager.notify_peer_abort(0);
    EXPECT_EQ(manager.failures.load(), 0);
    EXPECT_EQ(manager.peer_aborts.load(), 0);
    manager.notify_peer_abort(0x9009);
    manager.notify_session_failure(0xBFFC);
    EXPECT_EQ(manager.get_status2(), 0x9009);
    EXPECT_EQ(manager.get_result(), 0x9009);
    EXPECT_EQ(manager.peer_aborts.load(), 1);
    EXPECT_EQ(manager.failures.load(), 2);
}

struct RecordingControl : KyvdModuleControlHandler {
    int calls = 0;
    bool send_module_control(std::uint8_t) override {
        ++calls;
        return true;
    }
};

TEST(DriverManager, ModuleControlNeedsTheFeatureAndAHandler) {
    FakeSessionDriver session;
    session.proto_ver = 11;  // 1.3: no module control
    FakeManager old_peer;
    old_peer.setup(&session);
    RecordingControl control;
    old_peer.set_event_handler(&control);
    EXPECT_FALSE(old_peer.send_module_control(1));
    EXPECT_EQ(control.calls, 0);

    session.proto_ver = 25;
    FakeManager manager;
    manager.setup(&session);
    EXPECT_THROW(manager.send_module_control(1), ivra::IvraIllegalStateException);
    EXPECT_THROW(manager.set_event_handler_once(nullptr), ivra::IvraNullPointerException);
    manager.set_event_handler_once(&control);
    RecordingControl second;
    EXPECT_THROW(manager.set_event_handler_once(&second), ivra::IvraIllegalStateException);
    EXPECT_TRUE(manager.send_module_control(1));
    EXPECT_EQ(control.calls, 1);
}

TEST(DriverManager, SetupTakesTheDirectoriesOfItsSide) {
    kyv_test::LogCapture log;
    FakeSessionDriver session;
    FakeManager client;
    client.setup(&session);
    EXPECT_EQ(client.get_current_dir(), L"/work");
    EXPECT_EQ(client.get_user(), L"");
    EXPECT_TRUE(log.contains(L"determine_curdir_client done /work"));

    session.server = true;
    FakeManager server;
    server.setup(&session);
    EXPECT_EQ(server.get_user(), L"alice");
    EXPECT_EQ(server.get_home_dir(), L"/home/alice");
    EXPECT_THROW(FakeManager().check_path_by_name(L"/x", false), ivra::IvraIllegalStateException);
    EXPECT_TRUE(server.check_path_by_name(L"/x", false));
    EXPECT_EQ(session.checked_paths, std::vector<std::wstring>{L"/x"});
}

TEST(ModuleState, TransitionsFollowTheTable) {
    struct Case {
        std::uint32_t from;
        std::uint32_t to;
        bool allowed;
    };
    const Case cases[] = {{0, 2, true},  {2, 1, true},  {1, 2, true}, {2, 2, false}, {0, 3, false},
                          {1, 3, true},  {3, 1, false}, {3, 3, true}, {0, 1, true},  {3, 2, false},
                          {2, 3, false}, {3, 0, true},  {2, 7, true}};
    for (const auto& c : cases) {
        KyvdModuleState state;
        // Reach `from` along allowed steps.
        if (c.from == 1 || c.from == 3) state.set(1);
        if (c.from == 2) state.set(2);
        if (c.from == 3) state.set(3);
        ASSERT_EQ(state.get(), c.from);
        if (c.allowed) {
            EXPECT_NO_THROW(state.set(c.to)) << c.from << "->" << c.to;
            EXPECT_EQ(state.get(), c.to);
        } else {
            EXPECT_THROW(state.set(c.to), KyvdException) << c.from << "->" << c.to;
            EXPECT_EQ(state.get(), c.from);
        }
    }
}

}  // namespace
}  // namespace kyv
