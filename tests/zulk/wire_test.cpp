// A connecting session seen from a plain UDP socket: the bytes of the handshake, of reports and of data, and
// what foreign or malformed datagrams do to a live session.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>

#include "zulk/raw_peer.h"

namespace kyv::zulk::test {
namespace {

using namespace std::chrono_literals;

struct Handshake {
    std::uint16_t id = 0;
    std::uint64_t client_isn = 0;
    std::uint64_t server_isn = 0;
};

// Answers the client's SYN as a server whose initial sequence is S; returns the identifiers.
Handshake complete_handshake(RawPeer& raw, std::uint64_t server_isn) {
    Handshake h;
    auto syn = raw.receive_kind(Kind::syn, 3s);
    EXPECT_TRUE(syn.has_value());
    if (!syn) return h;
    h.id = load_le<std::uint16_t>(syn->data() + 6);
    h.client_isn = load_le<std::uint64_t>(syn->data() + 8);
    h.server_isn = server_isn;
    raw.send(signal_bytes(Kind::synack, h.id, server_isn, h.client_isn, load_le<std::uint64_t>(syn->data() + 24)));
    EXPECT_TRUE(raw.receive_kind(Kind::synackack, 2s).has_value());
    return h;
}

TEST(ZulkWire, HandshakeReportAndHarmlessDatagrams) {
    RawPeer raw;
    Client client(raw.port);
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });

    // SYN: 32 bytes to virtual port 874, repeated after a second.
    auto first = raw.receive(3s);
    ASSERT_TRUE(first.has_value());
    const auto first_at = std::chrono::steady_clock::now();
    ASSERT_EQ(first->size(), 32u);
    const std::vector<std::uint8_t> prefix{0x01, 0x2E, 0xAC, 0xF1, 0x6A, 0x03};
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), first->begin()));
    auto second = raw.receive(3s);
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - first_at, 900ms);
    EXPECT_EQ(std::vector<std::uint8_t>(first->begin(), first->begin() + 24),
              std::vector<std::uint8_t>(second->begin(), second->begin() + 24));
    const auto id = load_le<std::uint16_t>(first->data() + 6);
    const auto isn = load_le<std::uint64_t>(first->data() + 8);

    // A SYNACK that does not echo the client's initial sequence is ignored; the right one is answered.
    const std::uint64_t s = 0x1234'5678'9000ull;
    raw.send(signal_bytes(Kind::synack, id, s + 77, isn + 1, 0));
    raw.send(signal_bytes(Kind::synack, id, s, isn, load_le<std::uint64_t>(second->data() + 24)));
    auto ack = raw.receive_kind(Kind::synackack, 2s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(ack->begin(), ack->begin() + 4),
              (std::vector<std::uint8_t>{3, 0x2E, 0xAC, 0xF1}));
    EXPECT_EQ(load_le<std::uint64_t>(ack->data() + 16), s);
    ASSERT_EQ(connected.get(), 0);

    // 100 bytes at S and at S + 200 leave one gap of 100 bytes.
    raw.send(data_bytes(id, s, 100, 5, s));
    raw.send(data_bytes(id, s + 200, 100, 5, s));
    auto report = raw.receive_kind(Kind::control_main, 2s);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->size(), 60u);
    EXPECT_EQ(std::vector<std::uint8_t>(report->begin(), report->begin() + 4),
              (std::vector<std::uint8_t>{8, 0x2E, 0xAC, 0xF1}));
    EXPECT_EQ(load_le<std::uint64_t>(report->data() + 8), s + 100);
    EXPECT_EQ(load_le<std::uint64_t>(report->data() + 16), s + 300);
    EXPECT_EQ(load_le<std::uint32_t>(report->data() + 36), 100u);
    EXPECT_EQ(load_le<std::uint64_t>(report->data() + 44), s + 100);
    EXPECT_EQ(load_le<std::uint64_t>(report->data() + 52), s + 200);

    // A 3-byte datagram and a report that claims an MSS of 65,535 change nothing that matters.
    raw.send({0x07, 0x2E, 0xAC});
    std::vector<std::uint8_t> big(control_main_size);
    build_control_main(big.data(), test_vport, id,
                       {.readable = isn, .write_head = isn, .window = 1 << 20, .report_number = 1, .mss = 65'535}, {});
    raw.send(big);
    raw.send(data_bytes(id, s + 100, 100, 5, s));
    EXPECT_EQ(receive_pattern(client.handle, 300, 5, 5s), 300u);

    ZulkSessionInfo info;
    ASSERT_EQ(zulk_api_session_info(client.handle, &info), 0);
    EXPECT_EQ(info.state, zulk_state_established);
    EXPECT_EQ(info.mss, mss_limit);
    ASSERT_TRUE(send_pattern(client.handle, 30'000, 9, 5s));
    std::size_t payload = 0;
    while (payload < 30'000) {
        auto d = raw.receive_kind(Kind::data, 3s);
        ASSERT_TRUE(d.has_value());
        EXPECT_LE(d->size(), datagram_capacity);
        payload = std::max<std::size_t>(payload, load_le<std::uint64_t>(d->data() + 8) - isn + d->size() - 16);
    }
    // The raw peer never answers a close: taking the instance down first makes the close immediate.
    zulk_api_cleanup_instance(client.instance);
    client.instance = nullptr;
}

// A fresh instance's first session identifier is one draw of 1..32,767 (0 becomes 1), never above: sixteen
// instances, each seen in its SYN.
TEST(ZulkWire, TheFirstSessionIdentifierIsBelow32768) {
    RawPeer raw;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>(raw.port, [](ZulkOptions& o) { o.non_blocking = 1; }));
        ASSERT_NE(clients.back()->instance, nullptr);
        clients.back()->connect();
        const auto syn = raw.receive_kind(Kind::syn, 3s);
        ASSERT_TRUE(syn.has_value());
        const auto id = load_le<std::uint16_t>(syn->data() + 6);
        EXPECT_GE(id, 1);
        EXPECT_LE(id, 0x7FFF);
    }
}

TEST(ZulkWire, RandomDatagramsAtALiveSessionDoNoHarm) {
    RawPeer raw;
    Client client(raw.port);
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });
    const Handshake h = complete_handshake(raw, 0x4000'0000);
    ASSERT_EQ(connected.get(), 0);
    // Data waits in the send buffer, so that forged acknowledgements and loss ranges meet real bytes.
    ASSERT_TRUE(send_pattern(client.handle, 200'000, 3, 5s));

    std::mt19937_64 random(42);
    for (int i = 0; i < 20'000; ++i) {
        std::vector<std::uint8_t> d(random() % 300);
        for (auto& b : d) b = static_cast<std::uint8_t>(random());
        if (d.size() >= header_size && i % 4 != 0) {
            // Every kind but those that legitimately end the session (SYN of a new session, close, reset).
            auto kind = static_cast<std::uint8_t>(1 + random() % 16);
            if (kind == 0x01 || kind == 0x04 || kind == 0x0E) kind = static_cast<std::uint8_t>(Kind::control_main);
            store_le(d.data(), type_magic | kind);
            store_le(d.data() + 4, test_vport);
            store_le(d.data() + 6, h.id);
            if (i % 3 == 0) store_le(d.data() + 8, h.server_isn + random() % 100'000);
            if (i % 3 == 1) store_le(d.data() + 8, h.client_isn + random() % 300'000);
            // A loss range inside what the client sent makes it resend from its buffer.
            if (kind == static_cast<std::uint8_t>(Kind::control_main) && d.size() >= control_main_size + range_size) {
                const std::uint64_t start = h.client_isn + random() % 200'000;
                store_le(d.data() + control_main_size, start);
                store_le(d.data() + control_main_size + 8, start + random() % 5'000);
            }
        }
        raw.send(d);
    }
    // The session still answers: a ping is echoed by a control single (pings are repeated, since the flood may
    // have filled the socket's queue).
    std::vector<std::uint8_t> ping(ping_size);
    build_ping(ping.data(), test_vport, h.id, 1'000, 12'345);
    bool echoed = false;
    for (int i = 0; i < 100 && !echoed; ++i) {
        raw.send(ping);
        for (auto d = raw.receive(50ms); d && !echoed; d = raw.receive(50ms))
            echoed = (*d)[0] == static_cast<std::uint8_t>(Kind::control_single) && d->size() == control_single_size &&
                     load_le<std::uint64_t>(d->data() + 24) == 12'345;
    }
    EXPECT_TRUE(echoed);
    ZulkSessionInfo info;
    EXPECT_EQ(zulk_api_session_info(client.handle, &info), 0);
    EXPECT_LE(info.mss, mss_limit);
    // Taking the instance down first makes the close immediate.
    zulk_api_cleanup_instance(client.instance);
    client.instance = nullptr;
}

TEST(ZulkWire, ResetFromAnotherPortIsIgnored) {
    RawPeer raw;
    RawPeer stranger;
    Client client(raw.port);
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });
    const Handshake h = complete_handshake(raw, 0x5000'0000);
    ASSERT_EQ(connected.get(), 0);
    stranger.last_from = raw.last_from;
    stranger.send(signal_bytes(Kind::reset, h.id, 0, 0, 0));
    // The stranger's reset went first; the real peer's ping is still answered, so the session lives.
    std::vector<std::uint8_t> ping(ping_size);
    build_ping(ping.data(), test_vport, h.id, 1'000, 777);
    raw.send(ping);
    auto single = raw.receive_kind(Kind::control_single, 2s);
    ASSERT_TRUE(single.has_value());
    ZulkSessionInfo info;
    ASSERT_EQ(zulk_api_session_info(client.handle, &info), 0);
    EXPECT_EQ(info.state, zulk_state_established);
    // The real peer's reset ends it: receiving reports the end of the stream.
    raw.send(signal_bytes(Kind::reset, h.id, 0, 0, 0));
    std::uint8_t byte;
    EXPECT_EQ(zulk_api_recv(client.handle, &byte, 1), 0);
}

TEST(ZulkWire, PeerCloseEndsTheStreamEvenWithoutCloseDone) {
    RawPeer raw;
    Client client(raw.port);
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });
    const Handshake h = complete_handshake(raw, 0x6000'0000);
    ASSERT_EQ(connected.get(), 0);

    // A ping that claims a round-trip time of 2^64 - 1 and an MSS probe with padding do no harm; the probe's
    // acknowledgement has its length and zero padding.
    std::vector<std::uint8_t> ping(ping_size);
    build_ping(ping.data(), test_vport, h.id, UINT64_MAX, 99);
    raw.send(ping);
    std::vector<std::uint8_t> probe(300, 0xEE);
    build_header(probe.data(), Kind::mss_probe, test_vport, h.id, 3);
    raw.send(probe);
    auto probe_ack = raw.receive_kind(Kind::mss_probe_ack, 2s);
    ASSERT_TRUE(probe_ack.has_value());
    EXPECT_EQ(probe_ack->size(), 300u);
    EXPECT_EQ(load_le<std::uint64_t>(probe_ack->data() + 8), 3u);
    EXPECT_TRUE(std::all_of(probe_ack->begin() + 16, probe_ack->end(), [](std::uint8_t b) { return b == 0; }));
    ZulkSessionInfo info;
    ASSERT_EQ(zulk_api_session_info(client.handle, &info), 0);
    EXPECT_LE(info.rtt_us, 60'000'000u);

    // 500 bytes, then the peer's close request at its end: the close is answered, and once the 500 bytes are read
    // the stream ends although no "close done" came.
    raw.send(data_bytes(h.id, h.server_isn, 500, 4, h.server_isn));
    raw.send(signal_bytes(Kind::close_request, h.id, h.server_isn + 500, h.client_isn, 0));
    auto close_ack = raw.receive_kind(Kind::close_ack, 2s);
    ASSERT_TRUE(close_ack.has_value());
    EXPECT_EQ(load_le<std::uint64_t>(close_ack->data() + 16), h.server_isn + 500);
    EXPECT_EQ(receive_pattern(client.handle, 500, 4, 5s), 500u);
    std::uint8_t byte;
    EXPECT_EQ(zulk_api_recv(client.handle, &byte, 1), 0);

    // The close returns as soon as "close done" moves the session on.
    auto closed = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        zulk_socket_close(client.handle);
        return std::chrono::steady_clock::now() - start;
    });
    raw.send(signal_bytes(Kind::close_done, h.id, h.server_isn + 500, h.client_isn, 0));
    EXPECT_LT(closed.get(), 2s);
    client.handle = -1;
}

TEST(ZulkWire, TimeOutsOfAFullBufferAndAResetSession) {
    RawPeer raw;
    Client client(raw.port, [](ZulkOptions& o) {
        o.send_buffer_max = 256 << 10;
        o.send_timeout_us = 200'000;
        o.recv_timeout_us = 200'000;
    });
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });
    const Handshake h = complete_handshake(raw, 0x8000'0000);
    ASSERT_EQ(connected.get(), 0);

    // Nothing is acknowledged: the buffer takes its 256 KiB, then a send waits out its time-out.
    std::vector<std::uint8_t> data(64 << 10, 1);
    std::size_t taken = 0;
    int result = 0;
    while ((result = zulk_api_send(client.handle, data.data(), static_cast<int>(data.size()))) > 0)
        taken += static_cast<std::size_t>(result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(taken, 256u << 10);
    std::uint8_t byte;
    EXPECT_EQ(zulk_api_recv(client.handle, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // After the peer's reset the session is gone.
    zulk_api_options(client.handle)->recv_timeout_us = 10'000'000;
    raw.send(signal_bytes(Kind::reset, h.id, 0, 0, 0));
    EXPECT_EQ(zulk_api_recv(client.handle, &byte, 1), 0);
    EXPECT_EQ(zulk_api_send(client.handle, data.data(), 10), -1);
    EXPECT_EQ(errno, EPIPE);
}

// An accepted session from a peer that is not 127.0.0.1 finds the largest payload that the path carries, digit by
// digit: here the peer answers probes of up to 1,452 bytes.
TEST(ZulkWire, MssDiscoveryOfAnAcceptedSession) {
    Server server;
    ASSERT_NE(server.instance, nullptr);
    RawPeer raw(0x7F000002);
    if (!raw.bound) GTEST_SKIP() << "127.0.0.2 is not available";
    auto accepted = std::async(std::launch::async, [&] { return server.accept(); });
    const std::uint64_t client_isn = 0x7000;
    raw.send_to(signal_bytes(Kind::syn, 0x4242, client_isn, 0, 1), server.port);
    auto synack = raw.receive_kind(Kind::synack, 2s);
    ASSERT_TRUE(synack.has_value());
    EXPECT_EQ(load_le<std::uint64_t>(synack->data() + 16), client_isn);
    const auto server_isn = load_le<std::uint64_t>(synack->data() + 8);
    raw.send(signal_bytes(Kind::synackack, 0x4242, client_isn, server_isn, 100));
    const int peer = accepted.get();
    ASSERT_GT(peer, 0);

    ZulkSessionInfo info{};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto d = raw.receive(100ms);
        if (d && (*d)[0] == static_cast<std::uint8_t>(Kind::mss_probe) && d->size() <= 1'452 + header_size) {
            (*d)[0] = static_cast<std::uint8_t>(Kind::mss_probe_ack);
            raw.send(*d);
        }
        ASSERT_EQ(zulk_api_session_info(peer, &info), 0);
        if (info.mss != 1'236) break;
    }
    EXPECT_EQ(info.mss, 1'452);
    zulk_api_cleanup_instance(server.instance);
    server.instance = nullptr;
    zulk_socket_close(peer);
}

}  // namespace
}  // namespace kyv::zulk::test
