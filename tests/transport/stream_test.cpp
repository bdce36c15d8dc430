#include <gtest/gtest.h>

#include <sys/socket.h>

#include <numeric>
#include <thread>

#include "base/exception.h"
#include "platform/signals.h"
#include "proto/struct/header.h"
#include "runtime/bytes.h"
#include "support.h"
#include "transport/io_exception.h"
#include "transport/tcp_util.h"
#include "transport/util_holder.h"

namespace kyv {
namespace {

namespace platform = ivra::platform;

ivra::Bytes pattern(std::size_t n) {
    ivra::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

void send_all(const platform::Socket& s, ivra::ByteView data) {
    int error = 0;
    while (!data.empty()) {
        long n = platform::send_some(s.fd(), data.data(), data.size(), error);
        ASSERT_GT(n, 0) << error;
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

ivra::Bytes receive_exactly(const platform::Socket& s, std::size_t n) {
    ivra::Bytes b(n);
    std::size_t got = 0;
    int error = 0;
    while (got < n) {
        long r = platform::receive_some(s.fd(), b.data() + got, n - got, error);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
}

struct TcpStream : ::testing::Test {
    test::SocketPair pair = test::connected_pair();
    KyvtSocketUtil util{std::move(pair.client)};
    TransportStream& stream = util.stream();
};

TEST_F(TcpStream, EndOfStreamBetweenMessagesIsZeroAndInsideOneIsAnError) {
    std::uint8_t buffer[8];
    EXPECT_EQ(stream.read({buffer, 0}, true), 0u);
    send_all(pair.server, pattern(2));
    pair.server.reset();
    try {
        stream.read(buffer, true);
        ADD_FAILURE() << "read past the end";
    } catch (const KyvtIOException& e) {
        EXPECT_EQ(e.message(), L"Unexpected end of stream in receiving on a socket.");
    }
    test::SocketPair other = test::connected_pair();
    KyvtSocketUtil closed_early(std::move(other.client));
    other.server.reset();
    EXPECT_EQ(closed_early.stream().read(buffer, true), 0u);
}

TEST_F(TcpStream, SmallAndLargeReadsDeliverEveryByteInOrder) {
    const ivra::Bytes sent = pattern(300'000);
    std::thread writer([&] { send_all(pair.server, sent); });
    ivra::Bytes got(sent.size());
    std::size_t at = 0;
    for (std::size_t n : {1u, 15u, 70'000u, 3u, 65'536u, 100'000u}) {  // large reads go past the receive buffer
        ASSERT_EQ(stream.read({got.data() + at, n}, at == 0), n);
        at += n;
    }
    const std::size_t some = stream.read_some({got.data() + at, got.size() - at});
    ASSERT_GT(some, 0u);
    at += some;
    ASSERT_EQ(stream.read({got.data() + at, got.size() - at}, false), got.size() - at);
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(util.statistics().rx_bytes_locked(), sent.size());
}

TEST_F(TcpStream, WritesSmallPiecesAndLargeBlocksInOrder) {
    const ivra::Bytes data = pattern(250'000);
    ivra::Bytes received;
    std::thread reader([&] { received = receive_exactly(pair.server, data.size()); });
    ivra::ByteView all(data);
    stream.write(all.subspan(0, 10));
    stream.write(all.subspan(10, 100'000));  // fills the buffer, flushes, stages the rest
    stream.flush();
    stream.write(all.subspan(100'010, 80'000));  // empty buffer: straight to the socket
    stream.write(all.subspan(180'010));
    stream.flush();
    reader.join();
    EXPECT_EQ(received, data);
    EXPECT_EQ(util.statistics().tx_bytes_locked(), data.size());
}

TEST_F(TcpStream, ClosingFromAnotherThreadWakesABlockedReader) {
    std::uint8_t buffer[4];
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        reader_tid = ::gettid();
        try {
            EXPECT_EQ(stream.read(buffer, true), 0u);
        } catch (const KyvtIOException&) {
            // woken inside its receive
        }
    });
    while (reader_tid == 0) std::this_thread::yield();
    test::wait_until_blocked(reader_tid);
    stream.just_close();
    reader.join();
    EXPECT_TRUE(stream.is_closed());
    try {
        stream.read(buffer, true);
        ADD_FAILURE() << "read a closed socket";
    } catch (const KyvtIOException& e) {
        EXPECT_EQ(e.message(), L"No socket is bound at _recv.");
    }
}

TEST_F(TcpStream, ConcurrentClosersCloseOnce) {
    test::LogCapture log(ivra::LogLevel::debug);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { stream.just_close(); });
    for (auto& t : closers) t.join();
    stream.close(false, false);
    EXPECT_EQ(log.count(L"just_close done"), 1u);
    EXPECT_EQ(log.count(L"just_close close_performed"), 1u);
    EXPECT_TRUE(stream.is_closed());
}

TEST_F(TcpStream, OrderlyCloseWaitsForTheSenderAndFlushesAbortDoesNeither) {
    for (bool abort : {false, true}) {
        test::SocketPair p = test::connected_pair();
        KyvtSocketUtil u(std::move(p.client));
        test::LogCapture log;
        const ivra::Bytes staged = pattern(100);
        u.stream().write(staged);  // staged, not yet sent
        std::atomic<pid_t> closer_tid{0};
        std::thread closer([&] {
            closer_tid = ::gettid();
            u.stream().close(abort, true);
        });
        while (closer_tid == 0) std::this_thread::yield();
        if (!abort) test::wait_until_blocked(closer_tid);  // waits for the sender to finish
        u.stream().set_sender_finished();
        closer.join();
        EXPECT_EQ(receive_exactly(p.server, 200), abort ? ivra::Bytes{} : staged);
        EXPECT_EQ(log.count(L"Flushing sending buffer ..."), abort ? 0u : 1u);
        EXPECT_TRUE(u.stream().is_closed());
    }
}

// A signal written from another thread, or the flush of an orderly close, while the sender's flush is stuck in a full
// socket: the staged bytes still leave once, in order.
TEST_F(TcpStream, ACloseDuringAStuckFlushSendsTheStagedBytesOnce) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(static_cast<int>(util.stream().handle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(pair.server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const ivra::Bytes staged = pattern(KyvtBuffer::capacity - 1);
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = ::gettid();
        stream.write(staged);
        stream.flush();  // more than the socket holds: stuck until the peer reads
    });
    while (writer_tid == 0) std::this_thread::yield();
    test::wait_until_blocked(writer_tid);
    stream.set_sender_finished();
    std::atomic<pid_t> closer_tid{0};
    std::thread closer([&] {
        closer_tid = ::gettid();
        stream.close(false, false);
    });
    while (closer_tid == 0) std::this_thread::yield();
    test::wait_until_blocked(closer_tid);
    const ivra::Bytes received = receive_exactly(pair.server, 2 * staged.size());  // to the end of the stream
    writer.join();
    closer.join();
    EXPECT_EQ(received.size(), staged.size());
    EXPECT_TRUE(received == staged);
}

TEST(SendTimeOut, MonitoredSendTimesOutAndAnUnmonitoredOneFailsAsAnError) {
    for (bool monitored : {true, false}) {
        test::SocketPair p = test::connected_pair();  // the peer never reads
        KyvtSocketUtil u(std::move(p.client));
        u.set_timeout(1, 0);
        test::LogCapture log(ivra::LogLevel::debug);
        u.stream().set_timeout_monitor_sending(monitored);
        // TCP shows the flag it stores: monitoring off.
        EXPECT_EQ(log.count(monitored ? L"set_timeout_monitor_sending 0" : L"set_timeout_monitor_sending 1"), 1u);
        const ivra::Bytes block = pattern(1 << 20);
        try {
            for (;;) u.stream().send(block);
        } catch (const KyvtIOException& e) {
            EXPECT_EQ(e.message(),
                      monitored ? L"A transport on a socket was timed out." : L"Socket error in sending on a socket.");
        }
    }
}

TEST(ReceiveTimeOut, IsAnEighthOfTheTransferTimeOut) {
    struct Case {
        std::uint32_t t, specified, seconds;
    };
    for (const Case& c :
         {Case{0, 0, 0}, Case{7, 0, 1}, Case{15, 0, 1}, Case{16, 0, 2}, Case{2, 3, 2}, Case{20, 3, 3}}) {
        EXPECT_EQ(TransportStream::receive_timeout_seconds(c.t, c.specified), c.seconds) << c.t << "/" << c.specified;
    }
}

TEST(ShortReceiveTimeOut, FollowsTheRoundTripWithinAnEighthOfTheTimeOut) {
    struct Case {
        std::optional<std::uint32_t> rtt;
        std::uint32_t t, usec;
    };
    for (const Case& c :
         {Case{std::nullopt, 60, 500'000}, Case{30'000, 60, 64'000}, Case{900'000, 60, 900'000},
          Case{std::nullopt, 0, 500'000}, Case{3'000'000, 0, 1'000'000}, Case{9'000'000, 64, 8'000'000}}) {
        EXPECT_EQ(short_receive_timeout_usec(c.rtt, c.t), c.usec) << c.t;
    }
}

TEST_F(TcpStream, SilentPeerTimesOutAfterTheTransferTimeOut) {
    util.set_timeout(1, 0);
    std::uint8_t buffer[4];
    try {
        stream.read(buffer, false);
        ADD_FAILURE() << "read from a silent peer";
    } catch (const KyvtIOException& e) {
        EXPECT_EQ(e.message(), L"A transport on a socket was timed out.");
    }
}

TEST_F(TcpStream, ShortReceiveTimeOutEndsOnlyAnIdleWait) {
    util.set_timeout(60, 0);
    util.set_short_recv_timeout();
    std::uint8_t buffer[4];
    EXPECT_THROW(stream.read(buffer, true), KyvtTimeoutException);
    send_all(pair.server, pattern(4));
    EXPECT_EQ(stream.read(buffer, true), 4u);
}

TEST_F(TcpStream, CaughtSignalStopsAReceiveWithTheAbortReason) {
    util.set_timeout(8, 0);  // wakes every second
    stream.set_signal_handling(true);
    ivra::platform::request_stop(15);
    std::uint8_t buffer[4];
    try {
        stream.read(buffer, false);
        ADD_FAILURE() << "read from a silent peer";
    } catch (const KyvpException& e) {
        EXPECT_EQ(e.get_code(), Reason::application_aborted);
    }
    ivra::platform::request_stop(0);
}

TEST_F(TcpStream, LimitedSendTakesOnlyTheGrantedPart) {
    stream.setup_bwmgt(1'000'000, -1, nullptr, nullptr, false, false);  // 31,250 bytes per slice
    const ivra::Bytes data = pattern(40'000);
    EXPECT_EQ(stream.send(data), 31'250u);
    ivra::Bytes received;
    std::thread reader([&] { received = receive_exactly(pair.server, 31'250 + data.size()); });
    stream.write(data);
    stream.flush();  // waits for the next slice for the rest
    reader.join();
    EXPECT_EQ(received.size(), 31'250 + data.size());
    EXPECT_EQ(util.statistics().tx_acquired_bytes, 31'250 + data.size());

    stream.setup_bwmgt(1'000'000, -1, nullptr, nullptr, false, true);  // bandwidth off: all at once
    EXPECT_EQ(stream.send(data), data.size());
}

TEST_F(TcpStream, ExtendedStatisticsGiveTheRoundTripTime) {
    auto stats = query_extended_stats(util.socket());
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->cwnd_bytes.has_value());
    EXPECT_GT(stats->rtt_usec.value_or(0), 0u);
    // The round-trip time itself, not its variance (an idle connection keeps both as they are).
    platform::TcpFacts facts;
    ASSERT_EQ(platform::tcp_facts(static_cast<int>(util.socket()), facts), 0);
    ASSERT_NE(facts.round_trip_usec, facts.round_trip_variance_usec);
    EXPECT_EQ(stats->rtt_usec, facts.round_trip_usec);
    EXPECT_FALSE(query_extended_stats(-1).has_value());
    EXPECT_EQ(util.descriptions().kind, L"TCP");
    EXPECT_EQ(util.descriptions().peer.rfind(L"127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

TEST(UtilHolder, WholeMessagesFromTwoThreadsNeverInterleave) {
    test::SocketPair pair = test::connected_pair();
    KyvtTxCtrlEndPointUtil holder(std::make_unique<KyvtSocketUtil>(std::move(pair.client)));
    constexpr std::size_t message_size = 70'000;  // more than the send buffer: each leaves in several sends
    constexpr int messages = 20;
    ivra::Bytes received;
    std::thread reader([&] { received = receive_exactly(pair.server, 2 * messages * message_size); });
    auto sender = [&](std::uint8_t fill) {
        const ivra::Bytes body(message_size / 7, fill);
        for (int i = 0; i < messages; ++i) {
            holder.send_message([&] {
                for (int piece = 0; piece < 7; ++piece) holder.write(body);
            });
        }
    };
    std::thread a(sender, std::uint8_t{0xAA});
    std::thread b(sender, std::uint8_t{0xBB});
    a.join();
    b.join();
    reader.join();
    ASSERT_EQ(received.size(), 2 * messages * message_size);
    for (std::size_t at = 0; at < received.size(); at += message_size) {
        const ivra::ByteView message(received.data() + at, message_size);
        EXPECT_EQ(std::count(message.begin(), message.end(), message[0]), static_cast<long>(message_size)) << at;
    }
}

}  // namespace
}  // namespace kyv
