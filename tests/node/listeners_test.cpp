// The worst per-file failure of a run: which reasons count, which replace which, and that concurrent outcomes from
// several module threads leave a failure that one of them reported.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "node/transfer_event_forwarders.h"
#include "node/transfer_listeners.h"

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

TEST(TransferListeners, DefaultIsSwitchedOffOnlyWithATarget) {
    auto* target = reinterpret_cast<KyvdtiEventListener*>(0x10);
    KyvnTransferInitiatorEventListener without_target(false, nullptr, true);
    EXPECT_TRUE(without_target.is_default_on());
    KyvnTransferInitiatorEventListener with_target(false, target, true);
    EXPECT_FALSE(with_target.is_default_on());
    KyvnTransferInitiatorEventListener kept(false, target, false);
    EXPECT_TRUE(kept.is_default_on());
    EXPECT_EQ(kept.get_status_a(), 0);
    EXPECT_EQ(kept.get_status_c(), 0);

    auto set = KyvnTransferListeners::create(true, {}, false, false);
    set->responder_events().record_outcome(0xA013);
    EXPECT_EQ(set->responder_events().get_failure_status(), 0);
    set->initiator_events().record_outcome(0xA004);
    EXPECT_EQ(set->initiator_events().get_failure_status(), 0xA004);
}

}  // namespace
}  // namespace kyv::test
