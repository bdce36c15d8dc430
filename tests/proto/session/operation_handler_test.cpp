// The operation handler's dispatch into a driver callback table, its reference gate and its abort signals.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "../../platform/temp_dir.h"
#include "base/exception.h"
#include "proto/session/operation_handler.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;

int context_value = 0;

std::int32_t raise_with(void*, const Msg*, KyvpDriverError* error) {
    *error = new ivra::IvraRuntimeException(L"test::Driver", L"driver failed");
    return 128;
}
std::int32_t raise_without(void*, const Msg*, KyvpDriverError*) {
    return 128;
}
std::int32_t answer_5(void*, const Msg*, KyvpDriverError*) {
    return 5;
}
std::int32_t chunk_in_seventh(void*, Msg* slots, bool*, KyvpDriverError*) {
    slots[6] = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(msg::KyvpSingleDataChunkMessage{}));
    return 0;
}

struct Fixture {
    KyvpSessionProperties properties;
    KyvpDriverCallbackTable table;
    KyvpSessionOperationHandler op{1, properties, 3};
    Msg message = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create_signal(0x9001, false));
    Fixture() { table.context = &context_value; }
};

// The peer's version as the operation sees it follows its session's negotiation: the version under negotiation,
// then the validated one, then, once established, the negotiated one.
TEST(OperationHandler, ThePeersVersionFollowsTheSessionsNegotiation) {
    auto session = KyvpSessionHandler::create_local_client(std::make_unique<KyvpSessionProperties>());
    auto other = KyvpSessionHandler::create_local_client(std::make_unique<KyvpSessionProperties>());
    KyvpSessionOperationHandler op{1, session->properties()};
    EXPECT_THROW(op.is_session_established(), ivra::IvraIllegalStateException);
    EXPECT_THROW(op.get_peer_proto_ver(), ivra::IvraIllegalStateException);
    op.set_session_handler(*session);
    EXPECT_THROW(op.set_session_handler(*other), ivra::IvraIllegalStateException);
    EXPECT_FALSE(op.is_session_established());
    EXPECT_THROW(op.get_peer_proto_ver(), ivra::IvraIllegalStateException);
    session->set_negotiating_proto_ver(0x18);
    EXPECT_TRUE(op.is_session_established());
    EXPECT_EQ(op.get_peer_proto_ver(), 0x18);
    session->set_validated_proto_ver(0x11);
    EXPECT_EQ(op.get_peer_proto_ver(), 0x11);
    session->properties().cipher = 1;  // plain mode: a local session is then established
    session->finish_neg(true);
    ASSERT_TRUE(session->is_established());
    EXPECT_EQ(session->properties().negotiated_proto_ver, 0x18);
    session->properties().negotiated_proto_ver = 0x0C;
    EXPECT_EQ(op.get_peer_proto_ver(), 0x0C);
}

// Once its driver is unloaded, what still arrives for the operation goes nowhere; an operation the session never
// had still fails the message.
TEST(OperationHandler, AMessageForAnEndedOperationGoesNowhere) {
    auto session = KyvpSessionHandler::create_local_client(std::make_unique<KyvpSessionProperties>());
    session->properties().cipher = 1;
    session->set_negotiating_proto_ver(0x19);
    KyvpSessionOperationHandler op{1, session->properties(), 4};
    session->load_op(op);
    session->finish_neg(true);
    op.on_negotiated(true, 0);
    session->reg_op(op);
    const auto chunk = [](std::uint16_t seq) {
        auto m = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(msg::KyvpSingleDataChunkMessage{}));
        m->header.set_operation_id(seq);
        return m;
    };
    session->unload_driver(op);
    EXPECT_NO_THROW(session->notify_msg(Slot::data_chunk, chunk(4)));
    EXPECT_THROW(session->notify_msg(Slot::data_chunk, chunk(5)), KyvpException);
}

// An operation's messages carry its number; a session-level message and the messages of operation 0 carry none.
TEST(OperationHandler, StampsItsNumberOnItsOwnMessagesOnly) {
    KyvpSessionProperties properties;
    struct Case {
        std::uint16_t opseq;
        bool session_level;
        std::optional<std::uint16_t> stamped;
    };
    for (const Case& c :
         {Case{3, false, std::uint16_t{3}}, Case{3, true, std::nullopt}, Case{0, false, std::nullopt}}) {
        SCOPED_TRACE(testing::Message() << c.opseq << " " << c.session_level);
        KyvpSessionOperationHandler op{1, properties, c.opseq};
        msg::KyvpMessage m = msg::KyvpMessage::create(msg::KyvpSingleDataChunkMessage{}, c.session_level);
        op.stamp_opseq(m);
        ASSERT_EQ(m.header.operation_indicator.has_value(), c.stamped.has_value());
        if (c.stamped) {
            EXPECT_EQ(m.header.operation_indicator->value, *c.stamped);
        }
    }
}

TEST(OperationHandler, DispatchStatuses) {
    Fixture f;
    EXPECT_EQ(f.op.on_sent(Slot::file_request, f.message, {}), 254);  // no table
    f.op.load_driver(&f.table);
    EXPECT_THROW(f.op.load_driver(&f.table), ivra::IvraIllegalStateException);
    EXPECT_EQ(f.op.on_sent(Slot::file_request, f.message, {}), 127);  // null entry
    f.table.complete[2] = answer_5;
    EXPECT_EQ(f.op.on_sent(Slot::file_request, f.message, {}), 5);
    f.table.fail[3] = raise_with;
    try {
        f.op.on_send_failed(Slot::data_chunk, f.message, {});
        FAIL();
    } catch (const KyvpException& e) {
        EXPECT_NE(std::string(e.what()).find("driver failed"), std::string::npos);
    }
    f.table.notify[0] = raise_without;
    try {
        f.op.notify(Slot::request, f.message);
        FAIL();
    } catch (const KyvpException& e) {
        EXPECT_EQ(e.get_code(), Reason::none);
    }
}

TEST(OperationHandler, NextMsgsMovesTheDataChunkToTheSessionsOrder) {
    Fixture f;
    f.table.next_msgs = chunk_in_seventh;
    f.op.load_driver(&f.table);
    MessageSlots slots;
    bool short_timeout = false;
    EXPECT_EQ(f.op.next_msgs(slots, short_timeout), 0);
    ASSERT_TRUE(slots[Slot::data_chunk]);
    EXPECT_EQ(slots[Slot::data_chunk]->kind(), msg::kind::single_data_chunk);
    EXPECT_FALSE(slots[Slot::file_sync_response]);
}

TEST(OperationHandler, UnloadWaitsForTheLastUserAndClosesTheGate) {
    Fixture f;
    f.op.load_driver(&f.table);
    ASSERT_TRUE(f.op.retain());
    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        f.op.unload_driver();
        unloaded = true;
    });
    while (f.op.retain()) f.op.release();  // until the gate closes
    EXPECT_FALSE(unloaded.load());
    f.op.release();
    unloader.join();
    EXPECT_TRUE(unloaded.load());
    EXPECT_FALSE(f.op.has_driver());
    f.op.unload_driver();  // a second unload does nothing
    EXPECT_THROW(f.op.release(), ivra::IvraIllegalStateException);
}

TEST(OperationHandler, ReceivedMessageWaitsForTheDriverOrAFailedNegotiation) {
    Fixture f;
    std::thread late([&] { f.op.on_negotiated(false, 0x9009); });
    EXPECT_EQ(f.op.notify(Slot::request, f.message), 254);
    late.join();
}

TEST(OperationHandler, AbortSignals) {
    Fixture f;
    EXPECT_TRUE(f.op.abort(0x9FFD));
    EXPECT_FALSE(f.op.abort(0xB002));  // the first ones are still pending
    EXPECT_EQ(f.op.get_abort_code(), 0x9FFD);
    Msg first = f.op.take_abort_signal();
    Msg second = f.op.take_abort_signal();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header.reset->value, 0x9FFD);
    EXPECT_EQ(second->header.reset->value, 0x9FFA);
    EXPECT_FALSE(f.op.take_abort_signal());
    EXPECT_EQ(f.op.on_sent(Slot::signal, second, {}), 0);
    EXPECT_TRUE(f.op.is_final_signal_sent());
    EXPECT_EQ(f.op.notify(Slot::file_request, f.message), 0);  // quiet after the final signal
    EXPECT_TRUE(f.op.abort(0xB002));                           // new signals, the first code stays
    EXPECT_EQ(f.op.get_abort_code(), 0x9FFD);

    KyvpSessionOperationHandler session_level(1, f.properties, 0);
    EXPECT_TRUE(session_level.abort(0x9FFD));
    EXPECT_TRUE(session_level.take_abort_signal());
    EXPECT_FALSE(session_level.take_abort_signal());  // no 0x9FFA without a sequence number
}

// The callback files: nothing without the privilege-separation switch; with it, a parameter and a result file of
// names no other operation holds, each claimed by its read-only lock file and written through its own sink.
TEST(OperationHandler, CallbackFilesAreMadeOnlyWithThePrivilegeSeparationSwitch) {
    namespace fs = std::filesystem;
    kyv_test::TempDir dir;
    const std::wstring folder = ivra::text::from_system(dir / "cb");

    Fixture off;
    off.properties.privsep_dir = folder;
    off.op.prepare_callback_files();
    EXPECT_TRUE(off.op.callback_param_path().empty());
    EXPECT_EQ(off.op.callback_param_output(), nullptr);
    EXPECT_FALSE(fs::exists(dir / "cb"));

    Fixture on;
    on.properties.privsep_switch = 1;
    on.properties.privsep_dir = folder;
    on.op.prepare_callback_files();
    const std::string param = ivra::text::to_system(on.op.callback_param_path());
    const std::string result = ivra::text::to_system(on.op.callback_result_path());
    for (const auto& [path, suffix] :
         {std::pair{param, std::string(".param")}, std::pair{result, std::string(".out")}}) {
        const fs::path p(path);
        EXPECT_EQ(p.parent_path(), fs::path(dir / "cb"));
        EXPECT_TRUE(p.filename().string().starts_with("kyv.cb.")) << path;
        EXPECT_TRUE(p.filename().string().ends_with(suffix)) << path;
        EXPECT_TRUE(fs::exists(path + ".lock")) << path;
    }
    EXPECT_NE(param, result);
    ASSERT_NE(on.op.callback_param_output(), nullptr);
    ASSERT_NE(on.op.callback_result_output(), nullptr);
    ivra::output_println(on.op.callback_param_output(), L"test", L"%ls", std::wstring(L"key=value"));
    std::ifstream in(param);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "key=value");

    // A second operation in the same folder gets files of its own.
    Fixture other;
    other.properties.privsep_switch = 1;
    other.properties.privsep_dir = folder;
    other.op.prepare_callback_files();
    EXPECT_NE(other.op.callback_param_path(), on.op.callback_param_path());

    // A folder that cannot be made is fatal for the operation and keeps no sink.
    std::ofstream(dir / "plain") << "x";
    Fixture blocked;
    blocked.properties.privsep_switch = 1;
    blocked.properties.privsep_dir = ivra::text::from_system(dir / "plain/cb");
    EXPECT_THROW(blocked.op.prepare_callback_files(), ivra::IvraRuntimeException);
    EXPECT_EQ(blocked.op.callback_param_output(), nullptr);
}

}  // namespace
// A wake of the operation (a FIN to answer, an abort) reaches the driver's own wait through its waker; the unload
// wakes it a last time, and nothing reaches it after that.
TEST(OperationHandler, AWakeReachesTheDriversWaitUntilTheDriverIsUnloaded) {
    Fixture f;
    int woken = 0;
    f.op.set_driver_waker([&] { ++woken; });
    f.op.load_driver(&f.table);
    f.op.wake();
    EXPECT_EQ(woken, 1);
    f.op.unload_driver();
    EXPECT_EQ(woken, 2);
    f.op.wake();
    f.op.unload_driver();
    EXPECT_EQ(woken, 2);
}

// A driver wait that ends at its time-out or at its waker's call, whichever comes first.
struct DriverWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool woken = false;

    void wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        changed.notify_all();
    }
    static std::int32_t wait(void* context, std::uint32_t usec, KyvpDriverError*) {
        auto& w = *static_cast<DriverWait*>(context);
        std::unique_lock lock(w.mutex);
        w.entered = true;
        w.changed.notify_all();
        w.changed.wait_for(lock, std::chrono::microseconds(usec), [&] { return w.woken; });
        return 0;
    }
};

// A session thread that holds a reference while it sleeps in the driver's wait lets go when the driver is
// unloaded: the unload wakes that wait rather than sitting out its 20 s.
TEST(OperationHandler, UnloadEndsADriverWaitThatHoldsAReference) {
    Fixture f;
    DriverWait w;
    f.table.context = &w;
    f.table.wait_for_msgs = &DriverWait::wait;
    f.op.set_driver_waker([&] { w.wake(); });
    f.op.load_driver(&f.table);
    ASSERT_TRUE(f.op.retain());
    std::thread session([&] {
        f.op.wait_for_msgs(20'000'000);
        f.op.release();
    });
    {
        std::unique_lock lock(w.mutex);
        w.changed.wait(lock, [&] { return w.entered; });
    }
    f.op.unload_driver();
    {
        std::lock_guard lock(w.mutex);
        EXPECT_TRUE(w.woken) << "the unload waited for the driver's wait to time out";
    }
    EXPECT_FALSE(f.op.has_driver());
    EXPECT_FALSE(f.op.retain());
    session.join();
}

}  // namespace kyv::test
