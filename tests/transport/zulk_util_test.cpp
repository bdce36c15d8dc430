// The zulk transport over real sessions on 127.0.0.1: options reach the library, whole messages cross both ways,
// and every connection, closed or failed, gives its instance back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/system.h"
#include "transport/connect.h"
#include "transport/util_holder.h"
#include "transport/zulk_util.h"
#include "zulk/zulk_api.h"

namespace kyv {
namespace {

constexpr std::uint16_t vport = 874;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening zulk instance on a free loopback port.
struct ZulkServer {
    zulk::ZulkInstance* instance = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    ZulkServer() {
        const sockaddr_in any = loopback(1);
        instance = zulk::zulk_api_init_instance(1, reinterpret_cast<const sockaddr*>(&any), 0);
        const sockaddr_in local = loopback(0);
        zulk::zulk_api_bind(instance, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        port = zulk::zulk_api_local_port(instance);
        listener = zulk::zulk_api_socket(instance);
        zulk::zulk_api_options(listener)->recv_timeout_us = 20'000'000;
        zulk::zulk_api_listen(listener, vport, 16);
    }
    ~ZulkServer() {
        zulk::zulk_socket_close(listener);
        zulk::zulk_api_cleanup_instance(instance);
    }
};

class ZulkUtilTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { KyvSystem::create_instance(false); }
    std::int32_t connect(std::wstring_view congestion = L"FAIR", std::int32_t mss = -1, std::int64_t sndbuf = 1 << 22,
                         std::int64_t rcvbuf = 1 << 21, bool pacing = false) {
        return KyvnEndPointUtility::connect_zulk(L"127.0.0.1", vport, 10, server.port, congestion, sndbuf, rcvbuf, mss,
                                                 pacing, 0, nullptr, nullptr);
    }
    ZulkServer server;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + salt + (i >> 12));
    return v;
}

TEST_F(ZulkUtilTest, OptionsReachTheLibraryAndWholeMessagesCrossBothWays) {
    const std::int32_t handle = connect(L"fair_fast_start", 1400, 3'000'000, 2'000'000, true);
    const zulk::ZulkOptions* o = zulk::zulk_api_options(handle);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->congestion_mode, 2);
    EXPECT_EQ(o->mss, 1400);
    EXPECT_EQ(o->mss_discovery, 0);
    EXPECT_EQ(o->send_buffer_max, 3'000'000u);
    EXPECT_EQ(o->recv_buffer_max, 2'000'000u);
    EXPECT_EQ(o->pacing, 2);
    EXPECT_EQ(o->send_timeout_us, 3'000'000u);  // connecting: min(3, t) seconds

    const int accepted = zulk::zulk_api_accept(server.listener);
    ASSERT_GT(accepted, 0);
    KyvtTxCtrlEndPointUtil client(std::make_unique<KyvtZulkUtil>(handle, nullptr));
    KyvtTxCtrlEndPointUtil peer(std::make_unique<KyvtZulkUtil>(accepted, nullptr));
    client.set_timeout(16, 0);
    EXPECT_EQ(zulk::zulk_api_options(handle)->recv_timeout_us, 2'000'000u);
    peer.set_timeout(16, 0);

    auto& util = static_cast<KyvtZulkUtil&>(*client.util());
    util.set_congestion_name(L"fair_fast_start");
    EXPECT_EQ(util.descriptions().kind, L"Zulk [S]");
    util.set_description_mss(1400);
    util.update_description();
    const TransportDescriptions d = util.descriptions();
    EXPECT_EQ(d.kind, L"Zulk [S / MSS1400]");
    EXPECT_EQ(d.peer, L"127.0.0.1:874");  // the virtual port, not the UDP port

    const auto request = pattern(700'000, 1);
    const auto answer = pattern(90'001, 2);
    std::thread server_side([&] {
        std::vector<std::uint8_t> got(request.size());
        if (peer.read(got, true) != got.size() || got != request) return;
        peer.send_message([&] { peer.write(answer); });
    });
    client.send_message([&] { client.write(request); });
    std::vector<std::uint8_t> got(answer.size());
    EXPECT_EQ(client.read(got, true), got.size());
    EXPECT_EQ(got, answer);
    server_side.join();

    client.util()->set_short_recv_timeout();
    EXPECT_EQ(zulk::zulk_api_options(handle)->recv_timeout_us, 64'000u);  // loopback: the floor
    EXPECT_TRUE(util.short_recv_timeout());
}

TEST_F(ZulkUtilTest, ClosedAndFailedConnectionsGiveTheirInstanceBack) {
    // More connections than instances may live at once: each closes before the next, as reruns do.
    for (int i = 0; i < 70; ++i) {
        const std::int32_t handle = connect();
        const int accepted = zulk::zulk_api_accept(server.listener);
        ASSERT_GT(accepted, 0) << i;
        // Closing the accepted end leaves the listening instance as it is: the next connect still finds it.
        { KyvtZulkUtil peer(accepted, nullptr); }
        { KyvtZulkUtil util(handle, nullptr); }
    }
    for (int i = 0; i < 70; ++i) {
        try {
            connect(L"FAIR", -1, 0);
            FAIL() << "a send buffer of 0 is refused";
        } catch (const KyvnException& e) {
            ASSERT_EQ(std::wstring(e.message()), L"socket setup failed.") << i;
        }
    }
    const std::int32_t handle = connect();
    EXPECT_GT(handle, 0);
    KyvtZulkUtil util(handle, nullptr);
}

// A close wakes the reader that waits for the peer, even without any time-out, and the peer sees the end.
TEST_F(ZulkUtilTest, CloseWakesAReaderThatWaitsWithoutATimeOut) {
    const std::int32_t handle = connect();
    const int accepted = zulk::zulk_api_accept(server.listener);
    ASSERT_GT(accepted, 0);
    KyvtTxCtrlEndPointUtil client(std::make_unique<KyvtZulkUtil>(handle, nullptr));
    KyvtTxCtrlEndPointUtil peer(std::make_unique<KyvtZulkUtil>(accepted, nullptr));
    ASSERT_EQ(zulk::zulk_api_set_timeouts(handle, 0, 0), 0);
    std::atomic<pid_t> reader_tid{0};
    std::size_t second = 1;
    std::thread reader([&] {
        std::uint8_t byte[1];
        const bool first = client.read_some(byte) == 1;
        reader_tid = ::gettid();
        if (first) second = client.read_some(byte);  // nothing more comes: only the close ends this
    });
    peer.send_message([&] { peer.write(std::vector<std::uint8_t>{7}); });
    // Close once the reader sleeps in its second read.
    while (reader_tid == 0) std::this_thread::yield();
    const std::string stat = "/proc/self/task/" + std::to_string(reader_tid) + "/stat";
    for (;;) {
        std::ifstream in(stat);
        if (!in) break;  // the reader has ended
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') break;
        std::this_thread::yield();
    }
    client.just_close();
    reader.join();
    EXPECT_EQ(second, 0u);
    std::uint8_t byte[1];
    EXPECT_EQ(peer.read_some(byte), 0u);
}

TEST_F(ZulkUtilTest, ConnectWithoutAPeerFailsAfterItsTimeOut) {
    const ZulkServer quiet;  // bound, but no listener on the virtual port asked for
    try {
        KyvnEndPointUtility::connect_zulk(L"127.0.0.1", 875, 1, quiet.port, L"", 1 << 20, 1 << 20, -1, false, 0,
                                          nullptr, nullptr);
        FAIL();
    } catch (const KyvnException& e) {
        EXPECT_EQ(std::wstring(e.message()), L"connect failed.");
    }
}

TEST(ZulkCongestion, NamesModesAndLetters) {
    struct Case {
        std::wstring_view name;
        int result;
    };
    for (const Case c : {Case{L"", 0}, Case{L"bogus", -1}, Case{L"TARGET", -1}, Case{L"fair", -1}}) {
        int error = 0;
        // No open handle: a known name fails with EINVAL, an unknown one as unknown.
        EXPECT_EQ(KyvtZulkUtil::apply_congestion_option(-1, c.name, L"for test", error), c.result) << c.name.size();
    }
    const std::pair<std::uint32_t, std::wstring_view> bits[] = {
        {1, L"FAIR"}, {2, L"FAIR_FAST_START"}, {4, L"AGGRESSIVE"}, {8, L"MODEST"}, {16, L"TARGET"}, {3, L""}, {0, L""}};
    for (const auto& [bit, name] : bits) EXPECT_EQ(KyvtZulkUtil::congestion_mode_name(bit), name) << bit;
    int error = 0;
    EXPECT_EQ(KyvtZulkUtil::set_timeout(-1, 10, 0, L"for test", error), -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_THROW(KyvtZulkUtil::get_local_address_text(7), ivra::IvraStdException);
}

TEST_F(ZulkUtilTest, CongestionOptionsOnAnOpenHandle) {
    const std::int32_t handle = connect(L"Modest", 20'000);  // an MSS beyond the library's bound
    EXPECT_EQ(zulk::zulk_api_options(handle)->congestion_mode, 0);
    zulk::ZulkSessionInfo info;
    ASSERT_EQ(zulk::zulk_api_session_info(handle, &info), 0);
    EXPECT_EQ(info.mss, 10'224);
    const int accepted = zulk::zulk_api_accept(server.listener);
    int error = 0;
    EXPECT_EQ(KyvtZulkUtil::apply_congestion_option(handle, L"AGGRESSIVE", L"for test", error), 0);
    EXPECT_EQ(zulk::zulk_api_options(handle)->congestion_mode, 3);
    EXPECT_EQ(KyvtZulkUtil::apply_congestion_option(handle, L"TARGET", L"for test", error), -1);
    EXPECT_EQ(KyvtZulkUtil::apply_congestion_option(handle, L"", L"for test", error), 0);
    EXPECT_EQ(zulk::zulk_api_options(handle)->congestion_mode, 3);

    KyvtZulkUtil util(handle, nullptr);
    EXPECT_EQ(util.descriptions().kind, L"Zulk [N]");
    util.set_congestion_name(L"target");
    EXPECT_EQ(util.descriptions().kind, L"Zulk [T]");
    util.set_congestion_name(L"nonsense");
    EXPECT_EQ(util.congestion_name(), L"TARGET");
    EXPECT_FALSE(util.poll_progress());
    const std::wstring local = util.descriptions().local;
    const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(L':') + 1)));
    EXPECT_TRUE(util.matches_binding(port, server.port));
    EXPECT_FALSE(util.matches_binding(port, static_cast<std::uint16_t>(server.port + 1)));
    zulk::zulk_socket_close(accepted);
}

}  // namespace
}  // namespace kyv
