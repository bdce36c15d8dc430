#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "base/exception.h"
#include "support.h"
#include "transport/end_point.h"
#include "transport/io_exception.h"

namespace kyv {
namespace {

namespace platform = ivra::platform;
using proto::msg::KyvpMessage;

KyvtMessage nop(std::uint8_t code = 0) {
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(proto::msg::KyvpNopMessage{.code = code}));
    m->prepare();
    return m;
}

template <class Content>
KyvtMessage message(Content content) {
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(content)));
    m->prepare();
    return m;
}

ivra::Bytes receive_exactly(const platform::Socket& s, std::size_t n) {
    ivra::Bytes b(n);
    std::size_t got = 0;
    int error = 0;
    while (got < n) {
        const long r = platform::receive_some(s.fd(), b.data() + got, n - got, error);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
}

constexpr KyvtMessageKinds every_kind = KyvtMessageKinds::received();

// ---- network ----------------------------------------------------------------------------------------------------

struct NetworkPair {
    std::unique_ptr<KyvtTxCtrlEndPoint> client;
    std::unique_ptr<KyvtTxCtrlEndPoint> server;
};

NetworkPair network_pair() {
    test::SocketPair sockets = test::connected_pair();
    return {KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.client)),
            KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.server))};
}

TEST(NetworkEndPoint, AbortSignalLeavesAsItsSixteenBytes) {
    test::SocketPair sockets = test::connected_pair();
    auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.client));
    KyvtMessage signal = endpoint->send_signal(0x9FFD);
    ASSERT_NE(signal, nullptr);
    const ivra::Bytes expected = {0x13, 0x19, 0x00, 0x80, 0x01, 0x00, 0x00, 0x10,
                                  0x00, 0x00, 0x00, 0x7F, 0x00, 0x01, 0x9F, 0xFD};
    EXPECT_EQ(receive_exactly(sockets.server, 16), expected);
    EXPECT_EQ(endpoint->get_tx_bytes(), 16u);
}

// The transport time-out (plus ten seconds) also bounds how long sent data may stay unacknowledged, so that a dead
// link ends soon after it even while sends still succeed into the socket's buffer.
TEST(NetworkEndPoint, TheTimeOutBoundsUnacknowledgedData) {
    test::SocketPair sockets = test::connected_pair();
    const int fd = sockets.client.fd();
    auto client = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.client));
    client->set_timeout(30, 0);
    unsigned int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size), 0);
    EXPECT_EQ(value, 40000u);
}

TEST(NetworkEndPoint, EachKindReachesItsOwnHolderAndTheEndOfStreamSetsTheFlag) {
    NetworkPair p = network_pair();
    p.client->send_message(nop(0x80));
    p.client->send_signal(0x9FFA);
    p.client->send_message(message(proto::msg::KyvpResponseMessage{.flags = 0x03}));
    p.client->close_if(true, true, false);

    bool end = false;
    KyvtMessage m = p.server->receive_message(end, every_kind);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->get<proto::msg::KyvpNopMessage>(), nullptr);
    EXPECT_EQ(m->get<proto::msg::KyvpNopMessage>()->code, 0x80);
    p.server->release_message(m);
    EXPECT_EQ(m, nullptr);
    m = p.server->receive_message(end, every_kind);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header.type, 0x01);
    ASSERT_TRUE(m->header.reset);
    EXPECT_EQ(m->header.reset->value, 0x9FFA);
    m = p.server->receive_message(end, {KyvtMessageKind::response});
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->get<proto::msg::KyvpResponseMessage>(), nullptr);
    EXPECT_FALSE(end);
    EXPECT_EQ(p.server->receive_message(end, every_kind), nullptr);
    EXPECT_TRUE(end);
}

TEST(NetworkEndPoint, RefusesAKindWithoutAHolderAndTheOpeningsOutsideTheirOwnReceives) {
    struct Case {
        KyvtMessage sent;
        const wchar_t* text;  // null: "Unknown message."
    };
    proto::msg::KyvpMultipleFileSyncRequestMessage sync_requests;
    sync_requests.commit_item({});
    for (const Case& c :
         {Case{message(std::move(sync_requests)), L"A holder for a file request message is null (multiple message)."},
          Case{nop(), L"A holder for a NOP message is null."},
          Case{message(proto::msg::KyvpWelcomeMessage{}), nullptr}}) {
        NetworkPair p = network_pair();
        p.client->send_message(c.sent);
        bool end = false;
        try {
            p.server->receive_message(end, c.text ? KyvtMessageKinds{KyvtMessageKind::response} : every_kind);
            ADD_FAILURE() << "taken though not asked for";
        } catch (const ivra::IvraNullPointerException& e) {
            ASSERT_NE(c.text, nullptr);
            EXPECT_EQ(e.message(), c.text);
        } catch (const KyvpMessageException& e) {
            EXPECT_EQ(c.text, nullptr);
            EXPECT_EQ(e.message(), L"Unknown message.");
        }
    }

    NetworkPair p = network_pair();
    p.client->send_message(nop());
    try {
        p.server->receive_welcome();
        ADD_FAILURE() << "took a NOP for a Welcome";
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The receive message is not a welcome message.");
    }
    p = network_pair();  // the refused message's rest was left unread
    p.client->send_message(message(proto::msg::KyvpHelloMessage{}));
    EXPECT_NE(p.server->receive_hello(), nullptr);
    p.client->close();
    EXPECT_EQ(p.server->receive_welcome(), nullptr);  // the peer closed first
}

// A received type byte decides the kind before anything else is read: the bytes of a signal with another type.
TEST(NetworkEndPoint, TypeBytesBelowTheNormalBitAreSignalsButOnlyTheOddOnes) {
    struct Case {
        std::uint8_t type;
        enum { signal, refused_by_signal, unknown } outcome;
    };
    for (const Case& c : {Case{0x05, Case::signal}, Case{0x7F, Case::signal}, Case{0x02, Case::refused_by_signal},
                          Case{0x00, Case::unknown}, Case{0x81, Case::unknown}, Case{0x90, Case::unknown}}) {
        SCOPED_TRACE(c.type);
        test::SocketPair sockets = test::connected_pair();
        auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.server));
        const ivra::Bytes bytes = {0x13, 0x19, 0x00, 0x80, c.type, 0x00, 0x00, 0x10,
                                   0x00, 0x00, 0x00, 0x7F, 0x00,   0x01, 0x9F, 0xFD};
        int error = 0;
        ASSERT_EQ(platform::send_some(sockets.client.fd(), bytes.data(), bytes.size(), error), 16);
        bool end = false;
        try {
            const KyvtMessage m = endpoint->receive_message(end, {KyvtMessageKind::signal});
            EXPECT_EQ(c.outcome, Case::signal);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->header.type, c.type);
        } catch (const KyvpMessageException& e) {
            EXPECT_EQ(c.outcome, Case::unknown);
            EXPECT_EQ(e.message(), L"Unknown message.");
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(c.outcome, Case::refused_by_signal);
            EXPECT_EQ(e.owner(), proto::msg::KyvpSignalMessage::owner);
        }
    }
    // A Welcome is awaited: whatever else comes, known or not, is refused as no Welcome.
    for (std::uint8_t type : {0x00, 0x02, 0x90}) {
        test::SocketPair sockets = test::connected_pair();
        auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.server));
        const ivra::Bytes bytes = {0x13, 0x19, 0x00, 0x80, type, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
        int error = 0;
        ASSERT_EQ(platform::send_some(sockets.client.fd(), bytes.data(), bytes.size(), error), 12);
        try {
            endpoint->receive_welcome();
            ADD_FAILURE() << "took type " << int{type} << " for a Welcome";
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), L"The receive message is not a welcome message.");
        }
    }
}

TEST(NetworkEndPoint, StreamThatEndsInsideAMessageIsAnError) {
    test::SocketPair sockets = test::connected_pair();
    auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.server));
    const std::uint8_t start[2] = {0x13, 0x19};
    int error = 0;
    ASSERT_EQ(platform::send_some(sockets.client.fd(), start, 2, error), 2);
    sockets.client.reset();
    bool end = false;
    EXPECT_THROW(endpoint->receive_message(end, every_kind), KyvtIOException);
    EXPECT_FALSE(end);
}

TEST(NetworkEndPoint, StatisticsAreNotSharedWithAnotherProcess) {
    test::SocketPair sockets = test::connected_pair();
    auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(sockets.client));
    test::LogCapture log;
    try {
        endpoint->write_statistics_shared_data();
        ADD_FAILURE() << "shared";
    } catch (const KyvInterProcessException& e) {
        EXPECT_EQ(e.owner(), L"_kyv::transport::KyvtSocketUtilStatistics");
    }
    EXPECT_EQ(log.count(L"Internal error."), 1u);
}

// ---- loopback ---------------------------------------------------------------------------------------------------

TEST(Loopback, HandsTheSameMessageOverAndFreesItWithTheLastReference) {
    KyvtLocalLoopbackPair pair;
    KyvtMessage sent = nop();
    std::weak_ptr<KyvpMessage> watch = sent;
    pair.a.send_nop(sent);
    EXPECT_EQ(sent.use_count(), 2);  // the sender's and the queue's
    bool end = false;
    KyvtMessage got = pair.b.receive_message(end, every_kind);
    ASSERT_EQ(got, sent);
    pair.b.release_nop(got);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(sent.use_count(), 1);
    sent.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(pair.a.get_tx_bytes(), pair.b.get_rx_bytes());
    EXPECT_GT(pair.a.get_tx_bytes(), 0u);

    EXPECT_EQ(pair.b.receive_message(end, every_kind), nullptr);  // at once, never an end of stream
    EXPECT_FALSE(end);
    EXPECT_EQ(pair.b.get_current_tx_bps(1'000'000, nullptr), 0.0);
}

TEST(Loopback, RefusesWhatDoesNotBelongOnEachPath) {
    KyvtLocalLoopbackPair pair;
    KyvtMessage wrapper = message(proto::msg::KyvpSecureMessage{});
    EXPECT_THROW(pair.a.send_secure(wrapper), ivra::IvraStdException);
    EXPECT_THROW(pair.a.send_message(wrapper), ivra::IvraStdException);
    EXPECT_EQ(wrapper.use_count(), 1);  // no reference stays behind
    EXPECT_THROW(pair.a.release_compressed(wrapper), ivra::IvraStdException);
    EXPECT_THROW(pair.a.send_nop(nullptr), ivra::IvraNullPointerException);
    EXPECT_THROW(pair.a.get_zulk_context(), ivra::IvraRuntimeException);

    pair.a.send_welcome(message(proto::msg::KyvpWelcomeMessage{}));
    bool end = false;
    EXPECT_THROW(pair.b.receive_message(end, every_kind), KyvpMessageException);
    pair.a.send_nop(nop());
    EXPECT_THROW(pair.b.receive_message(end, {KyvtMessageKind::response}), ivra::IvraNullPointerException);
}

TEST(Loopback, WelcomeWaitsForTheNextMessageAndRefusesAnotherKind) {
    KyvtLocalLoopbackPair pair;
    KyvtMessage welcome = message(proto::msg::KyvpWelcomeMessage{});
    std::thread server([&] { pair.b.send_welcome(welcome); });
    EXPECT_EQ(pair.a.receive_welcome(), welcome);
    server.join();

    pair.b.send_hello(message(proto::msg::KyvpHelloMessage{}));
    try {
        pair.a.receive_welcome();
        ADD_FAILURE() << "took a hello for a welcome";
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The receive message is not a welcome message.");
    }
}

TEST(Loopback, ClosingEndsAWaitForTheOpeningMessageButKeepsWhatWasQueued) {
    KyvtLocalLoopbackPair pair;
    KyvtMessage got = nop();
    std::thread waiter([&] { got = pair.b.receive_hello(); });
    pair.b.close();  // the peer failed: no hello will come
    waiter.join();
    EXPECT_EQ(got, nullptr);

    KyvtLocalLoopbackPair queued;
    KyvtMessage hello = message(proto::msg::KyvpHelloMessage{});
    queued.a.send_hello(hello);
    queued.b.close();
    EXPECT_EQ(queued.b.receive_hello(), hello);
}

TEST(Loopback, FullQueueBlocksTheSenderUntilThePeerTakesAMessage) {
    KyvtLocalLoopbackQueue out, back;
    const std::uint64_t one = nop()->get_encoded_length();
    out.set_capacity(one + 1);
    ASSERT_TRUE(out.push(nop()));
    ASSERT_TRUE(out.push(nop()));  // below the capacity: taken whatever its size
    EXPECT_EQ(out.total(), 2 * one);
    KyvtMessage blocked = nop(0x40);
    EXPECT_FALSE(out.push(blocked));

    KyvtLocalLoopback sender(out, back);
    const pid_t main_thread = ::gettid();
    std::thread taker([&] {
        test::wait_until_blocked(main_thread);  // the sender waits for room
        out.pop();
        out.pop();
    });
    sender.send_nop(blocked);
    taker.join();
    EXPECT_EQ(out.pop(), blocked);
}

// After an abort no sender waits: the file data queued and sent from then on is dropped, and the other messages
// pass in their order whatever the total.
TEST(Loopback, AbortDropsTheFileDataAndEndsTheWaitForRoom) {
    KyvtLocalLoopbackQueue out, back;
    const KyvtMessage chunk = message(proto::msg::KyvpSingleDataChunkMessage{});
    out.set_capacity(1);
    ASSERT_TRUE(out.push(chunk));

    KyvtLocalLoopback sender(out, back);
    const pid_t main_thread = ::gettid();
    std::thread aborter([&] {
        test::wait_until_blocked(main_thread);  // the sender waits for room
        out.abort();
    });
    sender.send_nop(nop(0x80));
    aborter.join();
    EXPECT_EQ(chunk.use_count(), 1);  // the queued chunk was dropped
    sender.send_data_chunk(chunk);
    EXPECT_EQ(chunk.use_count(), 1);  // and so is one sent now
    sender.send_signal(0x9FFD);
    EXPECT_EQ(out.pop()->get<proto::msg::KyvpNopMessage>()->code, 0x80);
    const KyvtMessage signal = out.pop();
    ASSERT_TRUE(signal && signal->header.reset);
    EXPECT_EQ(signal->header.reset->value, 0x9FFD);
    EXPECT_EQ(out.pop(), nullptr);
}

}  // namespace
}  // namespace kyv
