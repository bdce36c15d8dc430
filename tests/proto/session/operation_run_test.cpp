// A small operation run through the stage threads of both ends of an in-process session: every message kind in
// order, then the FIN exchange that ends both sides; and an abort from either side whose reason reaches the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/exception.h"
#include "base/string_converter.h"
#include "base/system.h"
#include "platform/socket.h"
#include "proto/session/client_session.h"
#include "proto/session/session_channel.h"
#include "proto/session/session_run.h"
#include "proto/struct/operation_bodies.h"
#include "proto/struct/session_bodies.h"
#include "runtime/log_capture.h"
#include "transport/tcp_util.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;
using namespace kyv::proto::harness;
using msg::KyvpMessage;

class OperationRun : public ::testing::Test {
  protected:
    void SetUp() override { KyvSystem::create_instance(false); }
};

void every_kind_in_order(SessionRun& s) {
    s.negotiate();
    ASSERT_FALSE(::testing::Test::HasFailure());
    // A pause from the client reaches the server, and so does the resume.
    s.client.session->handler().pause_handler().pause(true);
    s.client.session->handler().operation_manager().wake();
    while (s.server.session->handler().pause_handler().remote_pauses() != 1) std::this_thread::yield();
    s.client.session->handler().pause_handler().unpause(true);
    s.client.session->handler().operation_manager().wake();
    while (s.server.session->handler().pause_handler().remote_pauses() != 0) std::this_thread::yield();
    s.client.driver.queue(make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7}));
    s.client.driver.queue(make(msg::KyvpSingleDataChunkMessage{}));
    s.client.driver.queue(make(msg::KyvpSingleTextBlockMessage{}));
    s.client.driver.queue(make(msg::KyvpSingleFileSyncRequestMessage{}));
    s.server.driver.queue(make(msg::KyvpSingleFileResponseMessage{}));
    s.server.driver.queue(make(msg::KyvpSingleFileSyncResponseMessage{}));
    for (End* e : {&s.client, &s.server}) {
        e->driver.seal();
        e->session->handler().operation_manager().wake();
    }
    s.finish();
    // Each driver also hears the peer's FIN request, which ends the peer's requests.
    EXPECT_EQ(s.server.driver.received,
              (std::vector<std::uint8_t>{msg::kind::single_file_request, msg::kind::single_data_chunk,
                                         msg::kind::single_text_block, msg::kind::single_file_sync_request,
                                         msg::kind::request}));
    EXPECT_EQ(s.client.driver.received,
              (std::vector<std::uint8_t>{msg::kind::single_file_response, msg::kind::single_file_sync_response,
                                         msg::kind::request}));
    for (End* e : {&s.client, &s.server}) {
        EXPECT_TRUE(e->driver.finished);
        EXPECT_TRUE(e->op->is_fin_done());
        EXPECT_FALSE(e->session->handler().is_aborted());
        // The driver hears its FIN Request leave, and the Request counts as sent.
        EXPECT_EQ(e->driver.sent_fin_requests(), 1u);
        EXPECT_EQ(
            e->session->handler().message_counters().sender.get(MessageKind::request, KyvnSenderMessageCounters::sent),
            1u);
    }
    s.client.session->handler().unload_driver(*s.client.op);  // a second unload does nothing
}

TEST_F(OperationRun, EveryKindInOrderThenFinInProcess) {
    SessionRun s;
    every_kind_in_order(s);
}

// The message listener hears each message the client hands out, sends and receives.
TEST_F(OperationRun, MessageListenerHearsWhatMoves) {
    struct Heard final : KyvpMessageEventListener {
        std::mutex mutex;
        std::vector<std::uint8_t> prepared, sent, received;
        void add(std::vector<std::uint8_t>& to, KyvpMessageEvent* e) {
            std::lock_guard lock(mutex);
            to.push_back(reinterpret_cast<const msg::KyvpMessage*>(e->message)->kind());
        }
        void on_msg_prepared(KyvpMessageEvent* e) override { add(prepared, e); }
        void on_msg_sent(KyvpMessageEvent* e) override { add(sent, e); }
        void on_msg_received(KyvpMessageEvent* e) override { add(received, e); }
    } heard;
    SessionRun s(49);  // a loopback hands its messages over and reports none as sent
    s.before_start = [&](KyvpSession& client) { client.handler().set_message_listener(&heard); };
    every_kind_in_order(s);
    const auto has = [](const std::vector<std::uint8_t>& v, std::uint8_t kind) {
        return std::find(v.begin(), v.end(), kind) != v.end();
    };
    for (std::uint8_t kind :
         {msg::kind::single_file_request, msg::kind::single_data_chunk, msg::kind::single_text_block}) {
        EXPECT_TRUE(has(heard.prepared, kind)) << int(kind);
        EXPECT_TRUE(has(heard.sent, kind)) << int(kind);
    }
    EXPECT_TRUE(has(heard.received, msg::kind::single_file_response));
}

class OverTcp : public OperationRun, public ::testing::WithParamInterface<std::pair<std::uint8_t, bool>> {};

TEST_P(OverTcp, EveryKindInOrderThenFin) {
    SessionRun s(GetParam().first, GetParam().second);
    EXPECT_EQ(s.client_port->binding_kind(), BindingKind::tcp);
    EXPECT_EQ(s.client_port->binding_port(), s.server_port_number);  // the record both ends seal into
    EXPECT_EQ(s.server_port->binding_port(), s.server_port_number);
    every_kind_in_order(s);
    EXPECT_NE(s.client.session->primary_channel()->encrypter(), nullptr);
    EXPECT_EQ(s.client.session->primary_channel()->compressor() != nullptr, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Suites, OverTcp,
                         ::testing::Values(std::pair{std::uint8_t{2}, false}, std::pair{std::uint8_t{25}, true},
                                           std::pair{std::uint8_t{41}, false}, std::pair{std::uint8_t{45}, false},
                                           std::pair{std::uint8_t{49}, true}));

TEST_F(OperationRun, ClientSessionRecordsItsTransportAndCountsWhatMoved) {
    char pattern[] = "/tmp/kyv-session-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    KyvuStatisticsRecorderDefaultParameters parameters(folder.wstring(), false, L"");
    parameters.transport.enabled = true;
    SessionRun s(49);
    s.before_start = [&](KyvpSession& session) {
        EXPECT_FALSE(session.record_if_due(nullptr, true));  // nothing to record before the channel exists
        session.setup_bwmgt(-1, -1, 80'000'000, -1, false, false);
        session.start_recording(1, parameters);
    };
    every_kind_in_order(s);
    KyvpSession& client = *s.client.session;
    std::chrono::microseconds wait{};
    EXPECT_TRUE(client.record_if_due(&wait, true));
    EXPECT_GT(wait.count(), 0);
    EXPECT_LE(wait, std::chrono::milliseconds(128));
    const KyvpTransportStatistics moved = client.get_transport_statistics();
    EXPECT_GT(moved.tx_bytes, 0);
    EXPECT_GT(moved.rx_bytes, 0);
    const auto info = client.get_channels_established_info();
    EXPECT_TRUE(info[0].used_by_primary);  // TCP
    EXPECT_EQ(info[0].channels, 1u);
    EXPECT_EQ(info[0].description.rfind(L"TCP 127.0.0.1:", 0), 0u);
    EXPECT_FALSE(info[1].used_by_primary);
    EXPECT_FALSE(info[2].used_by_primary);
    // The transport statistics file of the primary channel holds its header and at least two rows.
    const std::wstring path = parameters.get_output_path(L"transport.tcp", false);
    std::ifstream in{std::filesystem::path(path)};
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_GE(lines, 5u);
    std::filesystem::remove_all(folder);
}

TEST_F(OperationRun, DroppedConnectionGivesBFFC) {
    SessionRun s(49);
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    // The peer's end of stream without a FIN is a failure at once, long before the transport time-out.
    s.server_ep->set_timeout(600, 0);
    s.client_ep->close();
    const auto start = std::chrono::steady_clock::now();
    s.finish();
    EXPECT_EQ(s.server.session->handler().get_abort_reason(), 0xBFFC);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
}

// A message that names an operation the session does not run reaches no operation: not the first one, whose
// driver would take it for its own. The session ends instead.
TEST_F(OperationRun, AMessageForAnUnknownOperationReachesNoDriver) {
    SessionRun s;
    s.client_seq = 9;
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    s.client.driver.queue(make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7}));
    for (End* e : {&s.client, &s.server}) {
        e->driver.seal();
        e->session->handler().operation_manager().wake();
    }
    s.finish();
    EXPECT_EQ(
        std::count(s.server.driver.received.begin(), s.server.driver.received.end(), msg::kind::single_file_request),
        0);
}

// Both ends log a signal with its reason, and with the operation's number when the signal belongs to one.
TEST_F(OperationRun, SignalLinesNameTheReasonAndTheOperation) {
    const std::wstring sent =
        L"A signal message was sent to the remote host. The session will abort in a reason specified by the message";
    const std::wstring received =
        L"A signal message was received from the remote host. The session will abort in a "
        L"reason specified by the message";
    struct Case {
        bool of_operation;
        std::uint16_t code;
        std::wstring tail;
    };
    for (const Case& c :
         {Case{true, 0xA001, L" (reason=0xA001, oseq=1)."}, Case{false, 0x9FFD, L" (reason=0x9FFD)."}}) {
        kyv_test::LogCapture log(ivra::LogLevel::info);
        SessionRun s(49);
        s.negotiate();
        ASSERT_TRUE(s.server.session && s.client.session->handler().is_established());
        if (c.of_operation) {
            s.client.driver.queue(std::make_shared<KyvpMessage>(KyvpMessage::create_signal(c.code, false)));
            s.client.session->handler().operation_manager().wake();
            std::unique_lock lock(s.server.driver.mutex);
            s.server.driver.changed.wait_for(lock, std::chrono::seconds(60),
                                             [&] { return !s.server.driver.signals.empty(); });
        } else {
            s.client.session->abort(c.code);
        }
        s.client.driver.seal();
        s.finish();
        EXPECT_EQ(s.server.driver.signals, std::vector<std::uint16_t>{c.code});
        EXPECT_TRUE(log.contains(sent + c.tail)) << c.code;
        EXPECT_TRUE(log.contains(received + c.tail)) << c.code;
    }
}

TEST_F(OperationRun, AbortFromEitherSideReachesThePeer) {
    for (std::uint8_t suite : {0, 49})
        for (bool from_client : {true, false}) {
            SessionRun s(suite);
            s.negotiate();
            End& from = from_client ? s.client : s.server;
            End& to = from_client ? s.server : s.client;
            from.session->abort(0x9FFD);
            from.driver.seal();  // the end point aborts its own driver; the peer's learns it from the signal
            s.finish();
            EXPECT_EQ(from.session->handler().get_abort_reason(), 0x9FFD);
            EXPECT_EQ(to.session->handler().get_abort_reason(), 0x9FFD) << from_client;
        }
}

// A sent Request (the FIN) and a sent signal of the operation reach the operation's driver, and the driver's
// status 0 counts them as sent.
TEST_F(OperationRun, ASentRequestOrSignalReachesTheDriverAndCounts) {
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "signal" : "request");
        SessionRun s(49);
        s.negotiate();
        ASSERT_FALSE(HasFailure());
        if (signal) {
            s.client.driver.queue(std::make_shared<KyvpMessage>(KyvpMessage::create_signal(0xA001, false)));
            s.client.session->handler().operation_manager().wake();
            std::unique_lock lock(s.server.driver.mutex);
            s.server.driver.changed.wait_for(lock, std::chrono::seconds(60),
                                             [&] { return !s.server.driver.signals.empty(); });
        }
        for (End* e : {&s.client, &s.server}) {
            e->driver.seal();
            e->session->handler().operation_manager().wake();
        }
        s.finish();
        EXPECT_FALSE(s.client.session->handler().is_aborted());
        const MessageKind kind = signal ? MessageKind::signal : MessageKind::request;
        EXPECT_EQ(s.client.session->handler().message_counters().sender.get(kind, KyvnSenderMessageCounters::sent), 1u);
        std::lock_guard lock(s.client.driver.mutex);
        const std::uint8_t sent_kind = signal ? std::uint8_t{0} : msg::kind::request;
        EXPECT_EQ(std::count_if(s.client.driver.sent.begin(), s.client.driver.sent.end(),
                                [&](const Msg& m) { return m->kind() == sent_kind; }),
                  1);
    }
}

// A second operation, loaded once the session runs, negotiates in a Request and a Response of its own that reach
// its hooks and no driver; the answering side's starter takes the Request and starts the peer operation. Both then
// run as registered operations beside the first one, and each ends with its FIN exchange.
TEST_F(OperationRun, AnOperationLoadedOnARunningSessionNegotiatesInItsOwnMessages) {
    for (std::uint8_t suite : {0, 49}) {
        SCOPED_TRACE(suite);
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        std::unique_ptr<NegotiatingOp> started;  // outlives the session, as the driver side's operations do
        SessionRun s(suite);
        s.negotiate();
        ASSERT_FALSE(HasFailure());
        KyvpSessionHandler& client = s.client.session->handler();
        KyvpSessionHandler& server = s.server.session->handler();
        std::atomic<bool> starter_gone{false};
        auto owned = std::make_unique<Starter>(server.properties(), started, starter_gone);
        Starter& starter = *owned;
        server.set_pending_op_starter(std::move(owned));
        NegotiatingOp second(client.properties(), 2, false);
        client.load_op(second);
        client.operation_manager().wake();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(second.is_negotiated() && starter.op() != nullptr && starter.op()->is_negotiated()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        NegotiatingOp* answering = starter.op();
        ASSERT_TRUE(answering != nullptr && second.is_negotiated() && answering->is_negotiated());
        EXPECT_EQ(second.calls(),
                  (std::vector<std::string>{"next2", "complete2", "completed2", "notify2", "notified2"}));
        EXPECT_EQ(answering->calls(), (std::vector<std::string>{"complete2", "completed2"}));
        {
            std::lock_guard lock(starter.mutex);
            EXPECT_EQ(starter.heard, (std::vector<std::string>{"notify2", "notified2", "next2"}));
        }
        for (auto [h, op] : {std::pair{&client, &second}, std::pair{&server, answering}}) {
            h->reg_op(*op);
            op->load_driver(&op->driver.table);
        }
        second.driver.queue(make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7}));
        for (TestDriver* d : {&s.client.driver, &s.server.driver, &second.driver, &answering->driver}) d->seal();
        for (KyvpSessionHandler* h : {&client, &server}) h->operation_manager().wake();
        s.finish();
        EXPECT_TRUE(starter_gone.load());  // no further operation: the starter is gone
        for (KyvpSessionHandler* h : {&client, &server}) {
            h->unload_driver(h == &client ? second : *answering);
            EXPECT_FALSE(h->is_aborted());
        }
        // The file request went to the second operation's driver alone, then its FIN Request.
        EXPECT_EQ(answering->driver.received,
                  (std::vector<std::uint8_t>{msg::kind::single_file_request, msg::kind::request}));
        EXPECT_EQ(s.server.driver.received, std::vector<std::uint8_t>{msg::kind::request});
        EXPECT_TRUE(second.is_fin_done() && answering->is_fin_done());
        // The negotiation messages count nowhere: the Requests sent are the two FIN Requests.
        EXPECT_EQ(client.message_counters().sender.get(MessageKind::request, KyvnSenderMessageCounters::sent), 2u);
        EXPECT_TRUE(log.contains(L"prepare_next_msgs negotiating_op (opseq=2, type=83)."));
        EXPECT_TRUE(log.contains(L"notify_req_msg pending_op_starter (opseq=2)."));
        EXPECT_TRUE(log.contains(L"prepare_next_msgs pending_op_starter (opseq=2, type=A1)."));
    }
}

// A signal for an operation still negotiating belongs to that negotiation: the operation hears it and the session
// goes on, with no abort and no NOP.
TEST_F(OperationRun, ASignalForAnOperationStillNegotiatingReachesItsHooksAlone) {
    SessionRun s;
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    KyvpSessionHandler& handler = s.client.session->handler();
    NegotiatingOp second(handler.properties(), 2, true);
    handler.load_op(second);
    auto signal = std::make_shared<KyvpMessage>(KyvpMessage::create_signal(0xA001, false));
    signal->header.set_operation_id(2);
    handler.notify_msg(Slot::signal, signal);
    EXPECT_EQ(second.calls(), (std::vector<std::string>{"notify2", "notified2"}));
    EXPECT_FALSE(handler.is_aborted());
    const auto& received = handler.message_counters().receiver;
    EXPECT_EQ(received.get(MessageKind::signal, KyvnReceiverMessageCounters::received), 1u);
    EXPECT_EQ(received.get(MessageKind::signal, KyvnReceiverMessageCounters::delivered), 1u);
    handler.unload_driver(second);
    for (End* e : {&s.client, &s.server}) {
        e->driver.seal();
        e->session->handler().operation_manager().wake();
    }
    s.finish();
    EXPECT_FALSE(handler.is_aborted());
    EXPECT_TRUE(s.server.driver.signals.empty());
}

// A received file request for an operation that has no driver (its negotiation failed) is an error once it was
// counted as received: the driver status 254 is not taken for success.
TEST_F(OperationRun, AReceivedFileRequestForAnOperationWithoutADriverFailsTheSession) {
    SessionRun s;
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    KyvpSessionHandler& handler = s.client.session->handler();
    KyvpSessionOperationHandler third(1, handler.properties(), 3);
    handler.load_op(third);
    third.on_negotiated(false, 0);
    auto request = make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7});
    request->header.set_operation_id(3);
    try {
        handler.notify_msg(Slot::file_request, request);
        ADD_FAILURE() << "taken";
    } catch (const KyvpException& e) {
        EXPECT_EQ(code(e.get_code()), 0);
    }
    const auto& received = handler.message_counters().receiver;
    EXPECT_EQ(received.get(MessageKind::file_request, KyvnReceiverMessageCounters::received), 1u);
    EXPECT_EQ(received.get(MessageKind::file_request, KyvnReceiverMessageCounters::delivered), 0u);
    handler.unload_driver(third);
    for (End* e : {&s.client, &s.server}) {
        e->driver.seal();
        e->session->handler().operation_manager().wake();
    }
    s.finish();
}

// A signal that reaches a session already aborted changes nothing: the first reason stays and no NOP answers it.
TEST_F(OperationRun, ASignalToAnAbortedSessionLeavesItsReasonAndNoNop) {
    SessionRun s;
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    for (End* e : {&s.client, &s.server}) {
        e->driver.seal();
        e->session->handler().operation_manager().wake();
    }
    s.finish();
    KyvpSessionHandler& handler = s.client.session->handler();
    ASSERT_TRUE(handler.is_established());
    ASSERT_TRUE(handler.abort(0x9FFD));
    handler.notify_msg(Slot::signal, std::make_shared<KyvpMessage>(KyvpMessage::create_signal(0xA001, true)));
    MessageSlots slots;
    bool short_wait = false;
    handler.prepare_next_msgs(slots, short_wait);
    EXPECT_EQ(slots[Slot::nop], nullptr);
    EXPECT_EQ(handler.get_abort_reason(), 0x9FFD);
    const auto& received = handler.message_counters().receiver;
    EXPECT_EQ(received.get(MessageKind::signal, KyvnReceiverMessageCounters::received), 1u);
    EXPECT_EQ(received.get(MessageKind::signal, KyvnReceiverMessageCounters::delivered), 1u);
}

// The server end answers its session's environment modifiers in one Response of the session's own, one body
// per modifier in order; the client hears it as a received message.
TEST_F(OperationRun, ServerAnswersItsEnvironmentModifiersInOneResponse) {
    struct Heard final : KyvpMessageEventListener {
        std::mutex mutex;
        std::vector<Msg> responses;
        void on_msg_received(KyvpMessageEvent* e) override {
            const auto* m = reinterpret_cast<const msg::KyvpMessage*>(e->message);
            std::lock_guard lock(mutex);
            if (m->kind() == msg::kind::response) responses.push_back(std::make_shared<msg::KyvpMessage>(*m));
        }
    } heard;
    SessionRun s;
    s.before_start = [&](KyvpSession& client) { client.handler().set_message_listener(&heard); };
    s.negotiate();
    ASSERT_FALSE(HasFailure());
    auto& server = s.server.session->handler();
    EnvironmentVariableModifierSet& mods = server.properties().env_modifiers;
    mods.init();
    mods.add({.command = 1, .overwrite = true, .name = L"AB", .value = L"c", .error_code = 0x0102});
    mods.add({.command = 3, .overwrite = false, .name = L"D", .value = L""});
    mods.fix();
    // No converter: nothing is prepared.
    EXPECT_THROW(s.server.session->primary_channel()->reapply_bwmgt(), ivra::IvraIllegalStateException);
    const KyvdStringConverter converter(L"UTF-8", 65001);
    server.operation_manager().set_string_converter(&converter);
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        s.server.session->primary_channel()->reapply_bwmgt();
        EXPECT_TRUE(log.contains(L"prepare_resp_msg env-modifiers ..."));
        EXPECT_TRUE(log.contains(L"prepare_resp_msg env_modifier_as_resp 1, 1, AB, c, 258"));
        EXPECT_TRUE(log.contains(L"prepare_resp_msg env_modifier_as_resp 3, 0, D, , 0"));
        EXPECT_TRUE(log.contains(L"prepare_resp_msg env-modifiers done."));
    }
    server.operation_manager().wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(heard.mutex);
            if (!heard.responses.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Msg> received;
    {
        std::lock_guard lock(heard.mutex);
        received = heard.responses;
    }
    for (End* e : {&s.client, &s.server}) e->driver.seal();
    s.finish();
    // The one before the FIN exchange.
    ASSERT_EQ(received.size(), 1u);
    const auto* response = received[0]->get<msg::KyvpResponseMessage>();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->bodies.size(), 2u);
    // [flags: 0x40 last of its body, 0x01 overwrite][command][error code][name length][value length][name][value]
    const std::vector<ivra::Bytes> expected = {
        {0x41, 0x01, 0x01, 0x02, 0x00, 0x02, 0x00, 0x01, 'A', 'B', 'c'},
        {0x40, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 'D'},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* body = std::get_if<SessionEnvironmentModifierBody>(&response->bodies[i]);
        ASSERT_NE(body, nullptr) << i;
        ivra::Bytes bytes;
        ivra::WireWriter out(bytes);
        body->write(out);
        EXPECT_EQ(bytes, expected[i]) << i;
    }
    EXPECT_FALSE(s.client.session->handler().is_aborted());
    // A client channel never reapplies.
    EXPECT_THROW(s.client.session->primary_channel()->reapply_bwmgt(), ivra::IvraIllegalStateException);
}

// A session dropped while it runs (its first operation mid-exchange, a second one loaded and negotiating or not)
// ends as an abort would: its stage threads are joined before it is gone, and over a network the peer hears its
// connection end.
TEST_F(OperationRun, ARunningSessionDroppedEndsItsThreadsAndItsConnection) {
    for (std::uint8_t suite : {0, 49})
        for (bool second_op : {false, true}) {
            SCOPED_TRACE(std::to_string(suite) + (second_op ? " with a second operation" : ""));
            std::optional<NegotiatingOp> second;  // outlives the session, as the programs' operations do
            SessionRun s(suite);
            s.negotiate();
            ASSERT_FALSE(HasFailure());
            KyvpSessionHandler& client = s.client.session->handler();
            if (second_op) {
                second.emplace(client.properties(), 2, false);
                client.load_op(*second);
            }
            s.client.driver.queue(make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7}));
            client.operation_manager().wake();
            // The second operation's Request is out (the peer starts nothing for it), else the file request arrived.
            ASSERT_TRUE(eventually([&] {
                if (second) return !second->calls().empty();
                std::lock_guard lock(s.server.driver.mutex);
                return !s.server.driver.received.empty();
            }));
            s.client.session.reset();
            if (suite != 0) {
                s.server.session->no_further_op(true);
                s.server.session->shutdown_channels();
                EXPECT_EQ(s.server.session->handler().get_abort_reason(), 0xBFFC);
            }
            s.server.session.reset();
        }
}

}  // namespace
}  // namespace kyv::test
