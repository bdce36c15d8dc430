// The calls' errors and limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "zulk/raw_peer.h"

namespace kyv::zulk::test {
namespace {

using namespace std::chrono_literals;

TEST(ZulkApi, BadHandlesAndUnconnectedHandles) {
    std::uint8_t byte = 0;
    for (int handle : {0, -1, 65'536, 65'535}) {
        errno = 0;
        EXPECT_EQ(zulk_socket_close(handle), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(zulk_api_send(handle, &byte, 1), -1);
        EXPECT_EQ(zulk_api_recv(handle, &byte, 1), -1);
    }
    EXPECT_EQ(zulk_api_socket(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zulk_api_cleanup_instance(nullptr), -1);

    RawPeer raw;
    Client client(raw.port);
    ASSERT_GT(client.handle, 0);
    EXPECT_EQ(zulk_api_send(client.handle, &byte, 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // A closed handle is free again for the next socket.
    const int handle = client.handle;
    EXPECT_EQ(zulk_socket_close(handle), 0);
    EXPECT_EQ(zulk_socket_close(handle), -1);
    EXPECT_EQ(errno, EINVAL);
    client.handle = zulk_api_socket(client.instance);
    EXPECT_EQ(client.handle, handle);
}

TEST(ZulkApi, ConnectWithoutAnswerGivesUpAfterTheSendTimeout) {
    RawPeer raw;
    Client client(raw.port, [](ZulkOptions& o) { o.send_timeout_us = 300'000; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect(), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(raw.receive_kind(Kind::syn, 1s).has_value());

    Client nonblocking(raw.port, [](ZulkOptions& o) { o.non_blocking = 1; });
    EXPECT_EQ(nonblocking.connect(), -1);
    EXPECT_EQ(errno, EINPROGRESS);
}

TEST(ZulkApi, ConnectedHandleCannotConnectAgain) {
    Server server;
    auto accepted = std::async(std::launch::async, [&] { return server.accept(); });
    Client client(server.port);
    ASSERT_EQ(client.connect(), 0);
    const int peer = accepted.get();
    ASSERT_GT(peer, 0);
    EXPECT_EQ(client.connect(), -1);
    EXPECT_EQ(errno, EINVAL);
    ZulkSessionInfo a, b;
    ASSERT_EQ(zulk_api_session_info(client.handle, &a), 0);
    ASSERT_EQ(zulk_api_session_info(peer, &b), 0);
    EXPECT_EQ(a.virtual_port, test_vport);
    EXPECT_EQ(b.virtual_port, test_vport);
    EXPECT_EQ(a.session_id, b.session_id);
    EXPECT_EQ(a.state, zulk_state_established);
    EXPECT_EQ(zulk_api_set_congestion_mode(client.handle, 3), 0);
    ASSERT_TRUE(send_pattern(client.handle, 100'000, 3, 10s));
    EXPECT_EQ(receive_pattern(peer, 100'000, 3, 10s), 100'000u);
    EXPECT_EQ(zulk_socket_close(peer), 0);
}

TEST(ZulkApi, SixtyFourInstancesAtOnceAndAnyNumberOneAfterAnother) {
    const sockaddr_in peer = loopback_address(9);
    std::vector<ZulkInstance*> instances;
    for (int i = 0; i < 64; ++i) {
        instances.push_back(zulk_api_init_instance(9, reinterpret_cast<const sockaddr*>(&peer), 0));
        if (!instances.back()) break;
    }
    // Other tests of this process may hold instances, so count what this one could take.
    const std::size_t taken = std::count_if(instances.begin(), instances.end(), [](auto* p) { return p != nullptr; });
    EXPECT_GE(taken, 60u);
    EXPECT_EQ(zulk_api_init_instance(9, reinterpret_cast<const sockaddr*>(&peer), 0), nullptr);
    for (ZulkInstance* p : instances) {
        if (p) {
            EXPECT_EQ(zulk_api_cleanup_instance(p), 0);
        }
    }

    // Failed connections release what they took: a hundred in a row.
    for (int i = 0; i < 100; ++i) {
        Client client(9, [](ZulkOptions& o) { o.non_blocking = 1; });
        ASSERT_NE(client.instance, nullptr) << i;
        EXPECT_EQ(client.connect(), -1);
    }
}

TEST(ZulkApi, SessionSlotsOfAnInstanceAreBounded) {
    RawPeer raw;
    Client client(raw.port);
    std::vector<int> handles;
    for (int i = 1; i < 1'280; ++i) handles.push_back(zulk_api_socket(client.instance));
    EXPECT_TRUE(std::all_of(handles.begin(), handles.end(), [](int h) { return h > 0; }));
    EXPECT_EQ(zulk_api_socket(client.instance), -1);
    EXPECT_EQ(zulk_socket_close(handles.back()), 0);
    EXPECT_GT(zulk_api_socket(client.instance), 0);
    for (int h : handles) zulk_socket_close(h);
}

}  // namespace
}  // namespace kyv::zulk::test
