// A transfer end point over a real session with the test server: what the session-level operations do on the
// client side of a session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/endpoint_transfer.h"
#include "node/local_copy.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"
#include "server/login/server_process.h"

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
    kyv_test::LogCapture log(ivra::LogLevel::debug);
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

}  // namespace
}  // namespace kyv::test
