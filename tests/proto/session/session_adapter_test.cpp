// The driver-side queues: bounded signal and event queues, the message queue's byte total and threshold.
#include <gtest/gtest.h>

#include <vector>

#include "proto/session/session_adapter.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;

TEST(DriverQueues, BoundedQueuesRefuseThe1025th) {
    KyvdSignalMessageQueue signals(1024);
    KyvdEventQueue events(1024);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(signals.push_signal(0x9FFA));
        ASSERT_TRUE(events.push_pause_event(true));
    }
    EXPECT_FALSE(signals.push_signal(0x9FFA));
    EXPECT_FALSE(events.push_tx_unit_size_event(4096, 2));
    EXPECT_EQ(signals.size(), 1024u);
    EXPECT_EQ(events.size(), 1024u);
}

TEST(DriverQueues, ByteTotalTakesAwayWhatWasAdded) {
    KyvdMessageQueue q;
    auto m = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(msg::KyvpSingleTextBlockMessage{}));
    q.push_back(m, 100);
    m->prepare();  // the encoded length is known only now: it must not change what comes off
    q.push_back(std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(msg::KyvpNopMessage{})));
    q.push_back(nullptr, 5);
    EXPECT_EQ(q.get_count(), 2u);
    EXPECT_EQ(q.get_bytes(), 100u);
    EXPECT_EQ(q.pop_front(), m);
    EXPECT_EQ(q.get_bytes(), 0u);
    EXPECT_TRUE(q.pop_front());
    EXPECT_EQ(q.get_bytes(), 0u);
    EXPECT_FALSE(q.pop_front());
}

TEST(DriverQueues, ThresholdNeedsBothLimits) {
    struct Case {
        int count;
        std::uint64_t each;
        bool over;
    } cases[] = {{200, 1, false}, {10, 1u << 20, false}, {128, 32768, true}};
    for (auto c : cases) {
        KyvdRequestMessageQueue q;
        for (int i = 0; i < c.count; ++i)
            q.push_back(std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(msg::KyvpNopMessage{})), c.each);
        EXPECT_EQ(q.is_over_threshold(), c.over) << c.count;
        EXPECT_EQ(q.offer_request(3), !c.over);
    }
}

// Overlapping holds (a question while the final writing pauses the peer) make one pause and one unpause event, in
// that order; a release without a hold makes none.
TEST(DriverQueues, PauseHoldsMakeOnePauseAndOneUnpause) {
    struct Adapter : proto::KyvdSessionAdapter {
        Adapter() : KyvdSessionAdapter(false, false) {}
        bool is_send_finished() override { return false; }
        void close() override {}
        void abort() override {}
        bool offer_signal(std::uint16_t) override { return false; }
        bool offer_request(std::uint8_t) override { return false; }
        void no_transport_work_anymore() override {}
        void notify_tx_unit_size(const proto::evt::KyvpTxUnitSizeEvent&) override {}
    } adapter;
    const auto values = [&] {
        std::vector<int> v;
        while (auto e = adapter.pop_event()) {
            EXPECT_EQ(e->kind, proto::evt::KyvpPauseEvent::id);
            v.push_back(static_cast<proto::evt::KyvpPauseEvent&>(*e).pause);
        }
        return v;
    };
    adapter.hold_pause(false);
    adapter.hold_pause(true);
    adapter.hold_pause(true);
    EXPECT_EQ(values(), std::vector<int>{1});
    adapter.hold_pause(false);
    adapter.hold_pause(false);
    EXPECT_EQ(values(), std::vector<int>{0});
    // A pause released before the session took it is withdrawn: the peer hears of neither.
    adapter.hold_pause(true);
    adapter.hold_pause(false);
    EXPECT_TRUE(values().empty());
}

}  // namespace
}  // namespace kyv::test
