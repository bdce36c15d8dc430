// A small operation run through the stage threads of both ends of an in-process session: every message kind in
// order, then the FIN exchange that ends both sides; and an abort from either side whose reason reaches the other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/exception.h"
#include "base/system.h"
#include "proto/session/client_session.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;
using msg::KyvpMessage;

// A driver behind a callback table: sends its queue one message per round, records what arrives.
struct TestDriver {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Msg> outbox;
    std::vector<std::uint8_t> received;  // kinds
    std::vector<std::uint16_t> signals;
    bool finished = false;
    KyvpDriverCallbackTable table;

    static TestDriver& of(void* c) { return *static_cast<TestDriver*>(c); }
    static std::int32_t send_finished(void* c, bool* answer, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        *answer = d.outbox.empty();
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
        d.changed.wait_for(lock, std::chrono::microseconds(usec), [&] { return !d.outbox.empty(); });
        return 0;
    }
    static std::int32_t notify(void* c, const Msg* m, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        if ((*m)->kind() == 0) {
            d.signals.push_back((*m)->header.reset->value);
        } else {
            d.received.push_back((*m)->kind());
        }
        d.changed.notify_all();
        return 0;
    }
    static std::int32_t done(void*, const Msg*, KyvpDriverError*) { return 0; }
    static std::int32_t finish(void* c, KyvpDriverError*) {
        auto& d = of(c);
        std::lock_guard lock(d.mutex);
        d.finished = true;
        return 0;
    }
    static std::int32_t plain(void*, KyvpDriverError*) { return 0; }

    TestDriver() {
        table.context = this;
        table.is_send_finished = send_finished;
        table.next_msgs = next;
        table.wait_for_msgs = wait;
        table.finish_op = finish;
        table.no_transport_work_anymore = plain;
        for (auto& e : table.notify) e = notify;
        for (auto& e : table.complete) e = done;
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

std::unique_ptr<KyvpSessionProperties> props(std::uint8_t app_type) {
    auto p = std::make_unique<KyvpSessionProperties>();
    p->app_type = app_type;
    p->encodings = {65001};
    p->digest_algs = {7};
    p->ciphers = {1};
    p->force_plain = 1;
    return p;
}

struct End {
    std::unique_ptr<KyvpSession> session;
    std::unique_ptr<KyvpSessionOperationHandler> op;
    TestDriver driver;
};

struct InProcess {
    proto::LoopbackPair pair;
    KyvpLoopbackEndPoint client_ep{pair, true};
    KyvpLoopbackEndPoint server_ep{pair, false};
    KyvpEndPointPort client_port{client_ep, BindingKind::none, 0};
    KyvpEndPointPort server_port{server_ep, BindingKind::none, 0};
    End client, server;

    void negotiate() {
        std::thread server_thread([&] {
            auto handler = KyvpSessionHandler::create_local_server(props(0));
            server.op = std::make_unique<KyvpSessionOperationHandler>(2, handler->properties(), 1);
            handler->load_op(*server.op);
            KyvpServerSession negotiation(std::move(handler), server_port, nullptr);
            server.session = negotiation.negotiate();
        });
        auto handler = KyvpSessionHandler::create_local_client(props(1));
        client.op = std::make_unique<KyvpSessionOperationHandler>(1, handler->properties(), 1);
        handler->load_op(*client.op);
        client.session = std::make_unique<KyvpSession>(std::move(handler), client_port, nullptr, nullptr);
        try {
            client.session->negotiate();
        } catch (const IvraException& e) {
            ADD_FAILURE() << e.what();
        }
        server_thread.join();
        for (End* e : {&client, &server}) {
            e->op->on_negotiated(true, 0);
            e->session->handler().reg_op(*e->op);
            e->op->load_driver(&e->driver.table);
        }
        client.session->start(client_ep);
        server.session->start(server_ep);
    }
    void finish() {
        for (End* e : {&client, &server}) e->session->no_further_op(true);
        for (End* e : {&client, &server}) e->session->shutdown_channels();
        for (End* e : {&client, &server}) e->session->handler().unload_driver(*e->op);
    }
};

class OperationRun : public ::testing::Test {
  protected:
    void SetUp() override { KyvSystem::create_instance(false); }
};

TEST_F(OperationRun, EveryKindInOrderThenFin) {
    InProcess s;
    s.negotiate();
    s.client.driver.queue(make(msg::KyvpSingleFileRequestMessage{.code = 1, .file_sequence = 7}));
    s.client.driver.queue(make(msg::KyvpSingleDataChunkMessage{}));
    s.client.driver.queue(make(msg::KyvpSingleTextBlockMessage{}));
    s.client.driver.queue(make(msg::KyvpSingleFileSyncRequestMessage{}));
    s.server.driver.queue(make(msg::KyvpSingleFileResponseMessage{}));
    s.server.driver.queue(make(msg::KyvpSingleFileSyncResponseMessage{}));
    s.finish();
    EXPECT_EQ(s.server.driver.received,
              (std::vector<std::uint8_t>{msg::kind::single_file_request, msg::kind::single_data_chunk,
                                         msg::kind::single_text_block, msg::kind::single_file_sync_request}));
    EXPECT_EQ(s.client.driver.received,
              (std::vector<std::uint8_t>{msg::kind::single_file_response, msg::kind::single_file_sync_response}));
    for (End* e : {&s.client, &s.server}) {
        EXPECT_TRUE(e->driver.finished);
        EXPECT_TRUE(e->op->is_fin_done());
        EXPECT_FALSE(e->session->handler().is_aborted());
    }
    s.client.session->handler().unload_driver(*s.client.op);  // a second unload does nothing
}

TEST_F(OperationRun, AbortFromEitherSideReachesThePeer) {
    for (bool from_client : {true, false}) {
        InProcess s;
        s.negotiate();
        End& from = from_client ? s.client : s.server;
        End& to = from_client ? s.server : s.client;
        from.session->abort(0x9FFD);
        s.finish();
        EXPECT_EQ(from.session->handler().get_abort_reason(), 0x9FFD);
        EXPECT_EQ(to.session->handler().get_abort_reason(), 0x9FFD) << from_client;
    }
}

}  // namespace
}  // namespace kyv::test
