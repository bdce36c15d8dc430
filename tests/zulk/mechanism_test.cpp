// The mechanisms one at a time: packet checks, rings, the gap list, the session table and congestion control.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>

#include "zulk/raw_peer.h"
#include "zulk/session.h"

namespace kyv::zulk::test {
namespace {

using namespace std::chrono_literals;

TEST(ZulkPacket, ChecksTheTypeWordAndTheLengthOfEachKind) {
    struct Case {
        std::uint32_t word;
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {type_word(Kind::syn), 32, true},
        {type_word(Kind::syn), 31, false},
        {type_word(Kind::syn), 33, false},
        {type_word(Kind::data), 16, false},
        {type_word(Kind::data), 17, true},
        {type_word(Kind::control_main), 44, true},
        {type_word(Kind::control_main), 60, true},
        {type_word(Kind::control_main), 50, false},
        {type_word(Kind::control_main), 43, false},
        {type_word(Kind::control_single), 36, true},
        {type_word(Kind::control_single), 35, false},
        {type_word(Kind::control_loss), 40, true},
        {type_word(Kind::ping), 24, true},
        {type_word(Kind::ping), 16, false},
        {type_word(Kind::mss_probe), 16, true},
        {type_word(Kind::burst_request), 23, false},
        {type_word(Kind::burst_reply), 32, true},
        {0xf1ac2e00, 32, false},
        {0xf1ac2e11, 32, false},
        {0xf1ac2f01, 32, false},
        {type_word(Kind::syn), 3, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> d(std::max<std::size_t>(c.size, 4));
        store_le(d.data(), c.word);
        d.resize(c.size);
        EXPECT_EQ(parse_packet(d).has_value(), c.accepted) << std::hex << c.word << " " << std::dec << c.size;
    }
}

TEST(ZulkPacket, MssClampAndRangesPerReport) {
    EXPECT_EQ(ranges_per_report(1'400), 80u);
    EXPECT_EQ(ranges_per_report(1'340), 80u);
    EXPECT_EQ(ranges_per_report(1'236), 74u);
    EXPECT_EQ(ranges_per_report(76), 2u);
    EXPECT_EQ(ranges_per_report(59), 1u);
    EXPECT_EQ(ranges_per_report(1), 1u);
    EXPECT_EQ(clamp_mss(65'535), 10'224);
    EXPECT_EQ(clamp_mss(2'147'483'647), 10'224);
    EXPECT_EQ(clamp_mss(0), 1);
    EXPECT_EQ(clamp_mss(-5), 1);
    EXPECT_EQ(clamp_mss(1'236), 1'236);
}

// A full batch leaves whole, whether its datagrams share a size (and go as one segmented message where the
// kernel can) or each has a size of its own.
TEST(ZulkSendBatch, AFullBatchArrivesWhole) {
    for (const bool equal : {true, false}) {
        RawPeer raw;
        UdpSocket socket;
        ASSERT_EQ(socket.open(AF_INET), 0);
        SendBatch batch(socket);
        PeerAddress to;
        to.address = {127, 0, 0, 1};
        to.port = raw.port;
        for (std::size_t i = 0; i < SendBatch::capacity; ++i) {
            const std::size_t size = equal ? 1'000 : 100 + i;
            std::memset(batch.next(to), static_cast<int>(i), size);
            batch.commit(size);
        }
        batch.flush();
        for (std::size_t i = 0; i < SendBatch::capacity; ++i) {
            const auto d = raw.receive(2s);
            ASSERT_TRUE(d.has_value()) << i;
            EXPECT_EQ(d->size(), equal ? 1'000 : 100 + i);
            EXPECT_EQ((*d)[0], static_cast<std::uint8_t>(i));
        }
    }
}

// On a link whose MTU is below the segment size the kernel refuses a segmented send whole (EMSGSIZE), where single
// sends would be fragmented: the run goes one datagram at a time, and so does every later batch. The link is the
// loopback interface of a network namespace of the test's own, with an MTU of 1280.
TEST(ZulkSendBatch, ARunTheLinkCannotSegmentGoesOneDatagramAtATime) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq link{};
        std::strcpy(link.ifr_name, "lo");
        link.ifr_mtu = 1'280;
        if (::ioctl(control, SIOCSIFMTU, &link) != 0) _exit(77);
        if (::ioctl(control, SIOCGIFFLAGS, &link) != 0) _exit(77);
        link.ifr_flags |= IFF_UP;
        if (::ioctl(control, SIOCSIFFLAGS, &link) != 0) _exit(77);
        RawPeer raw;
        UdpSocket socket;
        if (!raw.bound || socket.open(AF_INET) != 0) _exit(77);
        SendBatch batch(socket);
        PeerAddress to;
        to.address = {127, 0, 0, 1};
        to.port = raw.port;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < 8; ++i) {
                std::memset(batch.next(to), static_cast<int>(i), 1'460);
                batch.commit(1'460);
            }
            batch.flush();
            for (std::size_t i = 0; i < 8; ++i) {
                const auto d = raw.receive(2s);
                if (!d || d->size() != 1'460 || (*d)[0] != i) _exit(10 + round);
            }
        }
        _exit(socket.segmentation() ? 20 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: a round lost datagrams; 20: segmentation stayed on";
}

TEST(ZulkRing, GrowsOnceToALargerMaximumAndShrinksBack) {
    BufferBudget budget;
    DataBuf buf;
    ASSERT_EQ(zulk_shm_malloc(buf, 100 << 20, 1'000, 0), 0);
    EXPECT_EQ(buf.size, initial_ring_size);
    std::vector<std::uint8_t> data(600 << 10, 0x5A);
    ASSERT_EQ(zulk_write_data_buf(budget, buf, data.data(), 1'000, data.size(), 0), 0);
    EXPECT_EQ(buf.size, 100u << 20);
    EXPECT_EQ(budget.in_use, 100u << 20);
    ASSERT_EQ(zulk_free_data_buf(buf, 1'000 + data.size()), 0);
    zulk_shrink_data_buf(budget, buf, shrink_after_us - 1);
    EXPECT_EQ(buf.size, 100u << 20);
    zulk_shrink_data_buf(budget, buf, shrink_after_us);
    EXPECT_EQ(buf.size, initial_ring_size);
    EXPECT_EQ(budget.in_use, 0u);
    zulk_release_data_buf(budget, buf);
}

// A maximum of 1 MiB or less is the ring itself: it never grows and is never charged to the budget.
TEST(ZulkRing, SmallMaximumNeverGrowsAndFillsExactly) {
    for (const std::uint64_t max : {std::uint64_t{256} << 10, initial_ring_size}) {
        BufferBudget budget;
        DataBuf buf;
        ASSERT_EQ(zulk_shm_malloc(buf, max, 0, 0), 0);
        std::vector<std::uint8_t> data(max, 1);
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t at = round * max;
            EXPECT_EQ(zulk_write_data_buf(budget, buf, data.data(), at, max, 0), 0) << max;
            EXPECT_EQ(zulk_write_data_buf(budget, buf, data.data(), at + max, 1, 0), buf_no_room) << max;
            EXPECT_EQ(buf.size, max);
            EXPECT_EQ(budget.in_use, 0u);
            EXPECT_EQ(zulk_free_data_buf(buf, at + max), 0);
        }
    }
}

TEST(ZulkRing, BudgetRefusesGrowthThatReachesTheLimit) {
    BufferBudget budget{.limit = 150 << 20};
    DataBuf a, b;
    ASSERT_EQ(zulk_shm_malloc(a, 100 << 20, 0, 0), 0);
    ASSERT_EQ(zulk_shm_malloc(b, 100 << 20, 0, 0), 0);
    std::vector<std::uint8_t> data(600 << 10, 2);
    ASSERT_EQ(zulk_write_data_buf(budget, a, data.data(), 0, data.size(), 0), 0);
    ASSERT_EQ(zulk_write_data_buf(budget, b, data.data(), 0, data.size(), 0), 0);
    EXPECT_EQ(a.size, 100u << 20);
    EXPECT_EQ(b.size, initial_ring_size);
    zulk_release_data_buf(budget, a);
    EXPECT_EQ(budget.in_use, 0u);
}

TEST(ZulkRing, WrapsReadsAndRefusesBadFrees) {
    BufferBudget budget;
    DataBuf buf;
    ASSERT_EQ(zulk_shm_malloc(buf, 1 << 20, 0, 0), 0);
    std::vector<std::uint8_t> first(1'000'000, 3);
    ASSERT_EQ(zulk_write_data_buf(budget, buf, first.data(), 0, first.size(), 0), 0);
    ASSERT_EQ(zulk_free_data_buf(buf, first.size()), 0);
    std::vector<std::uint8_t> wrapping(100'000);
    for (std::size_t i = 0; i < wrapping.size(); ++i) wrapping[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(zulk_write_data_buf(budget, buf, wrapping.data(), first.size(), wrapping.size(), 0), 0);
    std::vector<std::uint8_t> back(wrapping.size());
    EXPECT_EQ(zulk_read_data_buf(buf, back.data(), first.size(), back.size()), static_cast<long>(back.size()));
    EXPECT_EQ(back, wrapping);
    EXPECT_EQ(zulk_read_data_buf(buf, back.data(), buf.readable, 1), -2);
    EXPECT_EQ(zulk_read_data_buf(buf, back.data(), buf.head - 1, 1), -1);
    EXPECT_EQ(zulk_free_data_buf(buf, buf.head), -1);
    EXPECT_EQ(zulk_free_data_buf(buf, buf.write_head + 1), -2);
    EXPECT_EQ(buf.head, first.size());
}

// A session of a stand-alone instance whose packets go to a raw peer.
struct Fixture {
    RawPeer raw;
    Instance inst;
    Session s;
    Fixture() {
        inst.socket.open(AF_INET);
        inst.now = 1'000'000;
        s.peer.address = {127, 0, 0, 1};
        s.peer.port = raw.port;
        s.state = zulk_state_established;
        s.rtt = s.rtt_min = s.rtt_max = 1'000;
        zulk_shm_malloc(s.recv_buf, 100 << 20, 0, 0);
        zulk_shm_malloc(s.send_buf, 100 << 20, 0, 0);
        s.loss.ranges = s.recv_buf.ranges.get();
        s.last_advertised = UINT64_MAX;
    }
    void receive(std::uint64_t seq, std::size_t len) {
        std::vector<std::uint8_t> d = data_bytes(0, seq, len, 1, 0);
        zulk_receive_data_packet(inst, s, *parse_packet(d));
    }
};

TEST(ZulkLossList, ReorderedPacketFillsItsGapWithoutALossReport) {
    Fixture f;
    f.receive(0, 100);
    f.receive(200, 100);
    EXPECT_EQ(f.s.loss.count, 1);
    EXPECT_EQ(f.s.loss.young_count, 1);
    EXPECT_EQ(f.s.recv_buf.readable, 100u);
    f.inst.now += 2'000;
    f.receive(100, 100);
    EXPECT_EQ(f.s.loss.count, 0);
    EXPECT_EQ(f.s.loss.missing, 0u);
    EXPECT_EQ(f.s.recv_buf.readable, 300u);
}

TEST(ZulkLossList, GapsShrinkSplitAndIgnoreDuplicates) {
    struct Case {
        std::uint64_t seq, len;
        int gaps;
        std::uint64_t missing, readable;
    };
    // One gap [100, 1000) to start with.
    const Case cases[] = {
        {100, 100, 1, 800, 200},  // front
        {900, 100, 1, 800, 100},  // back
        {400, 100, 2, 800, 100},  // inside: split
        {100, 900, 0, 0, 1'100},  // whole
        {0, 50, 1, 900, 100},     // a duplicate below the readable sequence
        {50, 100, 1, 900, 100},   // a duplicate over the gap's front edge only partly
    };
    for (const Case& c : cases) {
        Fixture f;
        f.receive(0, 100);
        f.receive(1'000, 100);
        f.receive(c.seq, c.len);
        EXPECT_EQ(f.s.loss.count, c.gaps) << c.seq;
        EXPECT_EQ(f.s.loss.missing, c.missing) << c.seq;
        EXPECT_EQ(f.s.recv_buf.readable, c.readable) << c.seq;
    }
}

TEST(ZulkLossList, FullListDropsThePacketBeforeStoringIt) {
    Fixture f;
    for (std::size_t i = 0; i < range_capacity; ++i) f.s.loss.add(10 * i + 1, 10 * i + 2);
    f.s.recv_buf.write_head = 10 * range_capacity;
    const std::uint64_t missing = f.s.loss.missing;
    f.receive(10 * range_capacity + 100, 50);
    EXPECT_EQ(f.s.recv_buf.write_head, 10 * range_capacity);
    EXPECT_EQ(f.s.loss.count, static_cast<int>(range_capacity));
    EXPECT_EQ(f.s.loss.missing, missing);
}

TEST(ZulkReport, SplitsRangesOverDatagramsOfOneReport) {
    Fixture f;
    f.s.mss = 1'400;
    for (int i = 0; i < 81; ++i) f.s.loss.add(1'000 * (81 - i), 1'000 * (81 - i) + 10);
    zulk_send_control_main_packet(f.inst, f.s);
    f.inst.batch.flush();
    auto a = f.raw.receive(2s);
    auto b = f.raw.receive(2s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 44u + 1'280u);
    EXPECT_EQ(b->size(), 44u + 16u);
    EXPECT_EQ((*a)[40], 0);
    EXPECT_EQ((*b)[40], 1);
    EXPECT_EQ((*a)[41], (*b)[41]);
    EXPECT_EQ(load_le<std::uint64_t>(a->data() + 44), 1'000u);  // sorted by start
    EXPECT_EQ(load_le<std::uint64_t>(b->data() + 44), 81'000u);

    // A tiny MSS still carries one range per datagram, so the report ends.
    f.s.mss = 20;
    f.s.loss.count = 2;
    zulk_send_control_main_packet(f.inst, f.s);
    f.inst.batch.flush();
    EXPECT_EQ(f.raw.receive(2s)->size(), 60u);
    EXPECT_EQ(f.raw.receive(2s)->size(), 60u);
}

TEST(ZulkSessionTable, CollidingKeysSurviveDeletionAndWrap) {
    // Find keys that share a home position, one of them at the last position so that the next wraps.
    std::vector<SessionKey> last_home, same_home;
    for (std::uint16_t id = 1; id < 60'000 && (last_home.size() < 2 || same_home.size() < 3); ++id) {
        const SessionKey k{874, id, 4000};
        const auto home = SessionTable::home(k);
        if (home == session_capacity - 1 && last_home.size() < 2) last_home.push_back(k);
        if (home == 7 && same_home.size() < 3) same_home.push_back(k);
    }
    ASSERT_EQ(last_home.size(), 2u);
    ASSERT_EQ(same_home.size(), 3u);
    SessionTable table;
    for (const auto& keys : {last_home, same_home})
        for (const SessionKey& k : keys) ASSERT_GE(table.add(k, std::make_shared<Session>()), 0);
    EXPECT_EQ(table.add(same_home[0], std::make_shared<Session>()), -1);
    EXPECT_NE(table.find(last_home[1]), nullptr);
    EXPECT_EQ(table.remove(same_home[0]), 0);
    EXPECT_EQ(table.find(same_home[0]), nullptr);
    EXPECT_NE(table.find(same_home[1]), nullptr);
    EXPECT_NE(table.find(same_home[2]), nullptr);
    EXPECT_EQ(table.remove(last_home[0]), 0);
    EXPECT_NE(table.find(last_home[1]), nullptr);
    EXPECT_EQ(table.remove(last_home[0]), 1);
    EXPECT_EQ(table.size(), 3);
}

// The key hash is MurmurHash3 in its x86 32-bit form: the published vectors of that algorithm, then the home
// position of one session key under the table's seed 0x12345678 (24 key bytes: 16 zero, virtual port 874, id 1,
// UDP port 8000, little-endian, 2 zero; hash 0xB4A7FE2C, 300 mod 1,280).
TEST(ZulkSessionTable, KeysHashWithMurmurHash3) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint32_t seed;
        std::uint32_t hash;
    };
    const std::vector<std::uint8_t> fox(std::begin("The quick brown fox jumps over the lazy dog"),
                                        std::end("The quick brown fox jumps over the lazy dog") - 1);
    const Case cases[] = {
        {{}, 0, 0},
        {{}, 1, 0x514E28B7},
        {{}, 0xFFFFFFFF, 0x81F16F39},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 0x76293B50},
        {{0x21, 0x43, 0x65, 0x87}, 0x5082EDEE, 0x2362F9DE},
        {{0x21, 0x43, 0x65}, 0, 0x7E4A8634},
        {{0x21, 0x43}, 0, 0xA0F7B07A},
        {{0x21}, 0, 0x72661CF4},
        {fox, 0x9747B28C, 0x2FA826CD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zulk_key_hash(c.data.data(), c.data.size(), c.seed), c.hash) << c.data.size() << " " << c.seed;
    EXPECT_EQ(SessionTable::home({874, 1, 8'000}), 300u);
}

TEST(ZulkRateControl, CongestionEventReducesTheWindow) {
    struct Case {
        Mode mode;
        bool converge;
        std::uint64_t cwnd, last_max;
    };
    const Case cases[] = {
        {Mode::fair, true, 700'195, 850'097},
        {Mode::fair, false, 700'195, 1'000'000},
        {Mode::modest, true, 350'097, 850'097},
    };
    for (const Case& c : cases) {
        Session s;
        s.mode = c.mode;
        s.rtt = 5'000;
        s.cc.cwnd = 1'000'000;
        s.cc.last_max_cwnd = 2'000'000;
        const std::uint64_t now_ms = 100'000;
        s.cc.epoch_start_ms = c.converge ? now_ms - 2'000 : now_ms - 500;
        zulk_on_congestion(s, false, now_ms * 1'000);
        EXPECT_EQ(s.cc.cwnd, c.cwnd);
        EXPECT_EQ(s.cc.last_max_cwnd, c.last_max);
        EXPECT_EQ(s.congestion_events, 1u);
    }
    // Within 2 rtt + 40 ms of the epoch start an event changes nothing.
    Session s;
    s.rtt = 5'000;
    s.cc.cwnd = 1'000'000;
    s.cc.epoch_start_ms = 100'000;
    zulk_on_congestion(s, false, 100'030'000);
    EXPECT_EQ(s.cc.cwnd, 1'000'000u);
    EXPECT_EQ(s.congestion_events, 0u);
}

TEST(ZulkRateControl, AdjustedWindowAndAggressiveRateStayBounded) {
    Session s;
    s.mss = 1'236;
    s.rtt = 1'000;
    s.cc.cwnd = 10'000;
    s.retrans_rate = 1'000'000'000;
    zulk_adjust_cwnd(s);
    EXPECT_EQ(s.cc.adjusted_cwnd, 1'236u);

    Session a;
    a.mode = Mode::aggressive;
    a.max_throughput = 1'250'000'000;
    a.cc.slow_start = false;
    a.peer_max_throughput = 40'000'000'000ull;
    zulk_update_throughput(a, {.kind = AckKind::control_main, .throughput = 4'000'000'000u});
    EXPECT_EQ(a.send_rate, 1'250'000'000u);
    EXPECT_EQ(integer_cube_root(27), 3u);
    EXPECT_EQ(integer_cube_root(26), 2u);
    EXPECT_EQ(integer_cube_root(UINT64_MAX), 2'642'245u);
}

// Establishment: the round-trip time, its bounds and the start values of congestion control. Until the loss
// statistics have measured something, a loss with rising delay alone raises no congestion event.
TEST(ZulkRateControl, EstablishmentStartValues) {
    struct Case {
        std::uint64_t rtt;
        std::uint64_t rtt_min, rtt_max, rto;
    };
    for (const Case c : {Case{10'000, 10'000, 10'000, 20'000}, Case{15, 1'000'000, 0, 5'000}}) {
        Instance inst;
        PeerAddress peer;
        peer.address = {127, 0, 0, 1};
        peer.port = 9;
        const SessionPtr s = new_zulk_session(inst, peer, test_vport, 5, ZulkOptions{});
        ASSERT_NE(s, nullptr);
        ConnectEntry& entry = inst.connect_list[0];
        entry.state = ConnectEntry::requested;
        entry.vport = test_vport;
        entry.id = 5;
        entry.session = s;
        ASSERT_EQ(zulk_session_established(inst, *s, c.rtt), 0);
        EXPECT_EQ(s->state, zulk_state_established);
        EXPECT_EQ(entry.state, ConnectEntry::established);
        EXPECT_EQ(s->rtt_min, c.rtt_min);
        EXPECT_EQ(s->rtt_max, c.rtt_max);
        EXPECT_EQ(s->rto, c.rto);
        EXPECT_EQ(s->cc.cwnd, initial_cwnd);
        EXPECT_EQ(s->loss_rate_avg, 10'000u);

        // Half of 100 KiB lost while the delay has risen: more than the average, but not above 100 %.
        s->rtt_min = 10'000;
        s->rtt_max = s->rtt = 40'000;
        s->period_bytes = 100 << 10;
        zulk_update_cwnd(*s,
                         {.kind = AckKind::control_loss, .gap_start = s->own_isn, .gap_end = s->own_isn + (50 << 10)},
                         100'000'000);
        EXPECT_EQ(s->congestion_events, 0u);
    }
}

TEST(ZulkRateControl, RoundWithFewBytesRecordsNoLoss) {
    Session s;
    s.mss = 1'000;
    s.rtt = s.rtt_min = s.rtt_max = 1'000;
    s.mode = Mode::fair;
    zulk_start_congestion(s);
    s.cc.round_bytes = 10'000;
    s.cc.round_lost = 5'000;
    s.send_seq = 20'000;
    zulk_update_cwnd(s, {.kind = AckKind::control_single, .write_head = 10'000}, 1'000);
    EXPECT_EQ(s.cc.round_rates[0], 0u);
    EXPECT_EQ(s.cc.round, 1u);
}

// An event during a halving starts from the saved window and leaves the halving to run its rounds: the window does
// not grow until it ends. The adjusted window follows at the next acknowledgement, not at the event.
TEST(ZulkRateControl, CongestionEventKeepsAHalvingAndTheAdjustedWindowWaitsForTheNextAck) {
    Session s;
    s.mode = Mode::fair;
    s.mss = 1'000;
    s.rtt = s.rtt_min = s.rtt_max = 5'000;
    s.cc.slow_start = false;
    s.cc.first_epoch = false;
    s.cc.halved = true;
    s.cc.saved_cwnd = 800'000;
    s.cc.cwnd = s.cc.adjusted_cwnd = 400'000;
    s.cc.round = s.cc.halved_round = 30;
    s.cc.round_end = 3'000'000;
    zulk_on_congestion(s, false, 100'000'000);
    EXPECT_EQ(s.cc.cwnd, 560'156u);  // 800,000 × 717 / 1,024
    EXPECT_TRUE(s.cc.halved);
    EXPECT_EQ(s.cc.round, 0u);
    EXPECT_EQ(s.cc.halved_round, 0u);
    EXPECT_EQ(s.cc.adjusted_cwnd, 400'000u);

    // Acknowledgements that use the window: no growth while halved, and the adjusted window is W again.
    s.send_seq = 2'000'000;
    s.peer_write_head = 1'000'000;
    for (std::uint64_t head : {1'100'000u, 1'200'000u}) {
        zulk_update_cwnd(s, {.kind = AckKind::control_single, .write_head = head}, 100'010'000 + head);
        s.peer_write_head = head;
        EXPECT_EQ(s.cc.cwnd, 560'156u) << head;
        EXPECT_EQ(s.cc.adjusted_cwnd, 560'156u) << head;
    }
    // A loss report changes W only through an event; the adjusted window again waits for an acknowledgement.
    s.retrans_rate = 50'000'000;
    zulk_update_cwnd(
        s, {.kind = AckKind::control_loss, .write_head = 1'200'000, .gap_start = 1'150'000, .gap_end = 1'151'000},
        100'020'000);
    EXPECT_EQ(s.cc.adjusted_cwnd, 560'156u);
}

// A change of mode starts the mode's flags, window, cnt and rate again and keeps what the session has learnt of its
// path: round-trip references, rounds and their loss rates, the CUBIC epoch and a running halving.
TEST(ZulkRateControl, ChangeOfModeKeepsWhatTheSessionLearnt) {
    struct Case {
        Mode mode;
        std::uint64_t cnt, adjusted, rate;
    };
    const Case cases[] = {
        {Mode::modest, 5, initial_cwnd, 777},
        {Mode::fair_fast_start, 1, initial_cwnd, 777},
        {Mode::aggressive, 1, aggressive_window, aggressive_initial_rate},
    };
    for (const Case& c : cases) {
        Session s;
        s.mode = Mode::fair;
        s.send_rate = 777;
        s.burst = false;
        CongestionState& cc = s.cc;
        cc.slow_start = cc.first_epoch = false;
        cc.cwnd = 500'000;
        cc.cnt = 40;
        cc.round = 9;
        cc.round_rates[0] = 25;
        cc.last_max_cwnd = cc.origin = 700'000;
        cc.k = 12;
        cc.epoch_start_ms = 1'234;
        cc.ref_rtt = 5'000;
        cc.congestion_rtt = 6'000;
        cc.halved = true;
        cc.saved_cwnd = 900'000;
        cc.modest_threshold = 30'000;
        zulk_change_congestion_mode(s, c.mode);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_TRUE(cc.slow_start && cc.first_epoch && s.burst);
        EXPECT_EQ(cc.cwnd, initial_cwnd);
        EXPECT_EQ(cc.cnt, c.cnt);
        EXPECT_EQ(cc.adjusted_cwnd, c.adjusted);
        EXPECT_EQ(s.send_rate, c.rate);
        EXPECT_EQ(cc.round, 9u);
        EXPECT_EQ(cc.round_rates[0], 25u);
        EXPECT_EQ(cc.last_max_cwnd, 700'000u);
        EXPECT_EQ(cc.k, 12u);
        EXPECT_EQ(cc.epoch_start_ms, 1'234u);
        EXPECT_EQ(cc.ref_rtt, 5'000u);
        EXPECT_EQ(cc.congestion_rtt, 6'000u);
        EXPECT_TRUE(cc.halved);
        EXPECT_EQ(cc.saved_cwnd, 900'000u);
        EXPECT_EQ(cc.modest_threshold, 30'000u);
    }
}

// The growth of an acknowledgement is the advance of the write head over the one the peer reported last, whatever
// kind of report carried it (the receiver remembers each report's write head after this step).
TEST(ZulkRateControl, GrowthCountsFromTheLastReportedWriteHead) {
    Session s;
    s.mode = Mode::fair;
    s.mss = 1'000;
    s.rtt = s.rtt_min = s.rtt_max = 5'000;
    zulk_start_congestion(s);
    s.send_seq = 1'100'000;
    s.peer_write_head = 1'000'000;  // a loss report moved it
    zulk_update_cwnd(s, {.kind = AckKind::control_single, .write_head = 1'010'000}, 1'000'000);
    EXPECT_EQ(s.cc.cwnd, initial_cwnd + 10'000);  // slow start, cnt 1
}

}  // namespace
}  // namespace kyv::zulk::test
