// The worst per-file failure of a run: which reasons count, which replace which, and that concurrent outcomes from
// several module threads leave a failure that one of them reported.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "node/transfer_event_forwarders.h"
#include "node/transfer_listeners.h"
#include "runtime/log.h"

namespace kyv::test {
namespace {

TEST(FailureStatus, ReasonsInTurnLeaveTheRecordedFailure) {
    struct Case {
        bool lenient;
        std::vector<std::uint16_t> reasons;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {false, {0x0000, 0x2C0E, 0x7FFF}, 0},  // below bit 15: no failure
        {false, {0x9FFD, 0xAFFF}, 0x9FFD},     // 0xAFFF never replaces another
        {false, {0xAFFF, 0xA004}, 0xA004},     // but is replaced
        {false, {0xAFFF}, 0xAFFF},             // and stands when first
        {false, {0xA004, 0xA003}, 0xA003},     // the last failure wins
        {true, {0xA013}, 0},                   // lenient in the sync modes
        {false, {0xA013}, 0xA013},             // else a failure
        {true, {0xA004, 0xA013}, 0xA004},
    };
    for (const auto& c : cases) {
        KyvnFailureStatus status(c.lenient);
        for (auto r : c.reasons) status.record(r);
        EXPECT_EQ(status.get(), c.expected) << c.lenient << " " << c.reasons.size();
    }
}

TEST(FailureStatus, TransferResultRule) {
    struct Case {
        std::uint16_t driver, failure;
        bool lenient;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {0, 0xA004, false, 0xA004},       // a failed file fails a run whose driver ended well
        {0x9FFD, 0xA004, false, 0x9FFD},  // the driver's own failure comes first
        {0xA013, 0, true, 0},             // lenient in the sync modes
        {0xA013, 0, false, 0xA013},
        {0xA013, 0xA003, true, 0xA003},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer_result(c.driver, c.failure, c.lenient), c.expected);
}

TEST(FailureStatus, ConcurrentOutcomesKeepOneReportedFailure) {
    KyvnFailureStatus status;
    std::vector<std::thread> threads;
    for (std::uint16_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) status.record(i % 2 == 0 ? 0xAFFF : static_cast<std::uint16_t>(0xA004 + t));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(status.get(), 0xA004);
    EXPECT_LE(status.get(), 0xA007);
}

// A caller's listener that counts the outcomes it hears.
struct Counting final : driver::transfer::initiator::KyvdtiEventListenerImpl {
    int outcomes = 0;
    void file_on_error(const driver::transfer::initiator::KyvdtiFileEvent&) override { ++outcomes; }
    void file_on_completed(const driver::transfer::initiator::KyvdtiFileEvent&) override { ++outcomes; }
};

TEST(TransferListeners, ForwardersRecordOutcomesAndReachTheTarget) {
    Counting target;
    KyvnTransferListeners::Callers callers;
    callers.initiator_events = &target;
    auto set = KyvnTransferListeners::create(false, callers, true, true);
    auto& forwarder = set->initiator_events();
    EXPECT_FALSE(forwarder.is_default_on());  // a target and keep-default-off
    driver::transfer::initiator::KyvdtiFileEvent e;
    e.reason = 0xA004;
    forwarder.file_on_error(e);
    e.reason = 0;
    forwarder.file_on_completed(e);
    forwarder.file_on_read(e);  // not an outcome
    EXPECT_EQ(target.outcomes, 2);
    EXPECT_EQ(forwarder.get_failure_status(), 0xA004);
    EXPECT_EQ(forwarder.get_status_a(), 0);
    EXPECT_EQ(forwarder.get_status_c(), 0);

    // Without a target the default stays on, whatever is asked; the responder's reasons count the same way.
    auto lenient = KyvnTransferListeners::create(true, {}, true, true);
    EXPECT_TRUE(lenient->responder_events().is_default_on());
    driver::transfer::responder::KyvdtrFileEvent r;
    r.reason = 0xA013;
    lenient->responder_events().file_on_rejected(r);
    EXPECT_EQ(lenient->responder_events().get_failure_status(), 0);
    r.reason = 0xA003;
    lenient->responder_events().file_on_error(r);
    EXPECT_EQ(lenient->responder_events().get_failure_status(), 0xA003);
}

// A file's events before its outcome are built only for someone who takes them: a caller's listener, or the
// default listener while DEBUG lines are kept.
TEST(TransferListeners, FileEventsAreFollowedByATargetOrADebugLog) {
    const ivra::LogLevel kept = ivra::application_log_level();
    ivra::set_application_log_level(ivra::LogLevel::info);
    auto plain = KyvnTransferListeners::create(false, {}, true, true);
    EXPECT_FALSE(plain->initiator_events().follows_files());
    EXPECT_FALSE(plain->responder_events().follows_files());

    Counting target;
    KyvnTransferListeners::Callers callers;
    callers.initiator_events = &target;
    auto with_target = KyvnTransferListeners::create(false, callers, true, true);
    EXPECT_TRUE(with_target->initiator_events().follows_files());
    EXPECT_FALSE(with_target->responder_events().follows_files());

    ivra::set_application_log_level(ivra::LogLevel::debug);
    EXPECT_TRUE(plain->initiator_events().follows_files());
    EXPECT_TRUE(plain->responder_events().follows_files());
    ivra::set_application_log_level(kept);
}

}  // namespace
}  // namespace kyv::test
