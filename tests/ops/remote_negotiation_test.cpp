// A remote operation loaded on a session that already runs another one: it settles its operands in a Request and a
// Response of its own, which the session hands to the operation's handler instead of to a driver, and the answering
// side starts its end of the operation from that Request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/string_converter.h"
#include "base/system.h"
#include "ops/framework/client_endpoint.h"
#include "ops/framework/op_negotiation.h"
#include "ops/remove/remove_operation.h"
#include "proto/session/session_run.h"
#include "runtime/log_capture.h"
#include "wire_fixture.h"

namespace kyv::ops {
namespace {

using namespace proto::harness;
using proto::msg::KyvpMessage;

// The Requests the client hands out, as they were when they left the session's hands.
struct PreparedRequests final : KyvpMessageEventListener {
    std::mutex mutex;
    std::vector<Msg> requests;
    void on_msg_prepared(KyvpMessageEvent* e) override {
        const auto* m = reinterpret_cast<const KyvpMessage*>(e->message);
        if (m->kind() != proto::msg::kind::request) return;
        std::lock_guard lock(mutex);
        requests.push_back(std::make_shared<KyvpMessage>(*m));
    }
    // The first one that names an operation in its body.
    Msg naming() {
        std::lock_guard lock(mutex);
        for (const Msg& m : requests) {
            if (proto::find_body<proto::OperationIndicatorBody>(m->get<proto::msg::KyvpRequestMessage>()->bodies))
                return m;
        }
        return nullptr;
    }
};

class RemoteOwnNegotiation : public ::testing::Test {
  protected:
    void SetUp() override { KyvSystem::create_instance(false); }
};

// The removal's handler, set up as its end point sets it up but with sequence number 2, is loaded beside the
// session's first operation. The session asks it for its Request, which carries the operation's number, code and
// option word and the operands (one in a Destination body, several in a DestinationList); the answering side's
// starter hears it and answers. The Response reaches the handler: accepted, the operation is negotiated and runs
// its FIN exchange beside the first one; refused, it keeps the server's reason and the session goes on.
TEST_F(RemoteOwnNegotiation, ARemoteOperationLoadedOnARunningSessionNegotiatesInItsOwnMessages) {
    // Prefix of a body from its pad count on (the byte before names the next body), then its content.
    // OperationIndicator: one unit; flags 0 (the client does not send the files), operation 2, sequence 2.
    const std::vector<std::uint8_t> indicator = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02};
    // OperationOptions: one unit; the option word 0x00000001 (force) in little-endian order.
    const std::vector<std::uint8_t> options = {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
    // Destination "ab": raw length 8 + 2, six pad bytes, two units; path flags 0, a zero byte, length 2.
    const std::vector<std::uint8_t> destination = {0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 'a',
                                                   'b',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // DestinationList "a", "bc": raw length 8 + 5 + 6, five pad bytes, three units; list flags 0x81 (a path follows,
    // complete); "a" with path flag 0x01 (another follows), "bc" with 0.
    const std::vector<std::uint8_t> list = {0x05, 0x00, 0x03, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 'a',
                                            0x00, 0x00, 0x00, 0x02, 'b',  'c',  0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        std::uint8_t suite;
        std::vector<std::wstring> operands;
        const std::vector<std::uint8_t>* body;
        std::uint16_t refusal;
    };
    for (const Case& c : {Case{"one operand, in process", 0, {L"ab"}, &destination, 0},
                          Case{"two operands, over TCP", 49, {L"a", L"bc"}, &list, 0},
                          Case{"refused", 0, {L"a", L"bc"}, &list, 0xA003}}) {
        SCOPED_TRACE(c.name);
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        std::unique_ptr<NegotiatingOp> started;  // outlives the session, as the driver side's operations do
        PreparedRequests prepared;
        SessionRun s(c.suite);
        s.client_app_type = remove::operation().code;
        s.before_start = [&](proto::KyvpSession& client) { client.handler().set_message_listener(&prepared); };
        s.negotiate();
        ASSERT_TRUE(s.server.session && s.client.session->handler().is_established());
        proto::KyvpSessionHandler& client = s.client.session->handler();
        proto::KyvpSessionHandler& server = s.server.session->handler();
        std::atomic<bool> starter_gone{false};
        auto owned = std::make_unique<Starter>(server.properties(), started, starter_gone);
        owned->refusal = c.refusal;
        Starter& starter = *owned;
        server.set_pending_op_starter(std::move(owned));

        const KyvdStringConverter converter(L"UTF-8", 65001);
        KyvnRemoteEndPoint::Request request;
        request.operands = c.operands;
        request.option_word = remove::force;
        const auto handler = KyvnRemoteEndPoint::create_handler(remove::operation(), request, client.properties(), 2);
        handler->set_string_converter(&converter);
        EXPECT_TRUE(handler->has_next_msg(2));
        client.load_op(*handler);
        client.operation_manager().wake();
        eventually([&] { return handler->is_negotiated() && starter.op() != nullptr && starter.op()->is_negotiated(); },
                   std::chrono::seconds(60));
        NegotiatingOp* answering = starter.op();
        ASSERT_TRUE(answering != nullptr && handler->is_negotiated() && answering->is_negotiated());
        EXPECT_FALSE(handler->has_next_msg(2));
        EXPECT_TRUE(log.contains(L"prepare_next_msgs negotiating_op (opseq=2, type=83)."));
        EXPECT_TRUE(log.contains(L"notify_req_msg pending_op_starter (opseq=2)."));
        EXPECT_TRUE(log.contains(L"on_req_msg_completed ..."));

        // The Request as it left: the operation's number, code and word, and its operands in their body.
        const Msg sent = prepared.naming();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->header.operation_indicator ? sent->header.operation_indicator->value : 0, 2);
        KyvpMessage encoded = *sent;
        encoded.prepare();
        const ivra::Bytes bytes = encoded.encode();
        EXPECT_TRUE(contains(bytes, indicator));
        EXPECT_TRUE(contains(bytes, options));
        EXPECT_TRUE(contains(bytes, *c.body));
        // ... and as the answering side read it.
        Msg heard;
        {
            std::lock_guard lock(starter.mutex);
            heard = starter.request;
        }
        ASSERT_NE(heard, nullptr);
        const auto& bodies = heard->get<proto::msg::KyvpRequestMessage>()->bodies;
        const auto* named = proto::find_body<proto::OperationIndicatorBody>(bodies);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->operation, 2);
        EXPECT_EQ(named->sequence, 2);
        const auto* word = proto::find_body<proto::OperationOptionsBody>(bodies);
        ASSERT_NE(word, nullptr);
        EXPECT_EQ(word->options, remove::force);
        const auto* one = proto::find_body<proto::DestinationBody>(bodies);
        const auto* several = proto::find_body<proto::DestinationListBody>(bodies);
        if (c.operands.size() == 1) {
            ASSERT_NE(one, nullptr);
            EXPECT_EQ(one->path, (ivra::Bytes{'a', 'b'}));
            EXPECT_EQ(several, nullptr);
        } else {
            ASSERT_NE(several, nullptr);
            EXPECT_EQ(several->paths, (std::vector<ivra::Bytes>{{'a'}, {'b', 'c'}}));
            EXPECT_EQ(one, nullptr);
        }

        if (c.refusal != 0) {
            EXPECT_FALSE(handler->get_result());
            EXPECT_EQ(handler->get_abort_reason(), c.refusal);
            EXPECT_TRUE(log.contains(L"on_negotiated op_info_exchange failed (reason=A003)."));
            client.unload_driver(*handler);
            server.unload_driver(*answering);
            // The first operation is not touched by the refusal of the second.
            s.finish_first_alone();
            continue;
        }
        EXPECT_TRUE(handler->get_result());
        EXPECT_EQ(handler->get_abort_reason(), 0);
        TestDriver driver;
        client.reg_op(*handler);
        handler->load_driver(&driver.table);
        server.reg_op(*answering);
        answering->load_driver(&answering->driver.table);
        for (TestDriver* d : {&s.client.driver, &s.server.driver, &driver, &answering->driver}) d->seal();
        for (proto::KyvpSessionHandler* h : {&client, &server}) h->operation_manager().wake();
        s.finish();
        EXPECT_TRUE(starter_gone.load());
        client.unload_driver(*handler);
        server.unload_driver(*answering);
        EXPECT_FALSE(client.is_aborted() || server.is_aborted());
        EXPECT_TRUE(handler->is_fin_done() && answering->is_fin_done());
        EXPECT_FALSE(handler->has_next_msg(2));
        // The negotiation Request reached neither driver and counts nowhere: the Requests sent are the two FINs.
        EXPECT_EQ(client.message_counters().sender.get(MessageKind::request, KyvnSenderMessageCounters::sent), 2u);
        EXPECT_EQ(s.client.driver.sent_fin_requests(), 1u);
        EXPECT_EQ(s.client.driver.sent.size(), 1u);
    }
}

}  // namespace
}  // namespace kyv::ops
