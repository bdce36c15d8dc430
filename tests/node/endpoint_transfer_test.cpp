// A transfer end point over a real session with the test server: what the session-level operations do on the
// client side of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "node/endpoint_transfer.h"
#include "node/local_copy.h"
#include "platform/fault.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_identifier.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"
#include "server/login/server_process.h"
#include "transport/end_point.h"
#include "transport/tcp_util.h"

namespace kyv::test {
namespace {

namespace fs = std::filesystem;

struct Rows final : KyvnApplicationStatisticsListenerAPI {
    void on_application_statistics(const KyvnApplicationStatistics& row) override { rows.push_back(row); }
    std::vector<KyvnApplicationStatistics> rows;
};

class EndPointPush : public LocalCopy {
  protected:
    // The trust file of the server's fresh key goes into a home of the test's own (USERPROFILE would win).
    // NOLINTBEGIN(concurrency-mt-unsafe): the environment changes before the session is made and after it has gone.
    void SetUp() override {
        LocalCopy::SetUp();
        for (const char* name : {"HOME", "USERPROFILE"}) {
            if (const char* value = std::getenv(name)) before_.emplace_back(name, value);
        }
        ::unsetenv("USERPROFILE");
        fs::create_directories(dir.path() / "home");
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        write(dir.path() / "src/a.txt", "alpha");
        fs::create_directories(dir.path() / "server/pushed");
    }
    void TearDown() override {
        ::unsetenv("HOME");
        for (const auto& [name, value] : before_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // NOLINTEND(concurrency-mt-unsafe)

    // src/a.txt into the server's folder "pushed", as alice.
    KyvnInitiatorTransferProperties push(std::uint16_t port) {
        KyvnInitiatorTransferProperties node = local_copy(dir.path() / "src/a.txt", "pushed", records);
        node.host = node.dst_host = L"127.0.0.1";
        node.port = node.dst_port = port;
        node.transport_timeout = 30;
        node.credentials.user_name = L"alice";
        node.credentials.password = ivra::SecretText(L"pw");
        node.credentials.password_prompts = 1;
        node.auth.local_password_auth = true;
        node.strict_host_key_checking = StrictHostKeyChecking::no;
        return node;
    }

    std::vector<std::pair<std::string, std::string>> before_;  // the variables as the test found them
};

// Who refuses, under a log that would show any set-up: the owner of the IvraIllegalStateException.
std::wstring reapply_refused_by(KyvnEndPointTransfer& point) {
    // The session's own threads may log a set-up of their own meanwhile.
    kyv_test::LogCapture log(ivra::LogLevel::debug, kyv_test::LogCapture::this_thread_only);
    std::wstring owner = L"(nothing refused)";
    try {
        point.reapply_bwmgt();
    } catch (const ivra::IvraIllegalStateException& e) {
        owner = e.owner();
    }
    EXPECT_FALSE(log.contains(L"setup_bwmgt")) << "the bandwidth was set up again";
    return owner;
}

// The end point's session is always the client's. Before the session starts there is no primary channel; once it
// runs, the client's primary channel refuses to set up its bandwidth again. Either way nothing is set up, the end
// point is not marked, and the transfer still writes its statistics row.
TEST_F(EndPointPush, TheClientSideRefusesToReapplyItsBandwidthAndStillLogsItsStatistics) {
    ServerProcess server(dir.path() / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    Rows rows;
    auto listeners = KyvnTransferListeners::create(false, {.app_statistics_listener = &rows});
    auto point = KyvnEndPointTransfer::create(push(server.port), listeners.get(), nullptr);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(reapply_refused_by(*point), L"_kyv::proto::KyvpSession");

    point->start();
    EXPECT_EQ(reapply_refused_by(*point), L"_kyv::proto::KyvpSessionPrimaryChannel");
    EXPECT_TRUE(point->should_log_app_stat());
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (point->poll()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the transfer did not end";
            point->request_abort(0xBFFB);
            give_up = std::chrono::steady_clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    point->finish();
    EXPECT_EQ(point->get_result(), 0);
    std::ifstream in(dir.path() / "server/pushed/a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
    EXPECT_TRUE(point->is_app_stat_logged());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].files, 1u);
}

// Polls a started end point until its transfer ends, asking for an abort should it not end within a minute.
void poll_to_end(KyvnEndPointTransfer& point) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (point.poll()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the transfer did not end";
            point.request_abort(0xBFFB);
            give_up = std::chrono::steady_clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    point.finish();
}

// What refused a call: the exception's type and owner, or "(nothing)" when the call went through.
struct Refusal {
    std::string type;
    std::wstring owner;
    bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.type << " @ " << ivra::text::to_utf8(r.owner);
}
Refusal refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ivra::IvraException& e) {
        return {std::string(e.type_name()), e.owner()};
    }
    return {"(nothing)", L""};
}

const std::string illegal_state = "ivra::_rt::IvraIllegalStateException";
const std::wstring session_owner = L"_kyv::proto::KyvpSession";
const std::wstring primary_owner = L"_kyv::proto::KyvpSessionPrimaryChannel";
const std::wstring point_owner = L"_kyv::node::KyvnEndPointTransfer";

// The server's hooks of the end point, each with who refuses it on this client end point: before the session starts
// (no primary channel yet) and once it runs or has ended (the client's primary channel).
struct Hook {
    const char* name;
    std::function<void(KyvnEndPointTransfer&)> call;
    Refusal before_start;
    Refusal client_role;
};
std::vector<Hook> server_hooks() {
    const Refusal unsupported{"ivra::_rt::IvraUnsupportedOperationException", point_owner};
    return {
        {"reapply_bwmgt",
         [](auto& p) { p.reapply_bwmgt(); },
         {illegal_state, session_owner},
         {illegal_state, primary_owner}},
        {"negotiate_after_privilege_separation", [](auto& p) { p.negotiate_after_privilege_separation(); }, unsupported,
         unsupported},
        {"apply_access_rights",
         [](auto& p) { p.apply_access_rights(); },
         {illegal_state, session_owner},
         {illegal_state, primary_owner}},
        {"share_transport_with_separated_proc",
         [](auto& p) { p.share_transport_with_separated_proc(); },
         {illegal_state, session_owner},
         {illegal_state, primary_owner}},
        {"close_io_handle",
         [](auto& p) { p.close_io_handle(); },
         {illegal_state, session_owner},
         {illegal_state, primary_owner}},
        {"wait_for_child_proc",
         [](auto& p) { p.wait_for_child_proc(); },
         {illegal_state, session_owner},
         {illegal_state, primary_owner}},
        {"set_congestion_name",
         [](auto& p) { p.set_congestion_name(L"MODEST"); },
         {illegal_state, session_owner},
         {"(nothing)", L""}},  // a TCP transport has no congestion option to keep
        {"bind_sch_transport without a transport",
         [](auto& p) {
             std::unique_ptr<KyvtEndPoint> none;
             p.bind_sch_transport(none, 4000, 1, ivra::Bytes(64), ivra::Bytes(32));
         },
         {"ivra::_rt::IvraNullPointerException", point_owner},
         {"ivra::_rt::IvraNullPointerException", point_owner}},
    };
}

void expect_refusals(KyvnEndPointTransfer& point, bool started) {
    for (const Hook& h : server_hooks()) {
        EXPECT_EQ(refusal_of([&] { h.call(point); }), started ? h.client_role : h.before_start)
            << h.name << (started ? " (client role)" : " (before start)");
    }
    // Whatever was refused, the end point was not marked.
    EXPECT_FALSE(point.is_bwmgt_reapplied());
    EXPECT_FALSE(point.are_access_rights_applied());
    EXPECT_FALSE(point.is_io_handle_closed());
}

// A single-connection session: the server's hooks are refused before, during and after the run, which still ends
// well; the session has no identifier nor secondary channels to bind, and its transport is closed at the end.
TEST_F(EndPointPush, TheServerHooksAreRefusedOnTheClientSideAndLeaveTheRunAlone) {
    ServerProcess server(dir.path() / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto point = KyvnEndPointTransfer::create(push(server.port), nullptr, nullptr);
    ASSERT_NE(point, nullptr);
    expect_refusals(*point, false);
    EXPECT_EQ(point->get_session_identifier(), nullptr);
    ivra::platform::Socket unused;
    std::unique_ptr<KyvtEndPoint> accepted =
        std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtSocketUtil>(std::move(unused)));
    EXPECT_EQ(refusal_of([&] { point->bind_sch_transport(accepted, 4000, 1, ivra::Bytes(64), ivra::Bytes(32)); }),
              (Refusal{illegal_state, L"_kyv::proto::KyvpSessionHandler"}));
    EXPECT_NE(accepted, nullptr);
    EXPECT_EQ(refusal_of([&] { point->setup_sch_bound_transport(0); }),
              (Refusal{illegal_state, L"_kyv::proto::KyvpSessionHandler"}));
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        point->unbind_sch_transports();
        point->wait_for_sch_bound();
        EXPECT_FALSE(log.contains(L"unbind_transport"));
        EXPECT_FALSE(log.contains(L"waiting for a secondary channel"));
    }
    EXPECT_FALSE(point->are_transports_closed());

    point->start();
    expect_refusals(*point, true);
    EXPECT_FALSE(point->are_transports_closed());
    poll_to_end(*point);
    EXPECT_EQ(point->get_result(), 0);
    std::ifstream in(dir.path() / "server/pushed/a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
    expect_refusals(*point, true);
    EXPECT_TRUE(point->are_transports_closed());
}

// Closing the transports at once in the middle of a run: they read as closed, and the run ends with a failure
// instead of hanging.
TEST_F(EndPointPush, ClosingTheTransportsNowEndsTheRunWithAFailure) {
    ServerProcess server(dir.path() / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto point = KyvnEndPointTransfer::create(push(server.port), nullptr, nullptr);
    ASSERT_NE(point, nullptr);
    point->start();
    EXPECT_FALSE(point->are_transports_closed());
    point->close_transports_now();
    EXPECT_TRUE(point->are_transports_closed());
    poll_to_end(*point);
    EXPECT_NE(point->get_result(), 0);
}

// A bonded session (one secondary connection): the identifier its cluster holds, the secondary channel's answers to
// the forwarders of the server's binding, and both transports closed once the run has ended.
TEST_F(EndPointPush, ABondedSessionsSecondaryChannelAnswersTheBindingForwarders) {
    ServerProcess server(dir.path() / "server",
                         {"--user", "alice", "--password", "pw", "--channels", "2", "--await-secondaries"});
    ASSERT_NE(server.port, 0);
    KyvnInitiatorTransferProperties node = push(server.port);
    node.transport_timeout = 5;
    auto point = KyvnEndPointTransfer::create(node, nullptr, nullptr);
    ASSERT_NE(point, nullptr);
    const proto::KyvpSessionIdentifier* id = point->get_session_identifier();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->length(), proto::KyvpSessionIdentifier::generated_length);
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        point->unbind_sch_transports();
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::wstring& l) {
                                    return l.find(L"unbind_transport skipped [no_use_process_sep].") != l.npos;
                                }),
                  1);
    }
    // A client's channel is never bound: before the session starts there is no transport time-out to wait within.
    try {
        kyv_test::LogCapture log(ivra::LogLevel::info);
        point->wait_for_sch_bound();
        ADD_FAILURE() << "bound";
    } catch (const KyvpException& e) {
        EXPECT_EQ(static_cast<std::uint16_t>(e.get_code()), 0xBFFB);
    }
    ivra::platform::Socket unused;
    std::unique_ptr<KyvtEndPoint> accepted =
        std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtSocketUtil>(std::move(unused)));
    const std::wstring channel_owner = L"_kyv::proto::KyvpSessionSecondaryChannel";
    EXPECT_EQ(refusal_of([&] { point->bind_sch_transport(accepted, 4000, 1, ivra::Bytes(64), ivra::Bytes(32)); }),
              (Refusal{illegal_state, channel_owner}));
    EXPECT_NE(accepted, nullptr);
    EXPECT_EQ(refusal_of([&] { point->setup_sch_bound_transport(1); }), (Refusal{illegal_state, channel_owner}));
    try {
        point->setup_sch_bound_transport(2);  // no channel of that number
        ADD_FAILURE() << "set up";
    } catch (const proto::KyvpSecondaryChannelBindException& e) {
        EXPECT_EQ(e.bind_code(), 0);
    }

    point->start();
    expect_refusals(*point, true);
    // Within the primary's transport time-out, still unbound.
    const auto before = std::chrono::steady_clock::now();
    try {
        kyv_test::LogCapture log(ivra::LogLevel::info);
        point->wait_for_sch_bound();
        ADD_FAILURE() << "bound";
    } catch (const KyvpException& e) {
        EXPECT_EQ(static_cast<std::uint16_t>(e.get_code()), 0xBFFB);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    poll_to_end(*point);
    EXPECT_EQ(point->get_result(), 0);
    std::ifstream in(dir.path() / "server/pushed/a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
    EXPECT_TRUE(point->are_transports_closed());
}

// A value that moves under a running decrypt is logged at the checkpoint that sees it, and the run goes on as if
// nothing had happened: the checks never change the outcome. The first message the client deciphers is the
// server's protected answer of the negotiation (sequence 0), the second one the first that reaches the decrypter.
TEST_F(EndPointPush, ASequenceThatMovesUnderADecryptIsLoggedAndTheRunStillEndsWell) {
    ServerProcess server(dir.path() / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    using ivra::platform::Call;
    struct Case {
        const char* name;
        Call value;
        int skip;  // checkpoints passed first, 21 to a message
        std::wstring line;
    };
    const Case cases[] = {
        {"counter, first checkpoint", Call::receive_counter, 0, L"SEQ_MEMBER_UNEXP_CHANGED P1 : 1 != 0"},
        {"local copy, after the plain bytes", Call::incoming_sequence, 11, L"SEQ_LOCAL_UNEXP_CHANGED P12 : 1 != 0"},
        {"counter, once counted", Call::receive_counter, 16, L"SEQ_MEMBER_UNEXP_CHANGED P17 : 2 != 1"},
        {"local copy, last checkpoint", Call::incoming_sequence, 20, L"SEQ_LOCAL_UNEXP_CHANGED P21 : 1 != 0"},
        {"counter, second message", Call::receive_counter, 21 + 4, L"SEQ_MEMBER_UNEXP_CHANGED P5 : 2 != 1"},
        {"nothing moves", Call::receive_counter, 0, L""},
    };
    int sessions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "server/pushed");
        fs::create_directories(dir.path() / "server/pushed");
        kyv_test::LogCapture log(ivra::LogLevel::info);
        {
            std::optional<ivra::platform::ScopedFault> moved;
            if (!c.line.empty()) moved.emplace(c.value, 1, 1, c.skip);
            KyvnInitiatorTransferProperties node = push(server.port);
            node.crypt_methods = {L"AES128/CTR/VMAC"};
            auto point = KyvnEndPointTransfer::create(node, nullptr, nullptr);
            ASSERT_NE(point, nullptr);
            point->start();
            poll_to_end(*point);
            EXPECT_EQ(point->get_result(), 0);
        }
        EXPECT_NE(server.wait_for("session " + std::to_string(++sessions) + " established app_type=1 cipher=41"), "");
        std::ifstream in(dir.path() / "server/pushed/a.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
        std::vector<std::wstring> changed;
        for (const std::wstring& l : log.lines())
            if (l.find(L"_UNEXP_CHANGED") != std::wstring::npos) changed.push_back(l);
        if (c.line.empty()) {
            EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
        } else {
            ASSERT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
            EXPECT_TRUE(changed[0].ends_with(c.line)) << ivra::text::to_utf8(changed[0]);
        }
    }
}

}  // namespace
}  // namespace kyv::test
