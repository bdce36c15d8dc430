// The bonding of connections: the ordered queue across the sequence wrap and under its byte budget, the send window
// and its keep-alive NOPs, acknowledgements, the channel proof, and the binding of secondary connections.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/statistics_parameters.h"
#include "platform/socket.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/channel_default_handler.h"
#include "proto/session/client_session.h"
#include "proto/session/filter_queue.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_handler.h"
#include "runtime/security/cipher.h"
#include "runtime/security/key.h"
#include "runtime/text.h"
#include "script_session.h"
#include "transport/connect.h"
#include "transport/end_point.h"
#include "transport/tcp_util.h"

namespace kyv::test {
namespace {

using proto::KyvpSessionChannelBondingFilter;
using proto::filter::KyvpFilterMessageOrderedQueue;

Msg chunk(std::size_t content, std::optional<std::uint32_t> sequence, std::uint32_t ack = 0) {
    proto::msg::KyvpSingleDataChunkMessage c;
    c.chunk.content = ivra::Bytes(content, 0x22);
    auto m = std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(std::move(c)));
    if (sequence) {
        m->header.set_sequence(*sequence);
        m->header.set_ack(ack);
    }
    m->prepare();
    return m;
}

std::uint32_t sequence(const Msg& m) {
    return KyvpFilterMessageOrderedQueue::sequence_of(*m);
}

const auto never = [] { return false; };

TEST(OrderedQueueBonding, ReleasesInOrderAcrossTheWrapOfTheSequence) {
    struct Case {
        std::uint32_t first;
        std::vector<std::uint32_t> arrivals;
    };
    for (const Case& c : {Case{0, {2, 0, 1}}, Case{0xFFFFFFFE, {1, 0xFFFFFFFF, 0, 0xFFFFFFFE}}}) {
        KyvpFilterMessageOrderedQueue q(KyvpFilterMessageOrderedQueue::default_capacity, c.first);
        for (std::uint32_t s : c.arrivals) EXPECT_TRUE(q.put_msg(chunk(1, s), never, L"test"));
        std::uint32_t expected = c.first;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i, ++expected) {
            Msg m = q.take_next_msg();
            ASSERT_NE(m, nullptr) << c.first << " " << i;
            EXPECT_EQ(sequence(m), expected);
        }
        EXPECT_EQ(q.take_next_msg(), nullptr);
        // Released numbers and duplicates are not taken again.
        EXPECT_FALSE(q.put_msg(chunk(1, c.first), never, L"test"));
        EXPECT_TRUE(q.put_msg(chunk(1, expected + 1), never, L"test"));
        EXPECT_FALSE(q.put_msg(chunk(1, expected + 1), never, L"test"));
        EXPECT_EQ(q.count(), 1u);
    }
}

TEST(OrderedQueueBonding, AByteBudgetHoldsLaterMessagesButAlwaysTakesTheNextOne) {
    KyvpFilterMessageOrderedQueue q;
    q.set_byte_budget(10'000);
    EXPECT_TRUE(q.put_msg(chunk(12'000, 1), never, L"test"));  // an empty queue takes one message of any size
    int rounds = 0;
    EXPECT_THROW(q.put_msg(
                     chunk(10, 2), [&] { return ++rounds == 2; }, L"test"),
                 ivra::IvraIllegalStateException);
    EXPECT_EQ(q.count(), 1u);
    EXPECT_TRUE(q.put_msg(chunk(10, 0), never, L"test"));  // the next expected passes the budget
    // A put waiting for room goes in once releases bring the bytes below the budget.
    std::thread waiting([&] { EXPECT_TRUE(q.put_msg(chunk(10, 3), never, L"test")); });
    EXPECT_EQ(sequence(q.take_next_msg()), 0u);
    EXPECT_EQ(sequence(q.take_next_msg()), 1u);
    waiting.join();
    EXPECT_EQ(q.count(), 1u);
    EXPECT_LT(q.total_length(), 10'000u);
}

TEST(BondingCapacity, FollowsChannelsBlockSizeAndBuffer) {
    struct Case {
        std::size_t channels;
        std::uint32_t block;
        std::uint64_t buffer;
        std::optional<std::uint32_t> capacity;
    };
    for (const Case& c : {
             Case{5, 8192, 8388608, 26625},  // 8192 + 8192 + 4096 + 4096 + 2048 + 1
             Case{1, 65536, 1048576, 384},   // 129, raised to the least window
             Case{3, 8, 1ull << 40, 0x7FFFFFFF},
             Case{2, 0, 1048576, std::nullopt},
             Case{2, 7, 1048576, std::nullopt},
             Case{2, 8192, 0, std::nullopt},
         }) {
        EXPECT_EQ(KyvpSessionChannelBondingFilter::outbound_capacity(c.channels, c.block, c.buffer), c.capacity)
            << c.channels << " " << c.block << " " << c.buffer;
    }
}

// The process-wide ceiling bounds the window of filters made afterwards, before and after their sizes are known;
// 0 counts as 1, and 2^31 leaves the rule's window.
TEST(BondingCapacity, AProcessWideCeilingBoundsTheWindow) {
    struct Case {
        std::uint64_t ceiling;
        std::uint32_t before, after;  // the window before the sizes are known, and after
    };
    for (const Case& c : {Case{100, 100, 100}, Case{1000, 1000, 384}, Case{0, 1, 1}, Case{2147483648, 2048, 384}}) {
        KyvpSessionChannelBondingFilter::set_outbound_capacity(c.ceiling);
        ScriptSession session;
        KyvpSessionChannelBondingFilter bonding{session};
        EXPECT_EQ(bonding.capacity(), c.before) << c.ceiling;
        bonding.set_content_block_size(65536);
        bonding.set_buffer_total(1048576);
        EXPECT_EQ(bonding.capacity(), c.after) << c.ceiling;
    }
    EXPECT_EQ(KyvpSessionChannelBondingFilter::outbound_capacity_ceiling(),
              KyvpSessionChannelBondingFilter::max_capacity);
}

// A bonding filter over a script session, started, with the least window of 384 messages.
class BondingWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        bonding.set_content_block_size(65536);
        bonding.set_buffer_total(1048576);
        ASSERT_EQ(bonding.capacity(), 384u);
        bonding.start_thread();
        while (!bonding.is_running()) std::this_thread::yield();
    }
    void TearDown() override { bonding.stop_thread(); }

    // One fetch, as an outbound stage of a channel that takes header and content messages makes it; the messages it
    // handed out.
    std::vector<Msg> fetch(bool header = true, bool content = true) {
        proto::MessageSlots slots;
        bonding.prepare_next_msgs(0, slots, header, content);
        std::vector<Msg> out;
        for (std::size_t i = 0; i < proto::slot_count; ++i) {
            if (Msg& m = slots[static_cast<Slot>(i)]) out.push_back(m);
        }
        return out;
    }
    static bool is_nop(const Msg& m) { return m->kind() == proto::msg::kind::nop; }

    ScriptSession session;
    KyvpSessionChannelBondingFilter bonding{session};
};

TEST_F(BondingWindow, WithoutAcknowledgementsExactlyTheWindowLeavesThenOnlyNops) {
    for (int i = 0; i < 400; ++i) session.add(chunk(1, std::nullopt));
    std::uint32_t data = 0;
    std::vector<Msg> nops;
    std::vector<std::chrono::steady_clock::time_point> nop_times;
    while (nops.size() < 3) {
        for (const Msg& m : fetch()) {
            ASSERT_TRUE(m->header.message_sequence);
            EXPECT_EQ(m->header.message_sequence->sequence, data + nops.size());
            if (is_nop(m)) {
                nops.push_back(m);
                nop_times.push_back(std::chrono::steady_clock::now());
            } else {
                ++data;
            }
        }
    }
    // The data filled the window at once; once it was full only NOPs left, each carrying the acknowledgement.
    EXPECT_EQ(data, 384u);
    for (std::size_t i = 1; i < nop_times.size(); ++i) {
        EXPECT_GE(nop_times[i] - nop_times[i - 1], std::chrono::milliseconds(240));
    }
    for (const Msg& m : nops) EXPECT_EQ(m->header.message_sequence->ack, 0u);
    EXPECT_EQ(bonding.next_send_sequence(), 384u + nops.size());
}

TEST_F(BondingWindow, OnlyNewerAcknowledgementsOfSentMessagesSlideTheWindow) {
    for (int i = 0; i < 20; ++i) session.add(chunk(1, std::nullopt));
    std::uint32_t sent = 0;
    while (sent < 20) {
        for (const Msg& m : fetch()) sent += is_nop(m) ? 0 : 1;
    }
    const std::uint32_t n = bonding.next_send_sequence();
    struct Case {
        std::uint32_t sequence, ack, expected;
    };
    // An acknowledgement of numbers never sent, and one older than the current, are ignored.
    for (const Case& c : {Case{0, 10, 10}, Case{1, n + 500, 10}, Case{2, 4, 10}, Case{3, n, n}, Case{4, n + 1, n}}) {
        bonding.put_received_msg(chunk(1, c.sequence, c.ack));
        EXPECT_EQ(bonding.acknowledged(), c.expected) << c.sequence;
    }
    ASSERT_TRUE(session.wait_until([&] { return session.received().size() == 5; }));
}

// A channel that carries no content (the primary once content moved off it) is never handed a data chunk, and one
// that carries content only is handed nothing else; what it is not offered waits for another channel.
TEST_F(BondingWindow, AChannelIsHandedOnlyTheKindsItCarries) {
    auto request =
        std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true));
    session.add(request);
    session.add(chunk(1, std::nullopt));
    session.add(request);
    // A keep-alive NOP may come with any round that offers its slot; "N" marks one.
    const auto kinds = [](const std::vector<Msg>& out) {
        std::string text;
        for (const Msg& m : out) text += m->kind() == proto::msg::kind::request ? "R" : is_nop(m) ? "N" : "D";
        return text;
    };
    const auto without_nops = [&](const std::vector<Msg>& out) {
        std::string text = kinds(out);
        std::erase(text, 'N');
        return text;
    };
    EXPECT_EQ(without_nops(fetch(true, false)), "R");
    EXPECT_EQ(without_nops(fetch(true, false)), "");  // the chunk waits, and the Request behind it
    EXPECT_EQ(kinds(fetch(false, true)), "D");
    EXPECT_EQ(kinds(fetch(false, true)), "");  // no NOP either: it is no content
    EXPECT_EQ(without_nops(fetch(true, true)), "R");
}

TEST_F(BondingWindow, AnUnsequencedSignalReachesTheSessionAheadOfAGap) {
    bonding.put_received_msg(chunk(1, 1));  // 0 is missing: held back
    auto signal = std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create_signal(0x9FFB, true));
    bonding.put_received_msg(signal);
    ASSERT_TRUE(session.wait_until([&] { return session.received().size() == 1; }));
    EXPECT_EQ(session.received()[0], signal);
    bonding.put_received_msg(chunk(1, 0));
    ASSERT_TRUE(session.wait_until([&] { return session.received().size() == 3; }));
    EXPECT_EQ(sequence(session.received()[1]), 0u);
    EXPECT_EQ(sequence(session.received()[2]), 1u);
}

TEST(BondingShutdown, TheFirstReasonWinsAndEndsTheSessionOnce) {
    ScriptSession session;
    KyvpSessionChannelBondingFilter bonding(session);
    bonding.shutdown(0);
    EXPECT_EQ(bonding.shutdown_reason(), 0);
    EXPECT_TRUE(bonding.is_closed());  // no channel is alive
    bonding.shutdown(0xBFFC);
    bonding.shutdown(0xFFFE);
    EXPECT_EQ(bonding.shutdown_reason(), 0xBFFC);
    EXPECT_EQ(session.failure(), static_cast<Reason>(0xBFFC));
}

// ---- the proof --------------------------------------------------------------------------------------------------

using Auth = proto::KyvpSessionSecondaryChannelAuthenticationHandler;

ivra::Bytes key_material() {
    ivra::Bytes k(40);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}
ivra::Bytes shared_token() {
    ivra::Bytes t(128);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 3);
    return t;
}
ivra::Bytes hex(const std::string& text) {
    ivra::Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SecondaryChannelProof, ATokenAndMacOfTheSessionKey) {
    Auth auth;
    EXPECT_TRUE(auth.query_mac(1).token.empty());  // not set up: a Hello without proof
    EXPECT_THROW(auth.validate_mac(1, ivra::Bytes(32), ivra::Bytes(32)), KyvpException);
    EXPECT_THROW(auth.setup(ivra::Bytes(31, 1), 128), ivra::IvraIllegalArgumentException);
    const ivra::Bytes key = key_material();
    auth.setup(key, 128, shared_token());
    const Auth::Proof proof = auth.query_mac(2);
    ASSERT_EQ(proof.token.size(), 160u);  // 16 IV + 144 enciphered
    // HMAC-SHA256 over the channel number, little-endian, and the shared token.
    EXPECT_EQ(proof.mac, hex("f8878b4bdf2a0b820a6a3b3b9d9e78a484a824c9694762863ed107cd6d6ff630"));
    auto cipher = ivra::IvraCipher::get_instance(L"AES/CBC/PKCS5Padding");
    const ivra::IvraSecretKey aes(ivra::ByteView(key).first(32), L"AES");
    cipher->init(ivra::CipherMode::decrypt, aes, ivra::ByteView(proof.token).first(16));
    ivra::Bytes plain(160);
    std::size_t n = cipher->update(ivra::ByteView(proof.token).subspan(16), plain);
    n += cipher->do_final(ivra::MutableByteView(plain).subspan(n));
    plain.resize(n);
    EXPECT_EQ(plain, shared_token());
    EXPECT_NE(auth.query_mac(2).token, proof.token);  // a fresh IV each time

    auth.validate_mac(2, proof.token, proof.mac);
    ivra::Bytes tampered = proof.mac;
    tampered[5] ^= 1;
    Auth other;
    ivra::Bytes other_key = key;
    other_key[0] ^= 0xFF;
    other.setup(other_key, 128, shared_token());
    const Auth::Proof forged = other.query_mac(2);
    for (const auto& [channel, token, mac] :
         {std::tuple{3, proof.token, proof.mac}, std::tuple{2, proof.token, tampered},
          std::tuple{2, forged.token, forged.mac}}) {
        try {
            auth.validate_mac(static_cast<std::uint16_t>(channel), token, mac);
            ADD_FAILURE() << "accepted channel " << channel;
        } catch (const KyvpException& e) {
            EXPECT_EQ(e.message(), L"MAC is invalid.");
        }
    }
    EXPECT_THROW(auth.validate_mac(2, ivra::Bytes(8), proof.mac), ivra::IvraIllegalArgumentException);
}

// ---- the cluster ------------------------------------------------------------------------------------------------

// The accepting end of a TCP connection on the loopback interface; `peer` keeps the connecting end.
std::unique_ptr<KyvtEndPoint> socket_endpoint(ivra::platform::Socket& peer) {
    namespace platform = ivra::platform;
    int error = 0;
    platform::Socket listener = platform::listen_on("127.0.0.1", 0, 1, error);
    platform::SocketAddress bound;
    platform::local_address(listener.fd(), bound);
    peer = KyvnEndPointUtility::connect_tcp(L"127.0.0.1", bound.port(), 0, 0, nullptr, nullptr);
    platform::Socket accepted = platform::accept_connection(listener.fd(), error);
    return std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtSocketUtil>(std::move(accepted)));
}

TEST(SecondaryChannelCluster, BindsOnlyAConnectionWithTheRightProofPortAndNumber) {
    ScriptSession session;
    KyvpSessionChannelBondingFilter bonding(session);
    proto::KyvpSessionChannelHandler handler;
    const ivra::Bytes id(128, 0x5A);
    proto::KyvpSessionSecondaryChannelCluster cluster(id, true, session, handler, bonding, 0);
    cluster.add_channel({.port = 4000, .tcp = true});
    cluster.add_channel({.port = 4001, .websocket = true});
    cluster.fix();
    EXPECT_THROW(cluster.add_channel({.port = 4002, .tcp = true}), ivra::IvraIllegalStateException);
    cluster.auth().setup(key_material(), id.size());
    cluster.register_for_binding();

    Auth client;
    ivra::Bytes other_key = key_material();
    other_key[31] ^= 0x80;
    client.setup(other_key, id.size());  // a connection without the session's key
    ivra::platform::Socket peer;
    std::unique_ptr<KyvtEndPoint> endpoint = socket_endpoint(peer);
    const Auth::Proof wrong = client.query_mac(1);
    EXPECT_THROW(cluster.bind(endpoint, 4000, 1, wrong.token, wrong.mac), KyvpException);
    EXPECT_NE(endpoint, nullptr);  // refused: the connection stays with its caller
    const Auth::Proof right = cluster.auth().query_mac(2);
    // Channel 2 listens on 4001: the proof of channel 2 on port 4000 fits no channel.
    EXPECT_THROW(cluster.bind(endpoint, 4000, 2, right.token, right.mac), proto::KyvpSecondaryChannelBindException);
    bool found = proto::KyvpSessionSecondaryChannelCluster::with_registered(
        id, [&](proto::KyvpSessionSecondaryChannelCluster& c) {
            EXPECT_EQ(&c.bind(endpoint, 4001, 2, right.token, right.mac), &cluster.channel(1));
        });
    EXPECT_TRUE(found);
    EXPECT_EQ(endpoint, nullptr);
    EXPECT_TRUE(cluster.channel(1).is_bound());
    cluster.stop_all();  // the session ends: no more binds
    EXPECT_FALSE(proto::KyvpSessionSecondaryChannelCluster::with_registered(id, [](auto&) {}));
}

TEST(SecondaryChannelCluster, StartsOnlyUpToTheLimitAndWaitsOnlyForThoseStarted) {
    ScriptSession session;
    KyvpSessionChannelBondingFilter bonding(session);
    proto::KyvpSessionChannelHandler handler;
    struct Case {
        std::int32_t limit;
        std::size_t started;
    };
    for (const Case& c : {Case{3, 2}, Case{0, 5}, Case{-1, 5}, Case{1, 0}, Case{9, 5}}) {
        proto::KyvpSessionSecondaryChannelCluster cluster(ivra::Bytes(128, 1), false, session, handler, bonding, 0);
        std::mutex mutex;
        std::vector<std::uint16_t> asked;
        cluster.connector = [&](const proto::KyvpSecondaryChannelOption& o, const std::wstring&, std::uint32_t) {
            std::lock_guard lock(mutex);
            asked.push_back(o.port);
            return std::unique_ptr<KyvtTxCtrlEndPoint>();  // refused: the channel fails to start
        };
        for (std::uint16_t p = 1; p <= 5; ++p) cluster.add_channel({.port = p, .tcp = true});
        cluster.fix();
        EXPECT_EQ(cluster.start_all_sch(false, c.limit), c.started) << c.limit;
        // The wait returns once each started channel has started or failed; the others are not waited for.
        cluster.wait_for_all_started(30);
        cluster.stop_all();
        cluster.join_all();
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked.size(), c.started) << c.limit;
    }
}

// A server end that answers a secondary connection's Hello with a Response carrying `reason` (0: accepted).
class OneShotServer {
  public:
    explicit OneShotServer(std::uint16_t reason) {
        namespace platform = ivra::platform;
        int error = 0;
        listener_ = platform::listen_on("127.0.0.1", 0, 1, error);
        platform::SocketAddress bound;
        platform::local_address(listener_.fd(), bound);
        port = bound.port();
        thread_ = std::thread([this, reason] {
            int e = 0;
            KyvtTxCtrlEndPoint endpoint(
                std::make_unique<KyvtSocketUtil>(platform::accept_connection(listener_.fd(), e)));
            proto::msg::KyvpWelcomeMessage w;
            w.add_encoding(65001);
            auto welcome = std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(std::move(w), true));
            welcome->prepare();
            endpoint.send_welcome(welcome);
            const Msg hello = endpoint.receive_hello();
            if (hello) {
                const auto* h = hello->get<proto::msg::KyvpHelloMessage>();
                request = *proto::find_body<proto::SecondaryChannelRequestBody>(h->bodies);
            }
            auto r = std::make_shared<proto::KyvpMessage>(
                proto::KyvpMessage::create(proto::msg::KyvpResponseMessage{}, true));
            if (reason != 0) r->set_abort_reason(reason);
            r->prepare();
            endpoint.send_response(r);
            endpoint.close();
        });
    }
    ~OneShotServer() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }

    std::uint16_t port = 0;
    std::optional<proto::SecondaryChannelRequestBody> request;

  private:
    ivra::platform::Socket listener_;
    std::thread thread_;
};

TEST(SecondaryChannelStart, ARefusalFailsTheChannelBeforeItJoins) {
    for (std::uint16_t reason : {0xBFFE, 0xBFF5, 0xFFFE}) {
        ScriptSession session;
        KyvpSessionChannelBondingFilter bonding(session);
        proto::KyvpSessionChannelHandler handler;
        const ivra::Bytes id(128, 0x33);
        proto::KyvpSessionSecondaryChannelCluster cluster(id, false, session, handler, bonding, 0);
        cluster.server_host = L"127.0.0.1";
        cluster.auth().setup(key_material(), id.size());
        OneShotServer server(reason);
        cluster.add_channel({.port = server.port, .tcp = true});
        cluster.fix();
        try {
            cluster.channel(0).start_sch();
            ADD_FAILURE() << "accepted " << reason;
        } catch (const KyvpException& e) {
            EXPECT_EQ(static_cast<std::uint16_t>(e.get_code()), reason);
        }
        server.join();
        EXPECT_FALSE(cluster.channel(0).is_started());
        EXPECT_EQ(cluster.channel(0).get_endpoint(), nullptr);
        EXPECT_EQ(bonding.channel_count(), 0u);
        // The Hello carried the session, the channel's number and its proof.
        ASSERT_TRUE(server.request);
        EXPECT_EQ(server.request->session_id, id);
        EXPECT_EQ(server.request->channel, 1);
        EXPECT_EQ(server.request->token.size(), 160u);
        cluster.auth().validate_mac(1, server.request->token, server.request->mac);
    }
}

// The events a channel handler heard, one word each, and the limits a channel was given.
class HeardHandler : public proto::KyvpSessionChannelHandler {
  public:
    void on_connected(proto::KyvpSessionChannel& ch, std::int64_t tcp, std::int64_t, std::int64_t) override {
        add(ch, tcp >= 0 ? "connected" : "connected-without-socket");
    }
    void on_negotiated(proto::KyvpSessionChannel& ch) override { add(ch, "negotiated"); }
    void on_setup(proto::KyvpSessionChannel& ch) override { add(ch, "setup"); }
    void on_started(proto::KyvpSessionChannel& ch) override { add(ch, "started"); }
    void on_bwmgt_set(proto::KyvpSessionChannel& ch, std::int64_t send, std::int64_t receive, bool, bool) override {
        add(ch, "bwmgt " + std::to_string(send) + " " + std::to_string(receive));
    }
    void on_transport_stat_recording_setup(proto::KyvpSessionChannel& ch, const std::wstring&) override {
        add(ch, "recording");
    }
    void on_can_send_content_disabled(proto::KyvpSessionChannel& ch) override { add(ch, "content-off"); }
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  private:
    void add(proto::KyvpSessionChannel& ch, const std::string& word) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::to_string(ch.get_channel_no()) + " " + word);
    }
    std::mutex mutex_;
    std::vector<std::string> heard_;
};

// Statistics files go to the test's temporary folder.
class TempRecording final : public KyvuStatisticsRecorderParameters {
  public:
    std::wstring get_output_path(std::wstring_view kind, bool) const override {
        return ivra::text::from_utf8(::testing::TempDir()) + L"/" + std::wstring(kind);
    }
};

// A client's secondary channel takes the primary channel's bandwidth limits and statistics recording, tells each
// step to the session's channel handler, and with content off the primary takes the content from it once started.
TEST(SecondaryChannelStart, TakesThePrimarysSettingsAndReportsEachStep) {
    for (const bool content_off : {false, true}) {
        ScriptSession session;
        KyvpSessionChannelBondingFilter bonding(session);
        HeardHandler handler;
        ivra::platform::Socket peer;
        auto primary = proto::KyvpSessionPrimaryChannel::create(socket_endpoint(peer), session, &handler, false);
        primary->setup_bwmgt(8'000'000, 4'000'000, -1, -1, false, false);
        TempRecording recording;
        primary->start_recording(1, recording);

        const ivra::Bytes id(128, 0x21);
        proto::KyvpSessionSecondaryChannelCluster cluster(id, false, session, handler, bonding, 0);
        cluster.server_host = L"127.0.0.1";
        cluster.content_off_primary = content_off;
        cluster.set_primary_channel(primary.get());
        cluster.auth().setup(key_material(), id.size());
        OneShotServer server(0);
        cluster.add_channel({.port = server.port, .tcp = true});
        cluster.fix();
        cluster.channel(0).start_sch();
        server.join();
        EXPECT_TRUE(cluster.channel(0).is_started());
        std::vector<std::string> expected{"0 bwmgt 8000000 4000000",
                                          "0 recording",
                                          "1 connected",
                                          "1 bwmgt 8000000 4000000",
                                          "1 recording",
                                          "1 negotiated",
                                          "1 setup"};
        if (content_off) expected.push_back("0 content-off");
        expected.push_back("1 started");
        EXPECT_EQ(handler.heard(), expected);
        EXPECT_EQ(primary->content_msgs.load(), !content_off);
        // The session's statistics poll reaches the secondary channel: the next poll comes within its 128 ms.
        std::chrono::microseconds wait{10'000'000};
        cluster.record_statistics(&wait, true);
        EXPECT_LE(wait, std::chrono::microseconds(128'000));
        cluster.stop_all();
        cluster.join_all();
    }
}

// The default channel handler lets no accepted connection bind; a server waiting for its channels to bind gives up
// with 0xBFFB.
TEST(SecondaryChannelBinding, TheDefaultHandlerRefusesAndAWaitForBindingEnds) {
    ScriptSession session;
    KyvpSessionChannelBondingFilter bonding(session);
    proto::KyvpSessionChannelDefaultHandler handler;
    const ivra::Bytes id(128, 0x61);
    proto::KyvpSessionSecondaryChannelCluster cluster(id, true, session, handler, bonding, 0);
    cluster.add_channel({.port = 4000, .tcp = true});
    cluster.fix();
    cluster.auth().setup(key_material(), id.size());
    ivra::platform::Socket peer;
    std::unique_ptr<KyvtEndPoint> endpoint = socket_endpoint(peer);
    const Auth::Proof right = cluster.auth().query_mac(1);
    // The code tells a channel that refused from one that could not be acquired, once shut down.
    const auto bind_code = [&] {
        try {
            cluster.bind(endpoint, 4000, 1, right.token, right.mac);
            ADD_FAILURE() << "bound";
        } catch (const proto::KyvpSecondaryChannelBindException& e) {
            return int{e.bind_code()};
        }
        return -1;
    };
    EXPECT_EQ(bind_code(), 0);
    EXPECT_NE(endpoint, nullptr);
    EXPECT_FALSE(cluster.channel(0).is_bound());
    try {
        cluster.wait_for_all_bound(1);
        ADD_FAILURE() << "no time-out";
    } catch (const KyvpException& e) {
        EXPECT_EQ(static_cast<std::uint16_t>(e.get_code()), 0xBFFB);
    }
    cluster.stop_all();
    EXPECT_EQ(bind_code(), 1);
    cluster.join_all();
}

// A server-role session handler whose Response offered `ports` (TCP) as its secondary channels, under `id`, with a
// channel handler that lets every connection bind and the session key set for the channels' proof.
std::unique_ptr<proto::KyvpSessionHandler> serving_handler(const ivra::Bytes& id, std::vector<std::uint16_t> ports) {
    auto props = std::make_unique<proto::KyvpSessionProperties>();
    props->encodings = {65001};
    auto handler = proto::KyvpSessionHandler::create_local_server(std::move(props));
    handler->set_channel_handler(std::make_unique<proto::KyvpSessionChannelHandler>());
    proto::msg::KyvpResponseMessage response;
    auto& body = proto::msg::body_of<proto::SessionPropertiesResponseBody>(response.bodies);
    body.flags |= proto::SessionPropertiesResponseBody::flag_secondary;
    body.session_id = id;
    for (std::uint16_t port : ports)
        body.add_option({.flags = proto::SecondaryChannelOptionRecord::flag_tcp, .port = port});
    handler->load_sch(response);
    handler->sch_cluster()->auth().setup(key_material(), id.size());
    return handler;
}

// The handler binds an accepted connection to the first channel that takes it and then sets that channel up; a
// connection no channel takes, or a set-up no channel does, is refused with KyvpSecondaryChannelBindException.
TEST(SecondaryChannelBinding, TheServerHandlerBindsAndSetsUpThroughItsChannels) {
    auto lone = proto::KyvpSessionHandler::create_local_server(std::make_unique<proto::KyvpSessionProperties>());
    ivra::platform::Socket peer;
    std::unique_ptr<KyvtEndPoint> endpoint = socket_endpoint(peer);
    EXPECT_THROW(lone->bind_sch_transport(endpoint, 4000, 1, ivra::Bytes(16), ivra::Bytes(32)),
                 ivra::IvraIllegalStateException);
    EXPECT_THROW(lone->setup_sch_bound_transport(0), ivra::IvraIllegalStateException);

    const ivra::Bytes id(128, 0x63);
    auto handler = serving_handler(id, {4000, 4001});
    proto::KyvpSessionSecondaryChannelCluster& cluster = *handler->sch_cluster();
    const Auth::Proof second = cluster.auth().query_mac(2);
    try {
        handler->bind_sch_transport(endpoint, 4002, 2, second.token, second.mac);  // no channel listens there
        ADD_FAILURE() << "bound";
    } catch (const proto::KyvpSecondaryChannelBindException& e) {
        EXPECT_EQ(e.bind_code(), 0);
        EXPECT_EQ(e.owner(), L"_kyv::proto::KyvpSessionSecondaryChannelCluster");
    }
    EXPECT_NE(endpoint, nullptr);
    // Nothing bound yet: a channel that is asked to set up refuses, one of another number passes.
    EXPECT_THROW(handler->setup_sch_bound_transport(0), ivra::IvraIllegalStateException);
    try {
        handler->setup_sch_bound_transport(3);
        ADD_FAILURE() << "set up";
    } catch (const proto::KyvpSecondaryChannelBindException& e) {
        EXPECT_EQ(e.bind_code(), 0);
    }

    EXPECT_EQ(&handler->bind_sch_transport(endpoint, 4001, 2, second.token, second.mac), &cluster.channel(1));
    EXPECT_EQ(endpoint, nullptr);
    EXPECT_EQ(handler->setup_sch_bound_transport(2), 2);
    EXPECT_TRUE(cluster.channel(1).is_started());
    EXPECT_FALSE(cluster.channel(0).is_bound());
    EXPECT_EQ(handler->bonding_filter()->channel_count(), 1u);
    handler->abort(0x9FFD);  // the session ends: its channels stop without waiting for more to send
    handler->stop_sch_cluster();
    handler->join_sch_cluster();
}

// The server session's side: a Hello naming a registered session is bound when its proof holds the session's key, and
// refused with the reason otherwise.
TEST(SecondaryChannelBinding, TheServerSessionBindsOnlyTheRightProof) {
    namespace platform = ivra::platform;
    struct Case {
        bool right_key;
        bool known_session;
        std::uint16_t result;
    };
    for (const Case& c : {Case{true, true, 0}, Case{false, true, 0xFFFE}, Case{true, false, 0xBFFE}}) {
        // The serving session's handler, registered for binding as the test server's is.
        const ivra::Bytes id(128, c.right_key ? 0x41 : 0x42);
        int error = 0;
        platform::Socket listener = platform::listen_on("127.0.0.1", 0, 1, error);
        platform::SocketAddress bound;
        platform::local_address(listener.fd(), bound);
        auto serving = serving_handler(id, {bound.port()});
        proto::KyvpSessionSecondaryChannelCluster& served = *serving->sch_cluster();
        if (!c.known_session) served.unregister_for_binding();
        proto::KyvpSessionChannelHandler handler;

        // The accepting thread runs the server session on the new connection.
        std::optional<std::uint16_t> result;
        std::thread accepting([&] {
            int e = 0;
            std::unique_ptr<KyvtEndPoint> endpoint = std::make_unique<KyvtTxCtrlEndPoint>(
                std::make_unique<KyvtSocketUtil>(platform::accept_connection(listener.fd(), e)));
            proto::KyvpEndPointPort port(*endpoint, true);
            auto props = std::make_unique<proto::KyvpSessionProperties>();
            props->encodings = {65001};
            proto::KyvpServerSession server(proto::KyvpSessionHandler::create_local_server(std::move(props)), port,
                                            nullptr);
            server.offer_endpoint(endpoint);
            try {
                server.negotiate();
            } catch (const proto::KyvpSecondaryChannelBoundException& bound_or_refused) {
                result = static_cast<std::uint16_t>(bound_or_refused.get_code());
            }
        });

        ScriptSession session;
        KyvpSessionChannelBondingFilter bonding(session);
        proto::KyvpSessionSecondaryChannelCluster cluster(id, false, session, handler, bonding, 0);
        cluster.server_host = L"127.0.0.1";
        ivra::Bytes key = key_material();
        if (!c.right_key) key[3] ^= 0x10;
        cluster.auth().setup(key, id.size());
        cluster.add_channel({.port = bound.port(), .tcp = true});
        cluster.fix();
        try {
            cluster.channel(0).start_sch();
            EXPECT_EQ(c.result, 0);
        } catch (const KyvpException& e) {
            EXPECT_EQ(static_cast<std::uint16_t>(e.get_code()), c.result);
        }
        accepting.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cluster.channel(0).is_started(), c.result == 0);
        EXPECT_EQ(served.channel(0).is_bound(), c.result == 0);
        EXPECT_EQ(bonding.channel_count(), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(serving->bonding_filter()->channel_count(), c.result == 0 ? 1u : 0u);
        cluster.stop_all();
        serving->abort(0x9FFD);
        serving->stop_sch_cluster();
        cluster.join_all();
        serving->join_sch_cluster();
    }
}

}  // namespace
}  // namespace kyv::test
