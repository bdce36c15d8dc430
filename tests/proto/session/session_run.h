// Both ends of a session in one process, its operations' drivers as test doubles, and the answering side of an
// operation that negotiates once the session runs: the harness of the session tests and of the operations that ride
// on a session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "platform/socket.h"
#include "proto/session/client_session.h"
#include "proto/session/given_key_security.h"
#include "proto/struct/operation_bodies.h"
#include "transport/tcp_util.h"

namespace kyv::proto::harness {

using msg::KyvpMessage;

// A driver behind a callback table: sends its queue one message per round, records what arrives.
struct TestDriver {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Msg> outbox;
    std::vector<std::uint8_t> received;  // kinds
    std::vector<std::uint16_t> signals;
    bool finished = false;
    bool sealed = false;  // nothing more will be queued
    KyvpDriverCallbackTable table;

    static TestDriver& of(void* c) { return *static_cast<TestDriver*>(c); }
    static std::int32_t send_finished(void* c, bool* answer, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        *answer = d.sealed && d.outbox.empty();
        return 0;
    }
    static std::int32_t next(void* c, Msg* slots, bool*, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        if (d.outbox.empty()) return 0;
        Msg m = d.outbox.front();
        const auto slot = slot_of(*m);
        static constexpr Slot order[] = {Slot::request,       Slot::response,          Slot::file_request,
                                         Slot::file_response, Slot::file_sync_request, Slot::file_sync_response,
                                         Slot::data_chunk,    Slot::text_block,        Slot::signal};
        for (std::size_t i = 0; i < 9; ++i) {
            if (order[i] == slot) slots[i] = m;
        }
        d.outbox.pop_front();
        return 0;
    }
    static std::int32_t wait(void* c, std::uint32_t usec, KyvpDriverError*) {
        auto& d = of(c);
        std::unique_lock lock(d.mutex);
        d.changed.wait_for(lock, std::chrono::microseconds(usec), [&] { return !d.outbox.empty() || d.sealed; });
        return 0;
    }
    static std::int32_t notify(void* c, const Msg* m, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        if ((*m)->kind() == 0) {
            d.signals.push_back((*m)->header.reset->value);
            d.sealed = true;
        } else {
            d.received.push_back((*m)->kind());
        }
        d.changed.notify_all();
        return 0;
    }
    static std::int32_t done(void*, const Msg*, KyvpDriverError*) { return 0; }
    // What the session reported sent.
    std::vector<Msg> sent;
    static std::int32_t on_sent(void* c, const Msg* m, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        d.sent.push_back(*m);
        return 0;
    }
    std::size_t sent_fin_requests() {
        std::lock_guard lock(mutex);
        return std::count_if(sent.begin(), sent.end(), [](const Msg& m) {
            const auto* r = m->get<msg::KyvpRequestMessage>();
            return r != nullptr && (r->flags & msg::KyvpRequestMessage::flag_fin) != 0;
        });
    }
    static std::int32_t finish(void* c, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        d.finished = true;
        return 0;
    }
    // The transport is gone: nothing more will be sent.
    static std::int32_t no_transport(void* c, KyvpDriverError*) {
        of(c).seal();
        return 0;
    }
    void seal() {
        std::lock_guard lock(mutex);
        sealed = true;
        changed.notify_all();
    }

    TestDriver() {
        table.context = this;
        table.is_send_finished = send_finished;
        table.next_msgs = next;
        table.wait_for_msgs = wait;
        table.finish_op = finish;
        table.no_transport_work_anymore = no_transport;
        for (auto& e : table.notify) e = notify;
        for (auto& e : table.complete) e = on_sent;
        for (auto& e : table.fail) e = done;
    }
    void queue(Msg m) {
        m->prepare();
        std::lock_guard lock(mutex);
        outbox.push_back(std::move(m));
        changed.notify_all();
    }
};

template <class Content>
Msg make(Content c) {
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(c)));
}

inline std::unique_ptr<KyvpSessionProperties> props(std::uint8_t app_type, std::vector<std::uint8_t> ciphers,
                                                    bool compression) {
    auto p = std::make_unique<KyvpSessionProperties>();
    p->app_type = app_type;
    p->encodings = {65001};
    p->digest_algs = {7};
    p->ciphers = std::move(ciphers);
    p->cipher_flags = 0xC0;
    if (compression) {
        p->compress_alg = 0x80;
        p->compress_level = 0x0080;
        p->compress_flags = 0xC0;
    }
    return p;
}

inline std::unique_ptr<KyvpSessionSecurity> given_key() {
    return std::make_unique<KyvpGivenKeySecurity>(ivra::SecureBytes(32, 0x3C));
}

// The session goes first, as in the programs: its threads may call its operation and the driver to the end.
struct End {
    TestDriver driver;
    std::unique_ptr<KyvpSessionOperationHandler> op;
    std::unique_ptr<KyvpSession> session;
};

// Both ends of one session: in-process over the loopback (suite 0), or over TCP with a given key and `suite`.
struct SessionRun {
    KyvtLocalLoopbackPair pair;
    std::unique_ptr<KyvtEndPoint> owned_client, owned_server;
    KyvtEndPoint* client_ep = &pair.a;
    KyvtEndPoint* server_ep = &pair.b;
    std::unique_ptr<KyvpEndPointPort> client_port, server_port;
    std::uint8_t suite;
    bool compression;
    End client, server;

    std::uint16_t client_seq = 1;      // the client's operation number; the server runs operation 1
    std::uint8_t client_app_type = 1;  // the operation code the client's Hello names

    explicit SessionRun(std::uint8_t network_suite = 0, bool compress = false)
        : suite(network_suite), compression(compress) {
        if (suite == 0) {
        } else {
            namespace platform = ivra::platform;
            int error = 0;
            platform::Socket listener = platform::listen_on("127.0.0.1", 0, 4, error);
            platform::SocketAddress bound;
            platform::local_address(listener.fd(), bound);
            platform::Socket c = platform::open_socket(bound.family(), SOCK_STREAM, 0, error);
            EXPECT_EQ(platform::connect_blocking(c.fd(), bound), 0);
            platform::Socket a = platform::accept_connection(listener.fd(), error);
            owned_client = KyvtTxCtrlEndPoint::create_tcp(std::move(c));
            owned_server = KyvtTxCtrlEndPoint::create_tcp(std::move(a));
            client_ep = owned_client.get();
            server_ep = owned_server.get();
            server_port_number = bound.port();
        }
        // Each end takes the kind and the server's port from its own connection.
        client_port = std::make_unique<KyvpEndPointPort>(*client_ep, false);
        server_port = std::make_unique<KyvpEndPointPort>(*server_ep, true);
    }
    std::uint16_t server_port_number = 0;

    void negotiate() {
        std::thread server_thread([&] {
            auto p = props(0, {49, 51, 41, 45, 25, 2, 1}, false);
            // An operation with a sequence number runs in the user's directories, which the server knows by now.
            p->home_dir = p->curdir = std::filesystem::temp_directory_path().wstring();
            std::unique_ptr<KyvpSessionHandler> handler;
            if (suite == 0) {
                p->force_plain = 1;
                handler = KyvpSessionHandler::create_local_server(std::move(p));
            } else {
                handler = KyvpSessionHandler::create_server(std::move(p), given_key());
            }
            server.op = std::make_unique<KyvpSessionOperationHandler>(2, handler->properties(), 1);
            handler->load_op(*server.op);
            try {
                KyvpServerSession negotiation(std::move(handler), *server_port, nullptr);
                server.session = negotiation.negotiate();
            } catch (const IvraException& e) {
                ADD_FAILURE() << e.what();
            }
        });
        auto p = props(client_app_type, {suite == 0 ? std::uint8_t{1} : suite}, compression);
        auto handler = suite == 0 ? KyvpSessionHandler::create_local_client(std::move(p))
                                  : KyvpSessionHandler::create_client(std::move(p), given_key());
        client.op = std::make_unique<KyvpSessionOperationHandler>(1, handler->properties(), client_seq);
        handler->load_op(*client.op);
        client.session = std::make_unique<KyvpSession>(std::move(handler), *client_port, nullptr, nullptr);
        try {
            client.session->negotiate();
        } catch (const IvraException& e) {
            ADD_FAILURE() << e.what();
        }
        server_thread.join();
        ASSERT_TRUE(client.session->handler().is_established() && server.session);
        for (End* e : {&client, &server}) {
            e->op->on_negotiated(true, 0);
            e->session->handler().reg_op(*e->op);
            e->op->load_driver(&e->driver.table);
        }
        if (before_start) before_start(*client.session);
        client.session->start(*client_ep);
        server.session->start(*server_ep);
    }
    std::function<void(KyvpSession&)> before_start;
    void finish() {
        for (End* e : {&client, &server}) e->session->no_further_op(true);
        for (End* e : {&client, &server}) e->session->shutdown_channels();
        for (End* e : {&client, &server}) e->session->handler().unload_driver(*e->op);
    }
    // The first operation ends alone, every later one unloaded already: its drivers send nothing more, and at both
    // ends it runs its FIN exchange on a session that was not aborted.
    void finish_first_alone() {
        for (End* e : {&client, &server}) {
            e->driver.seal();
            e->session->handler().operation_manager().wake();
        }
        finish();
        for (End* e : {&client, &server}) {
            EXPECT_TRUE(e->op->is_fin_done());
            EXPECT_FALSE(e->session->handler().is_aborted());
        }
    }
};

// Whether `done` holds within `limit`, looked at every millisecond.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The Request or Response in which an operation negotiates leads the peer to it: its header and its body name it.
inline void name_operation(KyvpMessage& m, std::uint16_t seq) {
    m.header.set_operation_id(seq);
    if (auto* request = m.get<msg::KyvpRequestMessage>()) request->set_op_seq(seq);
}

// An operation loaded on a running session that settles its options in a Request (client) and a Response
// (answering side) of its own; it records what each of its hooks heard.
struct NegotiatingOp final : KyvpSessionOperationHandler {
    NegotiatingOp(KyvpSessionProperties& p, std::uint16_t seq, bool answering)
        : KyvpSessionOperationHandler(answering ? 2 : 1, p, seq), answering(answering) {}
    const bool answering;
    mutable std::mutex mutex;
    std::vector<std::string> heard;
    bool built = false;
    std::uint16_t refusal = 0;  // the answering side refuses the operation with this reason
    TestDriver driver;

    void note(const char* what, std::uint32_t c) {
        std::lock_guard lock(mutex);
        heard.push_back(what + std::to_string(c));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return heard;
    }
    bool has_next_msg(std::uint32_t c) const override {
        std::lock_guard lock(mutex);
        return c == 2 && !answering && !built;
    }
    void on_next_msg(KyvpMessage& m, std::uint32_t c) override {
        note("next", c);
        std::lock_guard lock(mutex);
        built = true;
        name_operation(m, get_seq());
    }
    void on_msg_complete(const KyvpMessage&, std::uint32_t c) override { note("complete", c); }
    void on_msg_completed(const KyvpMessage&, std::uint32_t c) override {
        note("completed", c);
        if (answering) on_negotiated(refusal == 0, refusal);
    }
    void on_msg_notify(const KyvpMessage&, std::uint32_t c) override { note("notify", c); }
    void on_msg_notified(const KyvpMessage& m, std::uint32_t c) override {
        note("notified", c);
        if (!answering && m.kind() == msg::kind::response) on_negotiated(true, 0);
    }
};

// The answering side's starter: it hears the Request that names an operation it does not run yet, keeps it, answers
// it (with `refusal` as the Response's abort reason, when set) and starts that operation, which `started` keeps beyond
// the starter.
struct Starter final : KyvpPendingOperationStarter {
    Starter(KyvpSessionProperties& p, std::unique_ptr<NegotiatingOp>& started, std::atomic<bool>& gone)
        : props(p), started(started), gone(gone) {}
    ~Starter() override { gone = true; }
    KyvpSessionProperties& props;
    std::unique_ptr<NegotiatingOp>& started;
    std::atomic<bool>& gone;
    std::mutex mutex;
    std::vector<std::string> heard;
    std::optional<std::uint16_t> asked;
    Msg request;  // as it was heard
    std::uint16_t refusal = 0;

    bool has_next_msg(std::uint32_t c) override {
        std::lock_guard lock(mutex);
        return c == 2 && asked && !started;
    }
    KyvpSessionOperationHandler* on_next_msg(KyvpMessage& m, std::uint32_t c) override {
        std::lock_guard lock(mutex);
        heard.push_back("next" + std::to_string(c));
        started = std::make_unique<NegotiatingOp>(props, *asked, true);
        started->refusal = refusal;
        name_operation(m, *asked);
        if (refusal != 0) m.set_abort_reason(refusal);
        return started.get();
    }
    void on_msg_notify(const KyvpMessage&, std::uint32_t c) override {
        std::lock_guard lock(mutex);
        heard.push_back("notify" + std::to_string(c));
    }
    void on_msg_notified(const KyvpMessage& m, std::uint32_t c) override {
        std::lock_guard lock(mutex);
        heard.push_back("notified" + std::to_string(c));
        request = std::make_shared<KyvpMessage>(m);
        asked = find_body<OperationIndicatorBody>(m.get<msg::KyvpRequestMessage>()->bodies)->sequence;
    }
    NegotiatingOp* op() {
        std::lock_guard lock(mutex);
        return started.get();
    }
};

}  // namespace kyv::proto::harness
