/*
 * Drives the session's operation manager on its own, with scripted operations in place of real
 * drivers and no channel or peer. Each test loads an operation as the negotiating one, registers
 * it, then calls the manager's walks and looks at the message slots, the status and the
 * operation's own counters. The manager takes a reference on an operation before using it and must
 * give it back, so a reference count of zero after a call is checked again and again. Only the
 * last test uses a second thread, to wake a waiting manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proto/session/operation_manager.h"
#include "proto/session/pause_handler.h"

namespace kyv::test {
namespace {

using proto::KyvpManagedOperation;
using proto::KyvpSessionOperationManager;
using proto::MessageSlots;
using proto::Msg;
using proto::Slot;

// An operation whose driver hands out a script of messages, then reports that it finished sending.
class ScriptOperation final : public KyvpManagedOperation {
  public:
    ScriptOperation(std::uint16_t seq, std::uint8_t type = 1) : seq_(seq), type_(type) { started = true; }
    std::uint16_t get_seq() const noexcept override { return seq_; }
    std::uint8_t get_type() const noexcept override { return type_; }
    // Plays the unload gate by count: with retains_left at 1 the first call succeeds and leaves 0,
    // and the next is refused without touching refs. A negative value is never decremented, so it
    // grants references without end.
    bool retain() override {
        if (retains_left == 0) return false;  // the unload gate has closed
        if (retains_left > 0) --retains_left;
        return ++refs, true;
    }
    // Has no lower bound on purpose of the count: one release too many leaves refs at -1, which a
    // test comparing it with 0 notices just as it notices a leaked reference.
    void release() override { --refs; }
    bool is_closed() const override { return false; }
    bool has_driver_context() const override { return true; }
    bool is_aborted() const override { return abort_signal != nullptr; }
    // Moving the pointer out leaves abort_signal null, so the signal is handed out once and
    // is_aborted() turns false again afterwards.
    Msg take_abort_signal() override { return std::move(abort_signal); }
    bool is_final_signal_sent() const override { return false; }
    int is_send_finished(bool& finished) override {
        // Sending is finished only when neither a scripted message nor an abort signal is left; an
        // operation with an empty script is therefore finished from the start.
        finished = script.empty() && abort_signal == nullptr;
        ++finish_checks;
        return 0;
    }
    // Hands out one scripted message per call, in order, and leaves the slots untouched once the
    // script is empty. The result of slot_of is dereferenced unchecked, so a script may hold only
    // messages that have a slot.
    int next_msgs(MessageSlots& slots, bool&) override {
        if (!script.empty()) {
            Msg m = script.front();
            script.erase(script.begin());
            slots[*proto::slot_of(*m)] = m;
            ++turns;
        }
        return 0;
    }
    int wait_for_msgs(std::uint32_t) override { return ++waits, wait_status; }
    int next_event(std::unique_ptr<proto::evt::KyvpEvent>&) override { return 0; }
    int on_sent(Slot, const Msg&, const proto::SentFacts&) override { return ++sent, 0; }
    int on_send_failed(Slot, const Msg&, const proto::SentFacts&) override { return 0; }
    int complete_event(proto::evt::KyvpEvent&) override { return 0; }
    int notify_tx_unit_size(const proto::evt::KyvpTxUnitSizeEvent&) override { return 0; }
    int no_transport_work_anymore() override { return 0; }
    int finish_op() override { return ++finished_calls, 0; }

    std::vector<Msg> script;
    Msg abort_signal;
    int retains_left = -1;  // retains granted before the gate closes; -1 without end
    int refs = 0;
    int turns = 0;
    int sent = 0;
    int finished_calls = 0;
    int wait_status = 127;  // what the driver's wait answers, at once
    std::atomic<int> waits{0};
    std::atomic<int> finish_checks{0};

  private:
    std::uint16_t seq_;
    std::uint8_t type_;
};

// Builds a new message on each call and sets no operation number, so a number found on it later
// was stamped by the manager.
Msg file_request() {
    auto m =
        std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(proto::msg::KyvpSingleFileRequestMessage{}));
    return m;
}

struct Fixture : ::testing::Test {
    // Declared before the manager, which is given its address, and so destroyed after it.
    proto::KyvpSessionPauseHandler pause;
    KyvpSessionOperationManager manager;
    Fixture() { manager.setup(&pause, nullptr); }
    // The order matters: reg_op throws for an operation other than the one loaded as negotiating,
    // so each operation is loaded and registered before the next is loaded.
    void load(ScriptOperation& op) {
        manager.load_op_handler_negotiating(&op);
        manager.reg_op(&op);
    }
};

using OperationManager = Fixture;

// An unload may close the operation's gate between the walk's two references: the walk then takes none and
// gives back only the one it holds.
TEST_F(OperationManager, AGateClosingDuringAWalkKeepsTheReferencesBalanced) {
    ScriptOperation op(1);
    op.script.push_back(file_request());
    load(op);
    for (int walk = 0; walk < 3; ++walk) {
        // One grant lets the walk's first reference through and refuses its second. Afterwards
        // refs must be 0: 1 would be a leaked reference, -1 a release of the one never obtained.
        op.retains_left = 1;
        int status = -1;
        if (walk == 0) {
            MessageSlots slots;
            bool final_msgs = false, short_recv = false;
            EXPECT_NO_THROW(manager.next_msgs(slots, false, final_msgs, status, short_recv));
        } else if (walk == 1) {
            EXPECT_NO_THROW(manager.wait_for_msgs(1000, status));
        } else {
            std::unique_ptr<proto::evt::KyvpEvent> event;
            EXPECT_NO_THROW(manager.next_event(event, status));
        }
        EXPECT_EQ(op.refs, 0) << "walk " << walk;
    }
    op.retains_left = -1;
    manager.unreg_op(&op);
}

TEST_F(OperationManager, FindsOperationsByNumberAndTheNegotiatingOneOnlyWhenAllowed) {
    ScriptOperation negotiating(4);
    manager.load_op_handler_negotiating(&negotiating);
    // Number 0 finds the negotiating operation although its own number is 4. The pointer comes
    // back with a reference held, so the caller must release it; the final check of refs depends
    // on that.
    KyvpManagedOperation* found = manager.find_op(0, false, true);
    EXPECT_EQ(found, &negotiating);
    found->release();
    EXPECT_EQ(manager.find_op(0, false, false), nullptr);
    EXPECT_THROW(manager.find_op(9, true, true), ivra::IvraIllegalStateException);
    ScriptOperation other(5);
    EXPECT_THROW(manager.reg_op(&other), ivra::IvraIllegalStateException);
    EXPECT_THROW(manager.has_op(&other, false), ivra::IvraIllegalStateException);
    manager.reg_op(&negotiating);
    EXPECT_TRUE(manager.has_op(&negotiating, false));
    EXPECT_EQ(manager.size(), 1u);
    manager.unreg_op(&negotiating);
    EXPECT_EQ(manager.size(), 0u);
    manager.unreg_op(&negotiating);  // a second unload does nothing
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_EQ(negotiating.refs, 0);
}

TEST_F(OperationManager, OperationsTakeTurnsAndTheirMessagesCarryTheirNumber) {
    ScriptOperation a(1), b(2);
    // Two messages for each of two operations make four, exactly one for each of the four rounds
    // below.
    for (int i = 0; i < 2; ++i) {
        a.script.push_back(file_request());
        b.script.push_back(file_request());
    }
    load(a);
    load(b);
    std::vector<std::uint16_t> order;
    for (int round = 0; round < 4; ++round) {
        MessageSlots slots;
        bool final_msgs = false, short_recv = false;
        int status = -1;
        manager.next_msgs(slots, false, final_msgs, status, short_recv);
        EXPECT_EQ(status, 0);
        // Has to be an ASSERT: the next line dereferences the slot, and the checks after the loop
        // index four entries of order.
        ASSERT_TRUE(slots[Slot::file_request]);
        order.push_back(slots[Slot::file_request]->header.operation_indicator->value);
    }
    // Both 1, 2, 1, 2 and 2, 1, 2, 1 pass: the test does not fix which operation goes first, only
    // that the two calls of a pair serve different ones.
    EXPECT_NE(order[0], order[1]);  // each call starts one operation further
    EXPECT_NE(order[2], order[3]);
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(b.refs, 0);
}

TEST_F(OperationManager, AFinishedOperationSendsItsFinRequestThenAnswersThePeersFin) {
    // The script is empty, so the driver reports itself finished at the first walk and the FIN
    // Request is due at once.
    ScriptOperation op(3);
    load(op);
    MessageSlots slots;
    bool final_msgs = false, short_recv = false;
    int status = 0;
    manager.next_msgs(slots, false, final_msgs, status, short_recv);
    ASSERT_TRUE(slots[Slot::request]);
    EXPECT_EQ(slots[Slot::request]->get<proto::msg::KyvpRequestMessage>()->flags,
              proto::msg::KyvpRequestMessage::flag_fin);
    EXPECT_EQ(slots[Slot::request]->header.operation_indicator->value, 3);
    // The slots belong to the caller; without clearing them the first FIN Request would still be
    // there and look like a second one.
    slots.clear();
    manager.next_msgs(slots, false, final_msgs, status, short_recv);
    EXPECT_TRUE(slots.empty());  // the FIN Request goes once
    // Set by hand in place of a received FIN Request; the next walk then owes the peer its
    // Response.
    op.fin_req_received = true;
    manager.next_msgs(slots, false, final_msgs, status, short_recv);
    ASSERT_TRUE(slots[Slot::response]);
    EXPECT_TRUE(op.fin_resp_handed_out);
    op.fin_resp_received = true;
    manager.finish_op(&op);
    EXPECT_EQ(op.finished_calls, 1);
    // Aborted sessions finalize nothing.
    bool ignored = false;
    EXPECT_FALSE(manager.on_finalize(&op, nullptr, nullptr, true, ignored));
}

TEST_F(OperationManager, AbortSignalsOfFinalReasonsEndTheOperationsMessages) {
    for (std::uint16_t reason : {std::uint16_t{0x9FFD}, std::uint16_t{0x9FFA}}) {
        ScriptOperation op(7);
        op.abort_signal = std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create_signal(reason, false));
        op.script.push_back(file_request());
        load(op);
        MessageSlots slots;
        bool final_msgs = false, short_recv = false;
        int status = 0;
        manager.next_msgs(slots, false, final_msgs, status, short_recv);
        ASSERT_TRUE(slots[Slot::signal]);
        EXPECT_EQ(slots[Slot::signal]->header.operation_indicator->value, 7);
        // Both reasons travel in the signal slot under number 7, but only 0x9FFD raises
        // final_msgs; 0x9FFA leaves it false.
        EXPECT_EQ(final_msgs, reason == 0x9FFD);
        // The operation goes out of scope with this pass and the next one takes number 7 again, so
        // the manager must let go of it here.
        manager.unreg_op(&op);
    }
}

TEST_F(OperationManager, HandsOutThePauseHandlersNopsAndRoutesSentMessagesToTheirOperation) {
    ScriptOperation op(2);
    load(op);
    pause.pause(true);
    MessageSlots slots;
    bool final_msgs = false, short_recv = false;
    int status = 0;
    manager.next_msgs(slots, false, final_msgs, status, short_recv);
    ASSERT_TRUE(slots[Slot::nop]);
    EXPECT_EQ(slots[Slot::nop]->get<proto::msg::KyvpNopMessage>()->code, proto::msg::KyvpNopMessage::code_pause);
    Msg m = file_request();
    m->header.set_operation_id(2);
    proto::SentFacts facts{.operation = 2};
    manager.on_sent(Slot::file_request, m, facts, status);
    EXPECT_EQ(op.sent, 1);
    // The header of m still says 2 while the facts now say 9. That sent stays at 1 shows that the
    // facts, not the header, choose the operation.
    facts.operation = 9;  // no such operation: nothing is called
    manager.on_sent(Slot::file_request, m, facts, status);
    EXPECT_EQ(op.sent, 1);
}

TEST_F(OperationManager, AWaitWithoutWaitingDriversEndsOnAWakeUp) {
    std::atomic<bool> done{false};
    std::thread waker([&] {
        // Wakes over and over because a single call could come before the wait has begun;
        // repeating it makes one fall within the wait whichever thread runs first.
        while (!done) {
            manager.wake();
            std::this_thread::yield();
        }
    });
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    manager.wait_for_msgs(10'000'000, status);  // ends on a wake-up, not after ten seconds
    // Must be set before the join, since the waker loops until it sees it.
    done = true;
    waker.join();
    EXPECT_EQ(status, 127);
    // Five seconds is half the requested wait: ample slack for a slow machine, yet out of reach
    // for a wait that ran to its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kyv::test
