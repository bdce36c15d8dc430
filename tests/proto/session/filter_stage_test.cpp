// Channels of two sessions talking over the loopback and over TCP: every message kind in order, each cipher family
// and compression, and the failures that must end a session at once with their reason.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <zlib.h>

#include "proto/msg/samples.h"
#include "proto/msg/secure_filter.h"
#include "proto/session/filter_stage.h"
#include "runtime/log_capture.h"
#include "script_session.h"
#include "transport/support.h"
#include "transport/tcp_util.h"

namespace kyv::test {
namespace {

using proto::KyvpSessionPrimaryChannel;

// Wrapper messages are left out: the tests send plain messages and let the channel's filters do
// the wrapping. The order of the samples is kept, and some tests pick one by position ([0] or
// [3]), so a change in that order changes what they send.
std::vector<Msg> plain_samples() {
    std::vector<Msg> out;
    for (proto::msg::KyvpMessage& m : sample_messages()) {
        const auto slot = proto::slot_of(m);
        if (!slot || *slot == Slot::compressed || *slot == Slot::secure) continue;
        out.push_back(std::make_shared<proto::msg::KyvpMessage>(std::move(m)));
    }
    return out;
}

std::unique_ptr<KyvtEndPoint> tcp_end(ivra::platform::Socket socket) {
    return KyvtTxCtrlEndPoint::create_tcp(std::move(socket));
}

// One handler serves the channels of all tests. They get its address, so it lives at namespace
// scope and outlasts each of them.
proto::KyvpSessionChannelHandler quiet_handler;

// Two sessions, each with its channel over one end of a connection.
struct Pair {
    // The sessions are declared before the channels that are created on them. Members are
    // destroyed in reverse order, so the channels go first, while their sessions still exist.
    ScriptSession a;
    ScriptSession b;
    std::unique_ptr<KyvpSessionPrimaryChannel> ca;
    std::unique_ptr<KyvpSessionPrimaryChannel> cb;

    // The counts go to the two sessions. A test passes the number of messages a side should
    // receive, or a larger one, such as 100, when something other than the count must end that
    // side.
    Pair(std::size_t a_expects, std::size_t b_expects) : a(a_expects), b(b_expects) {}
    // Both channels are set up before either starts, so no side begins to send while the other is
    // still being built.
    void start() {
        ca->setup_channel();
        cb->setup_channel();
        ca->start_channel();
        cb->start_channel();
    }
    // Both sides are told to shut down before the first join, so that no join waits for a peer
    // that has not yet been told to end. A test calls this after it has seen the messages it waits
    // for, since a shutdown before that could cut them off.
    void finish() {
        ca->shutdown(true);
        cb->shutdown(true);
        ca->join();
        cb->join();
    }
};

std::unique_ptr<Pair> tcp_pair(std::size_t a_expects, std::size_t b_expects, const proto::KyvpChannelSettings& s,
                               const ivra::SecureBytes& key) {
    // The pair lives on the heap so that the sessions keep their address when it is returned.
    // Settings and key are filled in before the channels are created from the sessions, and both
    // sides get the same values, without which neither could read the other.
    auto p = std::make_unique<Pair>(a_expects, b_expects);
    p->a.settings = p->b.settings = s;
    p->a.key = p->b.key = key;
    SocketPair sockets = connected_pair();
    p->ca = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.client)), p->a, &quiet_handler, false);
    p->cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), p->b, &quiet_handler, true);
    return p;
}

std::vector<std::uint8_t> types_of(const std::vector<Msg>& messages) {
    std::vector<std::uint8_t> out;
    for (const Msg& m : messages) out.push_back(m->header.type);
    return out;
}

TEST(FilterStage, LoopbackHandsEveryKindOverInOrderAndEnds) {
    // Declared before the pair, so the loopback ends outlive the channels that work on them.
    KyvtLocalLoopbackPair loop;
    KyvtLocalLoopback& ea = loop.a;
    KyvtLocalLoopback& eb = loop.b;
    const std::vector<Msg> script = plain_samples();
    Pair p(1, script.size());
    p.ca = KyvpSessionPrimaryChannel::create_loopback(ea, p.a, &quiet_handler, false);
    p.cb = KyvpSessionPrimaryChannel::create_loopback(eb, p.b, &quiet_handler, true);
    p.a.settings.cipher = 51;  // a loopback channel never protects: only a sender and a receiver
    p.a.settings.header_encryption = true;
    p.a.settings.compress_alg = 0x80;
    p.a.settings.header_compression = true;
    for (const Msg& m : script) p.a.add(m);
    // The one message that travels from b to a, which is why a expects a single message. Its value
    // 0x9FFD is checked on arrival below.
    p.b.add(std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create_signal(0x9FFD, false)));
    p.start();
    // Although cipher and compression are both set above, no filter has been created for either.
    EXPECT_EQ(p.ca->encrypter(), nullptr);
    EXPECT_EQ(p.ca->compressor(), nullptr);
    ASSERT_TRUE(p.b.wait_until([&] { return p.b.received_count() == script.size(); }));
    ASSERT_TRUE(p.a.wait_until([&] { return p.a.received_count() == 1; }));
    p.finish();
    // Read after finish() has joined the channels, so no thread is still adding to the list.
    const std::vector<Msg> got = p.b.received();
    EXPECT_EQ(types_of(got), types_of(script));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], script[i]);  // the very objects
    EXPECT_EQ(p.a.received()[0]->header.reset->value, 0x9FFD);                  // an abort's reason arrives
    EXPECT_EQ(p.a.sent().size(), script.size() - 1);  // every kind but the NOP has a completion hook
    EXPECT_FALSE(p.a.failure());
    EXPECT_FALSE(p.b.failure());
    EXPECT_TRUE(p.ca->is_finished());
}

// One row of the test below. Header and content are protected and compressed independently, so a
// row can cover one half of a message and leave the other plain.
struct Protection {
    const char* name;
    std::uint8_t cipher;
    std::uint8_t digest;
    bool header, content;
    bool compress_header, compress_content;
};

TEST(FilterStage, TcpExchangesEveryKindThroughEachProtection) {
    // The rows for GCM and VMAC leave the digest at 0, while those with HMAC name one. The last
    // three add compression, with and without a cipher, to run both filters alone and together.
    const Protection cases[] = {
        {"plain", 0, 0, false, false, false, false},
        {"GCM", 51, 0, true, true, false, false},
        {"CBC with HMAC", 8, 7, true, true, false, false},
        {"CBC with VMAC", 27, 0, true, false, false, false},
        {"CTR with VMAC-64", 47, 0, false, true, false, false},
        {"CTR with HMAC and zlib", 39, 9, true, true, true, true},
        {"zlib alone", 0, 0, false, false, true, false},
        {"GCM and zlib of content", 51, 0, true, true, false, true},
    };
    for (const Protection& c : cases) {
        SCOPED_TRACE(c.name);
        // The compression algorithm follows from the two flags: "zlib alone" compresses the header
        // and gets 0x80, while "plain" compresses neither part and gets 0.
        proto::KyvpChannelSettings s{
            .header_encryption = c.header,
            .content_encryption = c.content,
            .cipher = c.cipher,
            .digest_alg = c.digest,
            .compress_alg = static_cast<std::uint8_t>(c.compress_header || c.compress_content ? 0x80 : 0),
            .header_compression = c.compress_header,
            .content_compression = c.compress_content,
            .compress_level = 1};
        ivra::SecureBytes key(64);
        // The bytes run 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives
        // 4. All 64 differ, because the step of 7 is odd.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const std::vector<Msg> script = plain_samples();
        auto p = tcp_pair(script.size(), script.size(), s, key);
        std::vector<ivra::Bytes> encoded;
        for (const Msg& m : script) {
            // The expected bytes are taken before the channel touches the message. Side b gets its
            // own copy, since both sides send at the same time and must not work on one object.
            encoded.push_back(m->encode());
            p->a.add(m);
            p->b.add(std::make_shared<proto::KyvpMessage>(*m));
        }
        p->start();
        // Of the cipher numbers in the table, 0 stands in the rows without encryption, and they
        // must have no encrypter at all.
        EXPECT_EQ(p->ca->encrypter() != nullptr, c.cipher > 1);
        EXPECT_EQ(p->ca->compressor() != nullptr, c.compress_header || c.compress_content);
        // A failure ends the wait too, so a broken row shows up at once and not at the time limit.
        // The wait then counts as met, which is why the failures are checked separately below.
        ASSERT_TRUE(p->b.wait_until([&] { return p->b.received_count() == script.size() || p->b.failure(); }));
        ASSERT_TRUE(p->a.wait_until([&] { return p->a.received_count() == script.size() || p->a.failure(); }));
        p->finish();
        EXPECT_FALSE(p->a.failure());
        EXPECT_FALSE(p->b.failure());
        for (ScriptSession* side : {&p->a, &p->b}) {
            const std::vector<Msg> got = side->received();
            ASSERT_EQ(got.size(), script.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                // Over TCP the receiver builds new objects, so encodings are compared and not
                // pointers as on the loopback. Equal bytes show that header and content came back
                // unchanged and that no wrapper is left around them.
                EXPECT_EQ(got[i]->encode(), encoded[i]) << i;
            }
        }
        // A message that came inside a secure or compressed wrapper is counted as read once, not
        // once for the wrapper and again for its content.
        EXPECT_EQ(p->b.events(proto::KyvpStageSession::MessageEvent::read), static_cast<int>(script.size()));
    }
}

// Forwards to a real end point. It can flip one bit in the cipher text of the first secure message it sends, and
// tells when a read met the end of the stream.
class TappedEndPoint final : public KyvtEndPoint {
  public:
    // Takes over the inner end point, which lives as long as this one.
    explicit TappedEndPoint(std::unique_ptr<KyvtEndPoint> inner, bool flip = false)
        : inner_(std::move(inner)), flip_(flip) {}
    // Blocks until a read met the end of the stream (or the test's own limit passed).
    bool wait_for_end_of_stream() {
        std::unique_lock lock(mutex_);
        // The flag is tested under the lock before any sleep, so an end that came before this call
        // is noticed as well. After twenty seconds without one the result is false.
        return ended_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; });
    }
    bool is_loopback() const noexcept override { return false; }
    void setup_bwmgt(std::int64_t s, std::int64_t r, KyvtBandwidthManagedChannelContext* cs,
                     KyvtBandwidthManagedChannelContext* cr, bool l, bool d) override {
        inner_->setup_bwmgt(s, r, cs, cr, l, d);
    }
    void get_bwmgt(KyvtBandwidthSettings& out) const override { inner_->get_bwmgt(out); }
    void set_timeout(std::uint32_t t, std::uint32_t s) override { inner_->set_timeout(t, s); }
    std::uint32_t get_timeout() const override { return inner_->get_timeout(); }
    void set_short_recv_timeout() override { inner_->set_short_recv_timeout(); }
    void set_congestion_mode(std::int32_t m) override { inner_->set_congestion_mode(m); }
    void* get_zulk_context() const override { return inner_->get_zulk_context(); }
    void set_timeout_monitor_sending(bool on) override { inner_->set_timeout_monitor_sending(on); }
    bool is_timeout_monitor_sending() const override { return inner_->is_timeout_monitor_sending(); }
    void set_signal_handling(bool on) override { inner_->set_signal_handling(on); }
    bool get_signal_handling() const override { return inner_->get_signal_handling(); }
    void close() override { inner_->close(); }
    void close_if(bool c, bool a, bool v) override { inner_->close_if(c, a, v); }
    KyvtMessage send_signal(std::uint16_t code) override { return inner_->send_signal(code); }
    KyvtMessage receive_welcome() override { return inner_->receive_welcome(); }
    KyvtMessage receive_hello() override { return inner_->receive_hello(); }
    KyvtMessage receive_message(bool& end_of_stream, KyvtMessageKinds accepted) override {
        // The read itself runs without the lock, since it may block for long and would hold up a
        // waiting test. The flag is set after the read returns and is not cleared again, so later
        // waits pass at once.
        KyvtMessage m = inner_->receive_message(end_of_stream, accepted);
        if (end_of_stream) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            ended_cv_.notify_all();
        }
        return m;
    }
    void set_sender_finished() override { inner_->set_sender_finished(); }
    // Elapsed time, byte counts and rates are plain zeros and not forwarded; no test here looks at
    // them through this class.
    std::int64_t get_elapsed_usec() const override { return 0; }
    std::uint64_t get_tx_bytes() const override { return 0; }
    std::uint64_t get_rx_bytes() const override { return 0; }
    double get_average_tx_bps() const override { return 0; }
    double get_average_rx_bps() const override { return 0; }
    double get_current_tx_bps(std::int32_t, bool*) const override { return 0; }
    double get_current_rx_bps(std::int32_t, bool*) const override { return 0; }

  protected:
    void send_kind(KyvtMessageKind, const KyvtMessage& m) override {
        // Other kinds yield null here and pass unchanged. The content must have at least 21 bytes
        // for index 20 to exist. The XOR turns exactly one bit, for example 0x11 into 0x15, and
        // works on the message object itself, not on a copy. After the first hit flipped_ keeps
        // later secure messages intact.
        if (auto* secure = m->get<proto::msg::KyvpSecureMessage>(); secure != nullptr && flip_ && !flipped_) {
            secure->content[20] ^= 0x04;
            flipped_ = true;
        }
        inner_->send_message(m);
    }
    void release_kind(KyvtMessageKind, KyvtMessage& m) override { inner_->release_message(m); }

  private:
    std::unique_ptr<KyvtEndPoint> inner_;
    const bool flip_;
    bool flipped_ = false;
    std::mutex mutex_;  // guards ended_
    std::condition_variable ended_cv_;
    bool ended_ = false;
};

TEST(FilterStage, AFlippedBitFailsAGcmSessionAtOnceAndThePeerHearsWhy) {
    proto::KyvpChannelSettings s{.header_encryption = true, .content_encryption = true, .cipher = 51};
    ivra::SecureBytes key(32, 0x5A);
    // Side b expects 100 messages, more than it will get, so its session can end by the failure
    // alone. Side a expects one: the abort signal.
    auto p = std::make_unique<Pair>(1, 100);
    p->a.settings = p->b.settings = s;
    p->a.key = p->b.key = key;
    SocketPair sockets = connected_pair();
    p->ca = KyvpSessionPrimaryChannel::create(
        std::make_unique<TappedEndPoint>(tcp_end(std::move(sockets.client)), true), p->a, &quiet_handler, false);
    p->cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), p->b, &quiet_handler, true);
    for (const Msg& m : plain_samples()) p->a.add(m);
    p->start();
    // GCM authenticates what it enciphers, so a single changed bit makes the first secure message
    // fail as a whole, and b has nothing to hand over.
    ASSERT_TRUE(p->b.wait_until([&] { return p->b.failure().has_value(); }));
    EXPECT_EQ(*p->b.failure(), static_cast<Reason>(0xFFFE));
    EXPECT_EQ(p->b.received_count(), 0u);  // nothing of the altered message got through
    // The abort signal travels in clear and reaches the other side.
    ASSERT_TRUE(p->a.wait_until([&] { return p->a.received_count() == 1; }));
    // The signal carries the same value that b recorded as its failure, so both sides give one
    // reason for the end.
    EXPECT_EQ(p->a.received()[0]->header.reset->value, 0xFFFE);
    p->finish();
}

TEST(FilterStage, APeersEncryptedAbortSignalThatItsCloseFollowsKeepsItsReason) {
    // The peer sends a data chunk and its abort signal, both enciphered, and closes. This side delivers nothing
    // until its receiver has read the end of the stream and found that the peer had not ended yet, so the signal
    // is still in the decrypter while the end is judged.
    proto::KyvpChannelSettings s{.header_encryption = true, .content_encryption = true, .cipher = 51};
    const std::vector<Msg> samples = plain_samples();
    Msg chunk;
    for (const Msg& m : samples)
        if (m->header.type == 0xD1) chunk = m;
    ASSERT_TRUE(chunk);
    auto p = std::make_unique<Pair>(100, 0);  // this side's session would go on: only the peer's end decides
    p->a.settings = p->b.settings = s;
    p->a.key = p->b.key = ivra::SecureBytes(32, 0x3C);
    p->a.peer_ends_by_signal = true;
    SocketPair sockets = connected_pair();
    auto tapped = std::make_unique<TappedEndPoint>(tcp_end(std::move(sockets.client)));
    // The reference is taken before the pointer moves into the channel. It stays valid because
    // p->ca then owns the end point and is joined before the pair is destroyed.
    TappedEndPoint& tap = *tapped;
    // Runs before each message is handed over and must be in place before the channel starts. For
    // the first message it waits for the end of the stream and then for the first denial that the
    // peer has ended. By the second message both have happened, so it passes straight through.
    p->a.before_notify = [&](const Msg&) {
        tap.wait_for_end_of_stream();
        p->a.wait_until([&] { return p->a.peer_end_denials() > 0; });
    };
    p->ca = KyvpSessionPrimaryChannel::create(std::move(tapped), p->a, &quiet_handler, false);
    p->cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), p->b, &quiet_handler, false);
    p->b.add(chunk);
    p->b.add(std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create_signal(0xA003, false)));
    p->start();
    // Both messages must have left b before its shutdown; otherwise the signal might not be in the
    // stream at all, and the case under test would not arise.
    ASSERT_TRUE(p->b.wait_until([&] { return p->b.sent().size() == 2 || p->b.failure(); }));
    p->cb->shutdown(true);
    p->cb->join();
    ASSERT_TRUE(p->a.wait_until([&] { return p->a.received_count() == 2 || p->a.failure(); }));
    // The text after the check is evaluated when the check fails and not otherwise, so the empty
    // optional is not dereferenced on success.
    EXPECT_FALSE(p->a.failure()) << std::hex << code(*p->a.failure());
    const std::vector<Msg> got = p->a.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]->header.reset->value, 0xA003);
    // This session still waits for more messages than will come, so its threads are aborted and
    // not asked to finish in order.
    p->ca->abort_threads();
    p->ca->join();
}

TEST(FilterStage, PlainMessagesOfProtectedKindsAreRefusedOnAnEncryptedSession) {
    struct Case {
        const char* name;
        Msg message;
        bool refused;
    };
    const std::vector<Msg> samples = plain_samples();
    // Yields the first sample of the type, or a null message when there is none.
    auto find = [&](std::uint8_t type) {
        for (const Msg& m : samples)
            if (m->header.type == type) return m;
        return Msg{};
    };
    auto keep_alive =
        std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(proto::msg::KyvpNopMessage{}, true));
    keep_alive->prepare();
    // The abort signal must be accepted in clear, because a side whose decryption failed tells its
    // peer the reason that way. Kinds that carry requests, answers or data must come enciphered.
    const Case cases[] = {
        {"data chunk", find(0xD1), true},        {"file request", find(0xC1), true},
        {"positive response", find(0xA1), true}, {"abort signal", find(0x01), false},
        {"keep-alive NOP", keep_alive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One expected message is enough for the accepted kinds; a refused one shows up as a
        // failure instead.
        ScriptSession b(1);
        b.settings = {.header_encryption = true, .content_encryption = true, .cipher = 51};
        b.key = ivra::SecureBytes(32, 1);
        SocketPair sockets = connected_pair();
        auto cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), b, &quiet_handler, true);
        cb->setup_channel();
        cb->start_channel();
        // The client side is a bare end point without a channel, so no filter stands between the
        // message and the socket, and it goes out in clear.
        auto raw = tcp_end(std::move(sockets.client));
        raw->send_message(c.message);
        // Either outcome ends the wait, and the check after it tells which one it was.
        ASSERT_TRUE(b.wait_until([&] { return b.failure().has_value() || b.received_count() == 1; }));
        EXPECT_EQ(b.failure().has_value(), c.refused);
        if (c.refused) {
            EXPECT_EQ(*b.failure(), static_cast<Reason>(0xFFFE));
        }
        raw->close();
        cb->shutdown(true);
        cb->join();
    }
}

TEST(FilterStage, AConnectionDroppedInsideAMessageEndsTheSessionWithTransportFailure) {
    ScriptSession b(1);
    SocketPair sockets = connected_pair();
    auto cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), b, &quiet_handler, true);
    cb->setup_channel();
    cb->start_channel();
    // Half of a valid encoding goes straight to the socket, past any end point that would send it
    // whole. The receiver starts on a message it can't complete.
    const ivra::Bytes bytes = plain_samples()[3]->encode();
    // MSG_NOSIGNAL makes a failed write return an error; without it a closed peer would raise
    // SIGPIPE and end the whole test process.
    ASSERT_EQ(::send(sockets.client.fd(), bytes.data(), bytes.size() / 2, MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size() / 2));
    // Closing after the half message gives the receiver an end of stream in the middle of its
    // read.
    sockets.client.reset();
    ASSERT_TRUE(b.wait_until([&] { return b.failure().has_value(); }));
    EXPECT_EQ(*b.failure(), static_cast<Reason>(0xBFFC));
    cb->shutdown(true);
    cb->join();
}

// A send that fails on a broken connection is a transport failure, even when the failure hook raises in its turn.
TEST(FilterStage, ASendOnABrokenConnectionIsATransportFailureWhateverTheFailureHookRaises) {
    for (const bool hook_raises : {false, true}) {
        SCOPED_TRACE(hook_raises ? "the failure hook raises" : "the failure hook is quiet");
        ScriptSession a(1);  // waits for a message that never comes: only the failure ends it
        a.throw_in_send_failed_ = hook_raises;
        SocketPair sockets = connected_pair();
        // The descriptor is noted before the socket moves away. The move passes ownership on
        // without closing it, so the number can still be used below.
        const int fd = sockets.client.fd();
        auto ca = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.client)), a, &quiet_handler, false);
        // Only the writing direction is closed. The other socket stays open in this scope and
        // sends nothing, so a's receiver goes on waiting and the failure has to come from the
        // sender.
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);  // the next write fails, while the receiving side still waits
        ca->setup_channel();
        ca->start_channel();
        a.add(plain_samples()[0]);
        ASSERT_TRUE(a.wait_until([&] { return a.failure().has_value(); }));
        EXPECT_EQ(*a.failure(), static_cast<Reason>(0xBFFC));
        ca->shutdown(true);
        ca->join();
    }
}

// A stream that ends inside a data chunk, or a wrapper whose plain bytes end before a message, fails the session
// with a log line that says where: in the chunk's header block or its content (the transport failed), or in the
// decrypted or inflated bytes (a protocol failure).
TEST(FilterStage, AStreamThatEndsInsideAMessageSaysWhere) {
    Msg chunk;
    for (const Msg& m : plain_samples())
        if (m->header.type == 0xD1) chunk = m;
    ASSERT_TRUE(chunk);
    const ivra::Bytes chunk_bytes = chunk->encode();
    const auto& blocks = chunk->get<proto::msg::KyvpSingleDataChunkMessage>()->chunk;
    // Each cut is made two bytes into its part, so a part must be longer than that for the stream
    // to end inside it and not at its edge.
    ASSERT_GT(blocks.header_block.size(), 2u);
    ASSERT_GT(blocks.content.size(), 2u);
    // The encoding ends with the header block followed by the content, so both starts are counted
    // from the back. With 100 bytes in all, 30 of content and 20 of header block, the content
    // starts at 70 and the header block at 50, and the cuts fall at 72 and 52.
    const std::size_t content_start = chunk_bytes.size() - blocks.content.size();
    const std::size_t header_start = content_start - blocks.header_block.size();

    // A secure message of an IV alone (no MAC on this channel): it deciphers to nothing.
    auto empty_secure = std::make_shared<proto::KyvpMessage>(
        proto::KyvpMessage::create(proto::msg::KyvpSecureMessage{.content = ivra::Bytes(16, 1)}, true));
    // The header is filled in by hand as the encryption filter would otherwise do. Counter 0 is
    // the first one the receiver expects, so the message passes the sequence check and fails
    // later, when no request is found in the empty plain bytes. prepare() comes last, after the
    // final header change.
    empty_secure->header.set_body_encoding_flags(proto::body_encoding_encrypted);
    empty_secure->header.set_inner_kind(proto::msg::kind::request);
    empty_secure->header.set_encryption_counter(0);
    empty_secure->prepare();
    // A compressed message whose zlib stream inflates to nothing.
    ivra::Bytes empty_stream(compressBound(0));
    // compress() reads length as the room available and writes back the size used. The buffer is
    // then cut to that size, so no unused bytes follow the stream.
    uLongf length = empty_stream.size();
    ASSERT_EQ(compress(empty_stream.data(), &length, nullptr, 0), Z_OK);
    empty_stream.resize(length);
    auto empty_compressed = std::make_shared<proto::KyvpMessage>(
        proto::KyvpMessage::create(proto::msg::KyvpCompressedMessage{.data = empty_stream}, true));
    empty_compressed->header.set_body_encoding_flags(proto::body_encoding_compressed);
    empty_compressed->header.set_inner_kind(proto::msg::kind::request);
    empty_compressed->prepare();

    // The second secure message of a peer whose first one never came: its sequence number is 1, not 0.
    const ivra::SecureBytes key(32, 9);
    // Cipher 39, digest 7 and the key match the settings of the row that sends the result. The
    // sequence number is then the only thing wrong with it.
    proto::msg::filter::KyvpMessageEncryptionFilter encryption(39, key, 7, false, {});
    Msg request;
    for (const Msg& m : plain_samples())
        if (m->header.type == 0x83) request = m;
    ASSERT_TRUE(request);
    encryption.encrypt(request);
    // The first result is dropped, but it moved the counter on, so this one carries 1. The
    // receiver's previous value starts at 4294967295, which is one step before 0 in 32-bit
    // arithmetic. A message numbered 0 would be a step of 1; this one is a step of 2 and is logged
    // as a jump.
    const ivra::Bytes second_secure = encryption.encrypt(request).encode();

    struct Case {
        const char* name;
        proto::KyvpChannelSettings settings;
        ivra::Bytes bytes;  // what the peer sends before it closes
        std::vector<std::wstring_view> logged;
        Reason reason;
    };
    const Case cases[] = {
        {"cut in the header block",
         {},
         ivra::Bytes(chunk_bytes.begin(), chunk_bytes.begin() + static_cast<std::ptrdiff_t>(header_start + 2)),
         {L"Unexpected end of stream at receiving DataChunk (p2)."},
         static_cast<Reason>(0xBFFC)},
        {"cut in the content",
         {},
         ivra::Bytes(chunk_bytes.begin(), chunk_bytes.begin() + static_cast<std::ptrdiff_t>(content_start + 2)),
         {L"Unexpected end of stream at receiving DataChunk (p3)."},
         static_cast<Reason>(0xBFFC)},
        {"deciphered to nothing",
         {.header_encryption = true,
          .content_encryption = true,
          .cipher = 37,
          .digest_alg = 7,
          .integrity_check_disabled = true},
         empty_secure->encode(),
         {L"Unexpected end of stream in decrypting message."},
         static_cast<Reason>(0xFFFE)},
        {"inflated to nothing",
         {.compress_alg = 0x80, .header_compression = true, .content_compression = true, .compress_level = 1},
         empty_compressed->encode(),
         {L"Unexpected end of stream in decompressing message."},
         static_cast<Reason>(0xFFFE)},
        {"a sequence skipped",
         {.header_encryption = true, .content_encryption = true, .cipher = 39, .digest_alg = 7},
         second_secure,
         {L"SEQ_JUMP : prev(4294967295) - in(1) != 1", L"INVALID SEQ OF SECURE MESSAGE : 1 != 0",
          L"The received sequence in secure message is invalid."},
         static_cast<Reason>(0xFFFE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing starts before the channel exists, so lines from its first steps are included,
        // and it lasts until the checks at the end of the round.
        kyv_test::LogCapture log(ivra::LogLevel::info);
        ScriptSession b(1);
        b.settings = c.settings;
        b.key = key;
        SocketPair sockets = connected_pair();
        auto cb = KyvpSessionPrimaryChannel::create(tcp_end(std::move(sockets.server)), b, &quiet_handler, true);
        cb->setup_channel();
        cb->start_channel();
        ASSERT_EQ(::send(sockets.client.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        // The close comes right after the bytes, so whatever the receiver still wants to read ends
        // in an end of stream.
        sockets.client.reset();
        ASSERT_TRUE(b.wait_until([&] { return b.failure().has_value(); }));
        EXPECT_EQ(*b.failure(), c.reason);
        EXPECT_EQ(b.received_count(), 0u);
        cb->shutdown(true);
        cb->join();
        // The lines are looked up after the join, when the channel's threads have finished and can
        // add nothing more.
        for (std::wstring_view line : c.logged)
            EXPECT_TRUE(log.contains(line)) << std::string(line.begin(), line.end());
    }
}

// A stage given a filter of the wrong kind refuses it.
TEST(FilterStage, AStageRefusesAGivenFilterOfTheWrongKind) {
    ScriptSession session(0);
    SocketPair sockets = connected_pair();
    auto end = tcp_end(std::move(sockets.client));
    auto sender = proto::KyvpFilterStage::create(proto::StageRole::sender, *end, session, nullptr);
    auto receiver = proto::KyvpFilterStage::create(proto::StageRole::receiver, *end, session, nullptr);
    // A filter of a real but unfitting kind: it compresses, while both calls below need one that
    // enciphers or deciphers.
    auto compression = proto::msg::filter::KyvpMessageIOFilter::create_compression_filter(1);
    kyv_test::LogCapture log(ivra::LogLevel::info);
    struct Case {
        proto::KyvpFilterStage* stage;
        std::wstring_view text;
    } cases[] = {
        {sender.get(), L"No encryption message filter was not found in an I/O filter supposed to be holding it."},
        {receiver.get(), L"No decryption message filter was not found in an I/O filter supposed to be holding it."},
    };
    for (const Case& c : cases) {
        try {
            // Each stage gets the call that belongs to its role, the sender an encrypter and the
            // receiver a decrypter. The stages are not started; the refusal comes from the call
            // itself.
            if (c.stage == sender.get()) {
                c.stage->create_encrypter_with_filter(true, true, &compression);
            } else {
                c.stage->create_decrypter_with_filter(true, true, &compression);
            }
            // Reached when the call returns without throwing, which means that the wrong filter
            // was accepted.
            ADD_FAILURE();
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    EXPECT_TRUE(log.contains(L"Internal error."));
}

TEST(FilterStage, AStandardExceptionInAHookFailsTheSessionAndTheStageFinishes) {
    KyvtLocalLoopbackPair loop;
    KyvtLocalLoopback& ea = loop.a;
    KyvtLocalLoopback& eb = loop.b;
    Pair p(0, 1);
    // The hook on b raises while the message is being handed over, so the exception starts inside
    // a thread of the stage. It has to be caught there, since an exception that leaves a thread
    // ends the process.
    p.b.throw_in_notify_ = true;
    p.ca = KyvpSessionPrimaryChannel::create_loopback(ea, p.a, &quiet_handler, false);
    p.cb = KyvpSessionPrimaryChannel::create_loopback(eb, p.b, &quiet_handler, true);
    p.a.add(plain_samples()[0]);
    p.start();
    ASSERT_TRUE(p.b.wait_until([&] { return p.b.failure().has_value(); }));
    // The value differs from the 0xFFFE of a protocol failure and the 0xBFFC of a transport
    // failure in the tests above.
    EXPECT_EQ(*p.b.failure(), static_cast<Reason>(0xFFFF));
    // No shutdown comes before this join: the failure alone must bring b's stages to their end, or
    // the join would not return.
    p.cb->join();
    EXPECT_TRUE(p.cb->receiver()->is_finished());
    // Side a met no failure of its own, so its threads are aborted before they are joined.
    p.ca->abort_threads();
    p.ca->join();
}

}  // namespace
}  // namespace kyv::test

namespace kyv::test {
namespace {

TEST(FilterStage, AThousandOpenAndCloseRoundsEndCleanly) {
    const Msg request = plain_samples()[3];
    for (int round = 0; round < 1000; ++round) {
        // Rounds 0, 10, 20 and so on up to 990 use TCP, 100 in all; the other 900 use the
        // loopback, which needs no sockets.
        const bool tcp = round % 10 == 0;
        // Built in TCP rounds too, though unused there, because it must be declared before the
        // pair to outlive the channels on it.
        KyvtLocalLoopbackPair loop;
        KyvtLocalLoopback& ea = loop.a;
        KyvtLocalLoopback& eb = loop.b;
        std::unique_ptr<Pair> p;
        if (tcp) {
            p = tcp_pair(1, 1, {}, {});
        } else {
            p = std::make_unique<Pair>(1, 1);
            p->ca = KyvpSessionPrimaryChannel::create_loopback(ea, p->a, &quiet_handler, false);
            p->cb = KyvpSessionPrimaryChannel::create_loopback(eb, p->b, &quiet_handler, true);
        }
        // Each side gets a fresh copy in each round, so nothing that a channel changes in a
        // message carries over to the peer or to the next round.
        p->a.add(std::make_shared<proto::KyvpMessage>(*request));
        p->b.add(std::make_shared<proto::KyvpMessage>(*request));
        p->start();
        ASSERT_TRUE(p->a.wait_until([&] { return p->a.received_count() == 1; })) << round;
        ASSERT_TRUE(p->b.wait_until([&] { return p->b.received_count() == 1; })) << round;
        p->finish();
        // Checked after finish(), so a failure raised while closing counts as well as one during
        // the exchange. The first bad round ends the test and prints its number.
        ASSERT_FALSE(p->a.failure()) << round;
        ASSERT_FALSE(p->b.failure()) << round;
    }
}

}  // namespace
}  // namespace kyv::test
