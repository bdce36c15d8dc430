// Whole sessions between two instances on 127.0.0.1, directly and through the lossy relay.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "zulk/harness.h"
#include "zulk/relay.h"

namespace kyv::zulk::test {
namespace {

using namespace std::chrono_literals;

// What each end read and whether its send finished. The defaults describe a failed transfer, so
// the early return in exchange() also fails the callers' checks.
struct Outcome {
    std::uint64_t client_received = 0;
    std::uint64_t server_received = 0;
    bool client_sent = false;
    bool server_sent = false;
};

// Both ends send `size` bytes and read the other's, then close at the same time.
Outcome exchange(std::uint16_t port, Server& server, std::uint64_t size,
                 const std::function<void(ZulkOptions&)>& configure = {}) {
    Outcome out;
    // Accepting runs on its own thread so that it can wait while this one connects.
    auto accepted = std::async(std::launch::async, [&] { return server.accept(); });
    Client client(port, configure);
    EXPECT_EQ(client.connect(), 0);
    const int peer = accepted.get();
    EXPECT_GT(peer, 0);
    // EXPECT_GT does not leave the function, and ASSERT_GT cannot be used in one that returns a
    // value, so the failed case returns by hand.
    if (peer <= 0) return out;
    // Both sends and both reads overlap, so neither end has to buffer a whole transfer before
    // somebody reads it. The directions use different salts, 2 from the server and 1 from the
    // client, so that bytes of one stream do not pass for the other.
    auto server_send = std::async(std::launch::async, [&] { return send_pattern(peer, size, 2, 120s); });
    auto client_send = std::async(std::launch::async, [&] { return send_pattern(client.handle, size, 1, 120s); });
    auto server_recv = std::async(std::launch::async, [&] { return receive_pattern(peer, size, 1, 120s); });
    out.client_received = receive_pattern(client.handle, size, 2, 120s);
    // The remaining workers are joined before either handle is closed, since they still use them.
    out.server_received = server_recv.get();
    out.client_sent = client_send.get();
    out.server_sent = server_send.get();
    // One close runs on another thread so that both ends are closing at once, instead of one
    // finding the other already gone.
    auto server_close = std::async(std::launch::async, [&] { return zulk_socket_close(peer); });
    EXPECT_EQ(zulk_socket_close(client.handle), 0);
    client.handle = -1;
    EXPECT_EQ(server_close.get(), 0);
    return out;
}

// Moves 4 MiB to the server, then 1,000 bytes back, and closes the ends one after the other. Each
// close is timed alone, so a slow transfer cannot break the one-second limit.
TEST(ZulkTransfer, CleanPathMovesDataBothWaysAndClosesWithinASecond) {
    Server server;
    ASSERT_NE(server.instance, nullptr);
    auto accepted = std::async(std::launch::async, [&] { return server.accept(); });
    Client client(server.port);
    ASSERT_EQ(client.connect(), 0);
    const int peer = accepted.get();
    ASSERT_GT(peer, 0);
    constexpr std::uint64_t size = 4 << 20;
    auto sender = std::async(std::launch::async, [&] { return send_pattern(client.handle, size, 7, 60s); });
    EXPECT_EQ(receive_pattern(peer, size, 7, 60s), size);
    EXPECT_TRUE(sender.get());
    // Nobody reads yet, so this send has to finish with the receiver idle.
    ASSERT_TRUE(send_pattern(peer, 1000, 8, 10s));
    EXPECT_EQ(receive_pattern(client.handle, 1000, 8, 10s), 1000u);

    // The client closes first; the server then sees the end of the stream and closes in turn.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zulk_socket_close(client.handle), 0);
    client.handle = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::uint8_t byte;
    EXPECT_EQ(zulk_api_recv(peer, &byte, 1), 0);
    const auto server_start = std::chrono::steady_clock::now();
    EXPECT_EQ(zulk_socket_close(peer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - server_start, 1s);
}

// Builds both instances by hand on the IPv6 loopback address instead of using Server and Client,
// so each exit that should leave nothing behind has to clean up itself.
TEST(ZulkTransfer, WorksOverIpv6Loopback) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    ZulkInstance* server = zulk_api_init_instance(1, reinterpret_cast<const sockaddr*>(&local), 0);
    ASSERT_NE(server, nullptr);
    if (zulk_api_bind(server, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The skip below returns from the test, so the instance has to be released first.
        zulk_api_cleanup_instance(server);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const int listener = zulk_api_socket(server);
    ASSERT_EQ(zulk_api_listen(listener, test_vport, 4), 0);
    // The bind used port 0, so the real port is known only now. From here on, local is the
    // server's address, which the client instance is given.
    local.sin6_port = htons(zulk_api_local_port(server));
    ZulkInstance* client =
        zulk_api_init_instance(zulk_api_local_port(server), reinterpret_cast<const sockaddr*>(&local), 0);
    ASSERT_NE(client, nullptr);
    const int handle = zulk_api_socket(client);
    // Five seconds in microseconds, set before connecting.
    zulk_api_options(handle)->send_timeout_us = 5'000'000;
    auto accepted = std::async(std::launch::async, [&] { return zulk_api_accept(listener); });
    ASSERT_EQ(zulk_api_connect(zulk_api_socket_entry(handle), in6addr_loopback.s6_addr, 6, test_vport), 0);
    const int peer = accepted.get();
    ASSERT_GT(peer, 0);
    // Sender and reader share this thread, so the full 1 MiB must be accepted before the first
    // byte is read.
    ASSERT_TRUE(send_pattern(handle, 1 << 20, 11, 10s));
    EXPECT_EQ(receive_pattern(peer, 1 << 20, 11, 10s), 1u << 20);
    ZulkSessionInfo info;
    ASSERT_EQ(zulk_api_session_info(peer, &info), 0);
    EXPECT_EQ(info.ip_version, 6);
    EXPECT_EQ(zulk_socket_close(handle), 0);
    EXPECT_EQ(zulk_socket_close(peer), 0);
    // The sockets go before the instances they were created from.
    zulk_socket_close(listener);
    zulk_api_cleanup_instance(client);
    zulk_api_cleanup_instance(server);
}

// 32 MiB each way through 5 % loss, reordering and duplicates, in every congestion mode.
class ZulkLossyTransfer : public ::testing::TestWithParam<int> {};

TEST_P(ZulkLossyTransfer, ArrivesIntact) {
    const int mode = GetParam();
    auto options = [mode](ZulkOptions& o) { o.congestion_mode = mode; };
    Server server(options);
    ASSERT_NE(server.instance, nullptr);
    // Each mode has its own seed, 100 to 103, and so its own sequence of random choices. At this
    // rate a 1,000-byte datagram takes 5 µs, and a reordered one can be held up to 2,000 µs longer
    // by default, ten times the delay, so many later ones can overtake it.
    Relay relay(server.port, {.seed = 100u + static_cast<unsigned>(mode),
                              .loss = 0.05,
                              .duplicate = 0.02,
                              .reorder = 0.05,
                              .delay_us = 200,
                              .rate = 200'000'000});
    constexpr std::uint64_t size = 32ull << 20;
    const Outcome out = exchange(relay.port(), server, size, options);
    EXPECT_TRUE(out.client_sent);
    EXPECT_TRUE(out.server_sent);
    EXPECT_EQ(out.client_received, size);
    EXPECT_EQ(out.server_received, size);
    // Shows that the path really lost datagrams; without it the test could pass on a link that
    // dropped nothing.
    EXPECT_GT(relay.dropped(), 0u);
}

// The parameter indexes the table directly, so the names and the values in the instantiation below
// have to stay in step: a value of 4 would read past the end. GoogleTest also needs these names to
// be unique and free of spaces.
std::string mode_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Modest", "Fair", "FairFastStart", "Aggressive"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Modes, ZulkLossyTransfer, ::testing::Values(0, 1, 2, 3), mode_name);

// A send buffer of 256 KiB never grows and never fails.
TEST(ZulkTransfer, SmallSendBufferThroughLossyRelay) {
    // 262,144 bytes, a 128th of the 32 MiB each end sends, so space has to be freed and reused
    // throughout the transfer while lost data is still waiting to be repeated.
    auto options = [](ZulkOptions& o) { o.send_buffer_max = 256 << 10; };
    Server server(options);
    ASSERT_NE(server.instance, nullptr);
    Relay relay(server.port,
                {.seed = 7, .loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay_us = 200, .rate = 200'000'000});
    constexpr std::uint64_t size = 32ull << 20;
    const Outcome out = exchange(relay.port(), server, size, options);
    EXPECT_TRUE(out.client_sent);
    EXPECT_TRUE(out.server_sent);
    EXPECT_EQ(out.client_received, size);
    EXPECT_EQ(out.server_received, size);
}

}  // namespace
}  // namespace kyv::zulk::test
