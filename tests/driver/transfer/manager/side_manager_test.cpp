/*
 * Runs the common side manager with a minimal side and checks how a transfer's end is reported:
 * what the listeners are told, in which order, and whether the requests get closed. Both listeners
 * write into one shared list of strings, so a single comparison covers the order and the number of
 * reports. The protocol version reaches the session before setup and decides whether a module's
 * normal end is announced through the control handler. Modules have to be registered and active
 * before they can finish.
 */
#include "driver/transfer/common/side_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/fakes.h"
#include "driver/session_driver.h"
#include "driver/transfer/common/transfer_properties.h"

namespace kyv::driver::transfer {
namespace {

// What a side's listeners saw of the transfer's end.
struct Ends {
    // Shared by the event and the output listener, so the entries also show which of the two was
    // told first.
    std::vector<std::wstring> seen;
};

struct Events {
    Ends* ends = nullptr;
    void on_begin(const KyvdtEvent&) { ends->seen.push_back(L"begin"); }
    void on_completed(const KyvdtEvent&) { ends->seen.push_back(L"completed"); }
    // The status is written in decimal: 0x8005 appears as "failed 32773".
    void on_failed(const KyvdtEvent& e) { ends->seen.push_back(L"failed " + std::to_wstring(e.status)); }
};
struct Output {
    Ends* ends = nullptr;
    void on_transfer_end(bool completed, std::uint16_t reason) {
        ends->seen.push_back(std::wstring(L"end ") + (completed ? L"ok " : L"ng ") + std::to_wstring(reason));
    }
};

enum class TestModule : std::uint32_t { first = 1, second = 2 };

struct TestSide {
    using Module = TestModule;
    // Matches the enumerators above, which count from 1 and not from 0.
    static constexpr std::size_t module_count = 2;
    using EventListener = Events;
    using DefaultEventListener = Events;
    using OutputListener = Output;
    using DefaultOutputListener = Output;
    using Counters = KyvdtFileCounters;
    using Properties = KyvdtProperties;
    static constexpr std::wstring_view owner = L"test";
    static constexpr std::wstring_view word = L"test";
};

// Takes the place of the channel to the peer: keeps each code in order and reports it as sent.
struct Control : KyvdModuleControlHandler {
    bool send_module_control(std::uint8_t code) override {
        sent.push_back(code);
        return true;
    }
    std::vector<std::uint8_t> sent;
};

class Manager : public KyvdtSideManager<TestSide> {
  public:
    // The listeners use their list pointer without a null check, so it is set before they are
    // handed to the manager. The version likewise goes into the session before setup receives it.
    explicit Manager(std::uint8_t version) {
        events.ends = &ends;
        output.ends = &ends;
        set_event_listener(&events);
        set_output_listener(&output);
        session.proto_ver = version;
        KyvdManager::setup(&session);
        set_event_handler(&control);
    }

    Ends ends;
    Events events;
    Output output;
    kyv_test::FakeSessionDriver session;
    Control control;
    int checks = 0;
    int closes = 0;

  protected:
    bool perform_abort(std::uint16_t) override { return true; }
    void on_peer_abort() override {}
    void on_session_failure() override {}
    // Counts the side's own checks after a module's end, which depend on the version.
    void after_module_finished() override { ++checks; }
    void close_requests() override { ++closes; }
};

// Both numbers fit major * 8 + minor: 3 * 8 + 1 = 25 and 1 * 8 + 0 = 8.
constexpr std::uint8_t with_module_control = 25;    // 3.1
constexpr std::uint8_t without_module_control = 8;  // 1.0

// The result is set before either fin. One fin alone must report nothing; the second one,
// whichever it is, produces the output's end and then the event.
TEST(SideManager, BothFinsEndTheTransferOnceInEitherOrder) {
    struct Case {
        bool sent_first;
        std::uint16_t result;
        std::vector<std::wstring> seen;
    };
    const std::vector<Case> cases{
        {true, 0, {L"end ok 0", L"completed"}},
        {false, 0, {L"end ok 0", L"completed"}},
        {true, 0x8005, {L"end ng 32773", L"failed 32773"}},
        {false, 0x8005, {L"end ng 32773", L"failed 32773"}},
        // A result without bit 15 is no failure.
        {false, 0x2C0A, {L"end ok 0", L"completed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sent first " << c.sent_first << ", result " << c.result);
        Manager m(with_module_control);
        if (c.result != 0) m.set_result_once(c.result);
        if (c.sent_first) {
            m.notify_fin_sent();
            EXPECT_TRUE(m.ends.seen.empty());
            m.notify_fin_received();
        } else {
            m.notify_fin_received();
            EXPECT_TRUE(m.ends.seen.empty());
            m.notify_fin_sent();
        }
        EXPECT_EQ(m.ends.seen, c.seen);
        // The first end wins; a failure's own status would close the requests.
        m.notify_failed(0x9FFD);
        m.notify_fin_sent();
        EXPECT_EQ(m.ends.seen, c.seen);
        EXPECT_EQ(m.closes, 0);
        // Still 0 in the 0x8005 cases too: a result set beforehand is not a status, and the late
        // 0x9FFD is not stored.
        EXPECT_EQ(m.get_status3(), 0);
    }
}

// The status 0xA003 (40963) takes precedence over the earlier result 0x8005 in both reports, and
// the fins and the completion that follow add nothing.
TEST(SideManager, AFailureWithAStatusKeepsItAndClosesTheRequests) {
    Manager failed(with_module_control);
    failed.set_result_once(0x8005);
    failed.notify_failed(0xA003);
    failed.notify_fin_received();
    failed.notify_fin_sent();
    failed.notify_completed();
    EXPECT_EQ(failed.ends.seen, (std::vector<std::wstring>{L"end ng 40963", L"failed 40963"}));
    EXPECT_EQ(failed.get_status3(), 0xA003);
    EXPECT_EQ(failed.closes, 1);

    // Without a status the event carries the result, and the requests stay as they are.
    Manager quiet(with_module_control);
    quiet.set_result_once(0x8005);
    quiet.notify_failed(0);
    EXPECT_EQ(quiet.ends.seen, (std::vector<std::wstring>{L"end ng 32773", L"failed 32773"}));
    EXPECT_EQ(quiet.closes, 0);
}

TEST(SideManager, AModuleEndTellsThePeerAndRunsTheSideChecksOnlyWithModuleControl) {
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control);
        Manager m(control ? with_module_control : without_module_control);
        KyvdModuleState first, second;
        m.register_module(TestModule::first, &first);
        m.register_module(TestModule::second, &second);
        // Only a module that has started may finish, as the idle one below shows.
        first.set(KyvdModuleState::active);
        second.set(KyvdModuleState::active);

        // Returns whether module control applies; the state moves on in either case.
        EXPECT_EQ(m.finish_module(TestModule::first, 127), control);
        // Only a normal end is announced to the peer.
        m.on_module_finished(2, 254, second);
        EXPECT_EQ(first.get(), KyvdModuleState::state_3);
        EXPECT_EQ(second.get(), KyvdModuleState::state_3);
        // The single code is the first module's number; the second ended with 254 and is not
        // announced, though its checks do run.
        EXPECT_EQ(m.control.sent, control ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
        EXPECT_EQ(m.checks, control ? 2 : 0);
    }

    // A module that never ran cannot finish; the table takes each module once.
    Manager m(with_module_control);
    KyvdModuleState idle, other;
    m.register_module(TestModule::first, &idle);
    EXPECT_THROW(m.finish_module(TestModule::first, 127), KyvdException);
    EXPECT_EQ(idle.get(), KyvdModuleState::not_started);
    // A second registration is refused even with a different state object, and the refused null
    // below leaves its slot empty.
    EXPECT_THROW(m.register_module(TestModule::first, &other), ivra::IvraIllegalStateException);
    EXPECT_THROW(m.register_module(TestModule::second, nullptr), ivra::IvraNullPointerException);
    EXPECT_EQ(m.module_state(TestModule::second), nullptr);
}

}  // namespace
}  // namespace kyv::driver::transfer
