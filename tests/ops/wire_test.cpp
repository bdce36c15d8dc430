// The remote operations' own wire forms, against fixed bytes, and the client driver facing a peer that repeats
// or invents item numbers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/string_converter.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/op_negotiation.h"
#include "ops/remove/remove_operation.h"
#include "proto/msg/message.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"
#include "proto/struct/header.h"
#include "wire_fixture.h"

namespace kyv::ops {
namespace {

using proto::msg::KyvpMessage;

// Each test gets its own operands, option word and server version through this setup. The members
// are destroyed in reverse order, so peer goes before the handler it was built on, and the handler
// before the converter whose address it was given. Keep the declaration order when adding members.
struct Client {
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler;
    std::optional<proto::PeerSession> peer;
    Client(std::vector<std::wstring> operands, std::uint32_t word,
           std::uint8_t server_version = proto::protocol_version_current) {
        props.app_type = 2;
        props.peer_proto_ver = server_version;
        handler = std::make_unique<KyvdRemoteSessionOperationHandler>(props, std::move(operands), word);
        peer.emplace(*handler, props.peer_proto_ver);
        handler->set_string_converter(&converter);
    }
};

TEST(RemoteWire, TwoOperandsTravelInOneCompleteDestinationList) {
    Client c({L"a", L"bc"}, 3);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    request.prepare();
    // The search accepts this run anywhere in the encoded request, so fields around it may change
    // freely, while the order of the operands and what stands between them may not. 0x61 is "a",
    // and 0x62 0x63 is "bc".
    EXPECT_TRUE(contains(request.encode(), {0x05, 0x00, 0x03, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x61,
                                            0x00, 0x00, 0x00, 0x02, 0x62, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(c.handler->targets_complete());
}

TEST(RemoteWire, AnOperationsOwnAbortReasonGoesIntoARequestThatCarriesNone) {
    // Each row holds the handler's own reason, the reason already in the request, and the one
    // expected to go out. In the second row 0x9007 wins over 0x2C03, so filling must not overwrite
    // a reason that is already set.
    for (const auto& [held, carried, sent] : {std::tuple{0x2C03, 0, 0x2C03}, {0x2C03, 0x9007, 0x9007}, {0, 0, 0}}) {
        Client c({L"a"}, 0);
        c.handler->on_negotiated(false, static_cast<std::uint16_t>(held));
        KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
        // A carried value of 0 stands for a request with no reason at all, so the setter is
        // skipped rather than called with 0.
        if (carried != 0) request.set_abort_reason(static_cast<std::uint16_t>(carried));
        c.handler->fill_request(request);
        EXPECT_EQ(request.get_abort_reason().value_or(0), sent) << held << " " << carried;
    }
}

// The Response may be read before the sender reports the Request sent: the outcome waits for both, and is taken
// once. A second Response or a second send is a fault of the caller.
TEST(RemoteWire, TheOperationIsNegotiatedOnceItsRequestWentOutAndItsResponseIsIn) {
    for (const bool response_first : {true, false}) {
        SCOPED_TRACE(response_first ? "response first" : "request first");
        Client c({L"a"}, 0);
        KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
        c.handler->fill_request(request);
        KyvpMessage refused = KyvpMessage::create(proto::msg::KyvpResponseMessage{}, true);
        // The refusal gives the outcome a value that can come from nowhere else here: the result
        // must be false and the reason 0xA003, whichever half arrives last.
        refused.set_abort_reason(0xA003);
        if (response_first) {
            c.handler->on_msg_notified(refused, 2);
        } else {
            c.handler->on_msg_completed(request, 2);
        }
        // One half alone must not settle the negotiation, not even a Response that already holds
        // the refusal.
        EXPECT_FALSE(c.handler->is_negotiated());
        if (response_first) {
            c.handler->on_msg_completed(request, 2);
        } else {
            c.handler->on_msg_notified(refused, 2);
        }
        EXPECT_TRUE(c.handler->is_negotiated());
        EXPECT_FALSE(c.handler->get_result());
        EXPECT_EQ(c.handler->get_abort_reason(), 0xA003);
        EXPECT_THROW(c.handler->on_msg_notified(refused, 2), ivra::IvraIllegalStateException);
        EXPECT_THROW(c.handler->on_msg_completed(request, 2), ivra::IvraIllegalStateException);
    }
}

TEST(RemoteWire, OperandsBeyondOneListWaitForTrailingRequests) {
    std::vector<std::wstring> operands;
    // These are 2000 operands of 40 ASCII letters, thus 80,000 bytes of text in UTF-8 before any
    // length fields, which is more than one list takes.
    for (int i = 0; i < 2000; ++i) operands.push_back(std::wstring(40, L'a' + i % 26));
    Client c(operands, 0);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    EXPECT_FALSE(c.handler->targets_complete());
    std::size_t pending = 0;
    while (c.handler->next_operand()) ++pending;
    // next_operand hands out what the first request left over. More than 0 shows that the list was
    // cut off, and fewer than 2000 shows that the request still took some operands itself.
    EXPECT_GT(pending, 0u);
    EXPECT_LT(pending, 2000u);
}

TEST(RemoteWire, SeveralOperandsAgainstAServerWithoutListsAreIncompatible) {
    Client c({L"a", L"b"}, 0, 0x10);  // 2.0
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    try {
        // The refusal comes while the request is being filled, before anything is sent. FAIL
        // returns from the test if nothing is thrown, and an exception of another type is not
        // caught here and fails the test too.
        c.handler->fill_request(request);
        FAIL();
    } catch (const KyvpException& e) {
        EXPECT_EQ(code(e.get_code()), 0xBFF8);
    }
}

TEST(RemoteWire, FileResponsesRoundTripAndRefuseAnItemWithoutAnAnswer) {
    const Msg m = make_file_response({{1, 0}, {2, 0x2C03}});
    m->prepare();
    const auto answers = read_file_response(*m);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].file_number, 2u);
    EXPECT_EQ(answers[1].reason, 0x2C03);
    proto::msg::KyvpMultipleFileResponseMessage none;
    // The committed item has none of its fields set, and reading it must throw instead of passing
    // for an answer with reason 0.
    none.commit_item({});
    EXPECT_THROW(read_file_response(KyvpMessage::create(std::move(none))), KyvpException);
}

TEST(RemoteDriver, RepeatedAndInventedNumbersAreAnsweredWithoutHarm) {
    Client c({L"/d"}, remove::force);
    KyvdRemoteResponder driver(remove::operation(), *c.handler, c.converter);
    WireItem confirm{.file_number = 5, .request_type = 1, .option = 0x80};
    confirm.path = {'a', '\n', 'b'};
    WireItem invented{.file_number = 9, .request_type = 2, .option = 0x82};
    // A notification before the item was accepted, a repeated confirmation, and a number never asked about.
    driver.file_request_received(
        *make_file_request(77, {confirm, confirm, WireItem{confirm.file_number, 0, 2, 0x82}, invented}));
    const auto answers = answers_of(driver);
    // Four items lead to two answers: the three with number 5 share one, and number 9 gets its
    // own.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_number, 5u);
    EXPECT_EQ(answers[0].reason, 0x9005);
    EXPECT_EQ(answers[1].file_number, 9u);
    EXPECT_EQ(answers[1].reason, 0x9005);
}

// A signal from the server fails the run with its reason, also 0x9FFA (what a server sends when it aborts); the
// run then ends at once.
TEST(RemoteDriver, TheServersSignalFailsTheRunWithItsReason) {
    for (const std::uint16_t reason : {0xA001, 0x9FFA}) {
        Client c({L"/d"}, 0);
        KyvdRemoteResponder driver(remove::operation(), *c.handler, c.converter);
        driver.signal_received(reason);
        EXPECT_EQ(driver.result(), reason);
        EXPECT_FALSE(driver.is_running());
    }
}

// Answers travel in bundles of the run's settings; a queue of 128 messages and 4 MiB refuses more until the
// sender takes one.
TEST(RemoteDriver, AnswersAreBundledByTheSettingsAndAFullQueueWaitsForTheSender) {
    Client c({L"/d"}, remove::force);
    KyvdRemoteResponder driver(remove::operation(), *c.handler, c.converter);
    driver.set_response_limits(2, 1 << 20);
    std::vector<WireItem> invented;
    for (std::uint32_t n = 1; n <= 5; ++n) invented.push_back({.file_number = n, .request_type = 2, .option = 0x82});
    driver.file_request_received(*make_file_request(77, invented));
    // The fifth answer does not fill a bundle of two, so it needs the flush to be queued. The size
    // limit of 1 MiB is far from reached, which leaves the count to decide: 2, 2, 1.
    driver.flush_responses();
    std::vector<std::size_t> sizes;
    for (;;) {
        proto::Msg slots[9];
        driver.next_msgs(slots);
        if (!slots[3]) break;
        sizes.push_back(read_file_response(*slots[3]).size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

    KyvdSimpleFileResponseMessageQueue queue;
    queue.set_maxnum_msg_once(1);
    queue.set_maxsize_msg_once(1 << 20);
    std::uint32_t offered = 0;
    while (queue.offer_resp(++offered, 0x9005)) ASSERT_LT(offered, 1'000'000u);
    // The loop raises offered before each call, so it now holds the number that was refused. By
    // that time the queue has reached both 128 messages and 4 MiB (0x400000 bytes); with messages
    // of one small answer, the count alone is passed long before.
    EXPECT_GE(queue.count(), 128u);
    EXPECT_GE(queue.byte_total(), 0x400000u);
    EXPECT_FALSE(queue.offer_resp(offered, 0x9005));
    ASSERT_TRUE(queue.poll());
    EXPECT_TRUE(queue.offer_resp(offered, 0x9005));

    // More answers than the queue holds: the receiving thread waits while the sender drains, and none is lost.
    KyvdRemoteResponder waiting(remove::operation(), *c.handler, c.converter);
    waiting.set_response_limits(1, 1 << 20);
    // With one answer per message as above, the queue took offered - 1 answers before it refused.
    // This total is 1001 more than that, so the receiving thread cannot finish unless somebody
    // drains.
    const std::uint32_t total = offered + 1000;
    invented.clear();
    for (std::uint32_t n = 1; n <= total; ++n)
        invented.push_back({.file_number = n, .request_type = 2, .option = 0x82});
    const auto request = make_file_request(77, invented);
    std::atomic<bool> received{false};
    std::atomic<pid_t> receiver_id{0};
    std::thread receiver([&] {
        // The kernel's thread id is published before the call that may block, since the loop below
        // needs it to look the thread up under /proc.
        receiver_id = static_cast<pid_t>(::syscall(SYS_gettid));
        waiting.file_request_received(*request);
        waiting.flush_responses();
        received = true;
    });
    // The sender starts once the receiving thread sleeps (waiting for room) or has ended.
    while (!received.load()) {
        const pid_t id = receiver_id.load();
        if (id != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The thread's name stands in parentheses and may itself hold spaces or parentheses,
            // so the last one is sought. In "123 (name) S 1" the state letter is two characters
            // after it, and S means sleeping. The length check covers an empty line, as when the
            // thread has just ended and its entry is gone.
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') break;
        }
        std::this_thread::yield();
    }
    std::uint32_t answered = 0;
    std::uint32_t expected = 1;
    for (;;) {
        // The flag must be read before polling. Read afterwards, it could turn true just after an
        // empty poll, with the last answers queued in between, and the loop would leave them
        // behind.
        const bool done = received.load();
        proto::Msg slots[9];
        waiting.next_msgs(slots);
        if (!slots[3]) {
            if (done) break;
            waiting.wait_for_msgs(16000);
            continue;
        }
        for (const WireAnswer& a : read_file_response(*slots[3])) {
            // expected moves on only at the number it waits for, so a lost or swapped answer holds
            // it back: 1, 2, 4 leaves it at 3. The separate count catches repeated answers.
            if (a.file_number == expected) ++expected;
            ++answered;
        }
    }
    // No ASSERT may stand between starting the thread and this join: it would return from the test
    // with the thread still joinable, which ends the whole program.
    receiver.join();
    EXPECT_EQ(answered, total);
    EXPECT_EQ(expected, total + 1);  // in order
}

TEST(RemoteDriver, AnAbortedOperationHasNothingLeftToSendAndItsSessionWaitsQuietly) {
    Client c({L"/d"}, remove::force);
    KyvdRemoteResponder driver(remove::operation(), *c.handler, c.converter);
    // An answer is queued (a number never asked about) when the run is interrupted.
    driver.file_request_received(*make_file_request(77, {WireItem{.file_number = 9, .request_type = 2}}));
    driver.flush_responses();
    // The queued answer still counts as something to send here, so the change to true below is due
    // to the abort.
    EXPECT_FALSE(driver.is_send_finished());
    driver.request_abort(0x9FFD);
    EXPECT_TRUE(driver.is_send_finished());
    proto::Msg slots[9];
    driver.next_msgs(slots);
    EXPECT_FALSE(slots[3]);
    // The closed driver no longer counts as news: the session's wait lasts its time.
    const auto start = std::chrono::steady_clock::now();
    driver.wait_for_msgs(200'000);
    // A driver that still reported news would end the wait at once. There is no upper bound, so a
    // slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(RemoteRemove, QuestionsShowControlCharactersAsQuestionMarks) {
    OpItem item{.option = 0x80, .path = L"a\nb\x1b[2J"};
    // The line end and the escape character each become one question mark, while the printable
    // rest of the sequence, "[2J", stays.
    EXPECT_EQ(remove::question(item), L"Remove file : a?b?[2J ? [yes/no] ");
    item.option2 = remove::flag_dir_enter | remove::flag_write_protected;
    EXPECT_EQ(remove::question(item), L"Enter into write-protected direcotry to remove : a?b?[2J ? [yes/no] ");
}

TEST(RemoteRemove, ResultLinesCarryTheOperandIndexFromTwoOperands) {
    const auto& op = remove::operation();
    OpItem item{.target_index = 1,
                .file_number = 0x11,
                .option = 0x40,
                .option2 = remove::flag_dir_enter,
                .path = L"/data/tmp"};
    // The operand index appears because the last argument says there are two operands; with one,
    // as below, it is left out. File number 0x11 is written as eight hexadecimal digits.
    EXPECT_EQ(*op.result_line(item, ItemEnd::completed, 0, 2), L"OK 0000 DE 00000011 TARGET1 /data/tmp");
    item.option2 = 0;
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0x9005, 1), L"NG 9005 FR 00000011 /data/tmp");
    // A rejected item can still be reported as OK: the same call gives NG with 0x9005 and OK with
    // 0x2C03, so the reason decides and not the ending alone.
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0x2C03, 1), L"OK 2C03 FR 00000011 /data/tmp");
    // A file the server did not delete, though it named no reason, fails.
    EXPECT_EQ(op.notified_reason(OpItem{.option = 0x80}), 0xA00C);
    // Bit 0x02 is all that differs from the item before, and with it set no failure reason is
    // supplied.
    EXPECT_EQ(op.notified_reason(OpItem{.option = 0x82}), 0);
}

}  // namespace
}  // namespace kyv::ops
