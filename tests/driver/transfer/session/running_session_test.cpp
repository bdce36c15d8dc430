// A transfer loaded on a session that already runs another operation: its handler settles the transfer's options in
// a Request and a Response of its own, which the session hands to the handlers of both ends instead of to a driver,
// and the answering side starts its end of the transfer from that Request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/string_converter.h"
#include "base/system.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/session/pending_operation_starter.h"
#include "proto/session/session_run.h"
#include "runtime/log_capture.h"

namespace kyv::driver::transfer::session {
namespace {

using namespace proto::harness;
using proto::Msg;
using proto::msg::KyvpMessage;
namespace msg = proto::msg;
namespace fs = std::filesystem;

const KyvdStringConverter converter(L"UTF-8", 65001);

bool contains(const ivra::Bytes& bytes, const std::vector<std::uint8_t>& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// A message's bytes as it goes out; none for no message.
ivra::Bytes wire_of(const Msg& m) {
    if (m == nullptr) return {};
    KyvpMessage encoded = *m;
    encoded.prepare();
    return encoded.encode();
}

// The messages of one kind that a session hands out, as they were when they left its hands.
struct Prepared final : KyvpMessageEventListener {
    explicit Prepared(std::uint8_t kind) : kind(kind) {}
    const std::uint8_t kind;
    std::mutex mutex;
    std::vector<Msg> messages;
    void on_msg_prepared(KyvpMessageEvent* e) override {
        const auto* m = reinterpret_cast<const KyvpMessage*>(e->message);
        if (m->kind() != kind) return;
        std::lock_guard lock(mutex);
        messages.push_back(std::make_shared<KyvpMessage>(*m));
    }
    // The first one that belongs to the operation `seq` by its header.
    Msg of(std::uint16_t seq) {
        std::lock_guard lock(mutex);
        for (const Msg& m : messages) {
            if (m->header.operation_indicator && m->header.operation_indicator->value == seq) return m;
        }
        return nullptr;
    }
    // The first one that names an operation in its body.
    Msg naming() {
        std::lock_guard lock(mutex);
        for (const Msg& m : messages) {
            const auto* request = m->get<msg::KyvpRequestMessage>();
            if (request != nullptr && proto::find_body<proto::OperationIndicatorBody>(request->bodies)) return m;
        }
        return nullptr;
    }
};

// The serving end of a transfer, as the test server's transfer service makes it: no limit of its own.
KyvnInitiatorTransferProperties serving_node(const std::wstring& root) {
    KyvnInitiatorTransferProperties node;
    node.max_write_rate = node.max_read_rate = -1;
    node.max_send_file_size = node.max_receive_file_size = -1;
    node.transfer.sync.min_size = node.transfer.sync.max_size = -1;
    node.transfer.bwlimit = -1;
    node.transfer.entries.max_delete = -1;
    node.local_working_dir = node.local_home_dir = root;
    return node;
}

// The answering side's starter: a Request that names a transfer no loaded operation takes starts the transfer's
// answering handler with that sequence number, which reads the Request and then answers it as the session's
// negotiating operation. `started` keeps the handler beyond the starter.
struct TransferStarter final : proto::KyvpPendingOperationStarter {
    TransferStarter(proto::KyvpSessionHandler& session, const KyvnInitiatorTransferProperties& node,
                    std::unique_ptr<KyvdTransferSessionOperationHandler>& started)
        : session(session), node(node), started(started) {}
    proto::KyvpSessionHandler& session;
    const KyvnInitiatorTransferProperties& node;
    std::unique_ptr<KyvdTransferSessionOperationHandler>& started;
    std::mutex mutex;

    bool has_next_msg(std::uint32_t) override { return false; }
    proto::KyvpSessionOperationHandler* on_next_msg(KyvpMessage&, std::uint32_t) override { return nullptr; }
    void on_msg_notify(const KyvpMessage&, std::uint32_t) override {}
    void on_msg_notified(const KyvpMessage& m, std::uint32_t c) override {
        std::lock_guard lock(mutex);
        if (started) return;
        const auto* named = proto::find_body<proto::OperationIndicatorBody>(m.get<msg::KyvpRequestMessage>()->bodies);
        proto::KyvpSessionProperties& p = session.properties();
        // The handler writes its own option word into the session's properties; the running session's stays.
        const std::uint32_t options = p.sess_opts;
        started = std::make_unique<KyvdTransferSessionOperationHandler>(true, p, node, named->sequence);
        p.sess_opts = options;
        started->set_string_converter(&converter);
        session.load_op(*started);
        started->on_msg_notify(m, c);
        started->on_msg_notified(m, c);
        session.operation_manager().wake();
    }
    KyvdTransferSessionOperationHandler* op() {
        std::lock_guard lock(mutex);
        return started.get();
    }
};

class TransferOnRunningSession : public ::testing::Test {
  protected:
    void SetUp() override { KyvSystem::create_instance(false); }
};

// A push with sequence number 2 is loaded beside the session's first operation. Its Request names it in the header
// and in the OperationIndicator body, with its own option word and the destination; the answering side's Response
// names it too. Accepted, both ends are negotiated and run their FIN exchange beside the first operation, and the
// negotiation messages reached no driver; refused (the destination's parent is missing), both ends keep the
// reason and the session goes on.
TEST_F(TransferOnRunningSession, ATransferLoadedOnARunningSessionNegotiatesInItsOwnMessages) {
    // From the message header's last byte, which names the first extension header: the OperationIndicator (7),
    // right behind it with next type 0, one word, operation 2.
    const std::vector<std::uint8_t> framing = {0x07, 0x00, 0x01, 0x00, 0x02};
    // Bodies from their pad count on (the byte before names the next body).
    // OperationIndicator: one unit; flag 0x01 (the client sends the files), operation 1 (transfer), sequence 2.
    const std::vector<std::uint8_t> indicator = {0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x02};
    // OperationOptions: one unit; the option word 0x00000002 (recursive) in little-endian order.
    const std::vector<std::uint8_t> options = {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00};
    // Destination "dst": raw length 8 + 3, five pad bytes, two units; path flags 0, a zero byte, length 3.
    const std::vector<std::uint8_t> destination = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 'd',
                                                   's',  't',  0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        std::uint8_t suite;
        const wchar_t* destination;
        std::uint16_t refusal;
    };
    for (const Case& c : {Case{"accepted, in process", 0, L"dst", 0}, Case{"accepted, over TCP", 49, L"dst", 0},
                          Case{"refused", 0, L"missing/dst", 0xA001}}) {
        SCOPED_TRACE(c.name);
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        std::string pattern = (fs::temp_directory_path() / "trun-XXXXXX").string();
        const fs::path root = mkdtemp(pattern.data());
        // Both ends' handlers outlive the session, as the end points' do.
        std::unique_ptr<KyvdTransferSessionOperationHandler> handler, started;
        Prepared requests(msg::kind::request), responses(msg::kind::response);
        SessionRun s(c.suite);
        s.before_start = [&](proto::KyvpSession& client) { client.handler().set_message_listener(&requests); };
        s.negotiate();
        ASSERT_TRUE(s.server.session && s.client.session->handler().is_established());
        proto::KyvpSessionHandler& client = s.client.session->handler();
        proto::KyvpSessionHandler& server = s.server.session->handler();
        server.set_message_listener(&responses);
        server.properties().curdir = root.wstring();
        const KyvnInitiatorTransferProperties serving = serving_node(root.wstring());
        auto owned = std::make_unique<TransferStarter>(server, serving, started);
        TransferStarter& starter = *owned;
        server.set_pending_op_starter(std::move(owned));

        KyvnInitiatorTransferProperties node;
        node.dst_host = L"server";
        node.dst_path = c.destination;
        node.src_paths = {L"a"};
        node.transfer.selection.recursive = true;
        handler = std::make_unique<KyvdTransferSessionOperationHandler>(false, client.properties(), node, 2);
        handler->set_string_converter(&converter);
        client.load_op(*handler);
        client.operation_manager().wake();
        const bool negotiated = eventually(
            [&] { return handler->is_negotiated() && starter.op() != nullptr && starter.op()->is_negotiated(); });
        KyvdTransferSessionOperationHandler* answering = starter.op();
        // An operation that stays unnegotiated, or that was refused, is put aside; the first one then ends alone.
        const auto end_aside = [&] {
            client.unload_driver(*handler);
            if (answering != nullptr) server.unload_driver(*answering);
            s.finish_first_alone();
            fs::remove_all(root);
        };
        if (!negotiated) {
            ADD_FAILURE() << "not negotiated: client " << handler->is_negotiated() << ", answering side "
                          << (answering != nullptr && answering->is_negotiated());
            end_aside();
            continue;
        }
        EXPECT_TRUE(log.contains(L"prepare_next_msgs negotiating_op (opseq=2, type=83)."));
        EXPECT_TRUE(log.contains(L"notify_req_msg pending_op_starter (opseq=2)."));
        EXPECT_TRUE(log.contains(L"prepare_next_msgs negotiating_op (opseq=2, type=A1)."));
        EXPECT_TRUE(log.contains(L"on_req_msg_completed ..."));
        EXPECT_TRUE(log.contains(L"on_resp_msg_completed ..."));

        // The Request as it left: named by its operation in the header and in its body, with its own word.
        const ivra::Bytes bytes = wire_of(requests.naming());
        EXPECT_TRUE(bytes.size() >= 16 && std::equal(framing.begin(), framing.end(), bytes.begin() + 11));
        EXPECT_TRUE(contains(bytes, indicator));
        EXPECT_TRUE(contains(bytes, options));
        if (c.refusal == 0) {
            EXPECT_TRUE(contains(bytes, destination));
        }
        // ... and the answer, named by the same operation.
        const Msg answer = responses.of(2);
        EXPECT_NE(answer, nullptr);
        if (answer != nullptr) {
            EXPECT_EQ(answer->get_abort_reason().value_or(0), c.refusal);
        }
        // The answering side read the operation's own word, not the session's, and the destination.
        EXPECT_TRUE(answering->settings().selection.recursive);
        EXPECT_EQ(answering->get_destination_path(), c.destination);
        EXPECT_FALSE(answering->is_initiator());

        if (c.refusal != 0) {
            for (KyvdTransferSessionOperationHandler* h : {handler.get(), answering}) {
                EXPECT_FALSE(h->get_result());
                EXPECT_EQ(h->get_abort_reason(), c.refusal);
            }
            EXPECT_TRUE(log.contains(L"on_negotiated op_info_exchange failed (reason=A001)."));
            // The first operation is not touched by the refusal of the second.
            end_aside();
            continue;
        }
        EXPECT_TRUE(handler->get_result() && answering->get_result());
        TestDriver driver, answering_driver;
        client.reg_op(*handler);
        handler->load_driver(&driver.table);
        server.reg_op(*answering);
        answering->load_driver(&answering_driver.table);
        for (TestDriver* d : {&s.client.driver, &s.server.driver, &driver, &answering_driver}) d->seal();
        for (proto::KyvpSessionHandler* h : {&client, &server}) h->operation_manager().wake();
        s.finish();
        client.unload_driver(*handler);
        server.unload_driver(*answering);
        EXPECT_FALSE(client.is_aborted() || server.is_aborted());
        EXPECT_TRUE(handler->is_fin_done() && answering->is_fin_done());
        // The negotiation messages reached no driver: the first operation's driver saw only its own FIN go out,
        // and the Requests that count are the two FINs.
        EXPECT_EQ(client.message_counters().sender.get(MessageKind::request, KyvnSenderMessageCounters::sent), 2u);
        EXPECT_EQ(s.client.driver.sent_fin_requests(), 1u);
        EXPECT_EQ(s.client.driver.sent.size(), 1u);
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace kyv::driver::transfer::session
