// The WebSocket variant against a real listening side on 127.0.0.1: the stream both ways, the end of a stream
// after the last bytes, TLS with a test CA, the proxy bypass rules and a proxy that asks for credentials.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "transport/digest_proxy.h"
#include "zulk/proxy_digest.h"
#include "zulk/ws_api.h"
#include "zulk/ws_fixtures.h"
#include "zulk/ws_proxy.h"

namespace kyv::zulk::test {
namespace {

// The stream itself, over plain WebSocket and over TLS, where a channel of the connection's own reads and writes the
// socket.
class WsStream : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            certificates_ = std::make_unique<Certificates>();
            ASSERT_TRUE(certificates_->made);
            const std::string cert = certificates_->path("server.pem");
            const std::string key = certificates_->path("server.key");
            server_ = std::make_unique<WsServer>(cert.c_str(), key.c_str());
        } else {
            server_ = std::make_unique<WsServer>();
        }
        ASSERT_NE(server_->port, 0);
    }

    // To the listener, or to `to`, a port that leads to it.
    int connect(std::uint16_t to = 0) const {
        WsSettings s = direct_settings();
        if (certificates_) {
            s.tls = true;
            s.ca_file = certificates_->path("ca.pem");
            s.skip_host_check = true;  // the certificate names localhost
        }
        return zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", to != 0 ? to : server_->port, {});
    }
    int accept() const { return server_->accept(); }
    std::uint16_t port() const { return server_->port; }

  private:
    std::unique_ptr<Certificates> certificates_;
    std::unique_ptr<WsServer> server_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tls" : "plain"; });

TEST_P(WsStream, PeerThatSendsAndClosesAtOnceIsReadToTheLastByteThenEnds) {
    const int client = connect();
    ASSERT_GE(client, 0) << errno;
    const int accepted = accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(zulk_ws_port(client), port());
    // The descriptor given for the connection's statistics is its TCP socket, over TLS too, where the library polls
    // an event in its place.
    for (const bool listening_side : {false, true}) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = zulk_ws_socket(listening_side ? accepted : client);
        const int got = listening_side ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ASSERT_EQ(got, 0) << errno;
        EXPECT_EQ(ntohs(address.sin_port), port());
    }

    const auto request = pattern(300'001, 3);
    ASSERT_EQ(send_all(client, request), 0);
    std::vector<std::uint8_t> got(request.size());
    std::size_t done = 0;
    while (done < got.size()) {
        const int n = zulk_ws_recv(accepted, got.data() + done, static_cast<int>(got.size() - done));
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, request);

    const auto answer = pattern(1 << 20, 5);
    ASSERT_EQ(send_all(accepted, answer), 0);
    EXPECT_EQ(zulk_ws_release(accepted), 0);  // closes once the send ring has left
    // Read only once the client's library has seen the close: the bytes still in the ring come first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!zulk_ws_closed(client) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(zulk_ws_closed(client));
    int last = -1;
    EXPECT_EQ(receive_to_end(client, last), answer);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(zulk_ws_recv(client, got.data(), 10), 0);
    char one = 0;
    EXPECT_EQ(zulk_ws_send(client, &one, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(zulk_ws_release(client), 0);
    EXPECT_EQ(zulk_ws_release(client), -1);
}

TEST_P(WsStream, AReaderThatFallsBehindHoldsTheSenderBackWithoutLosingBytes) {
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    // More than both rings hold: the receiver pauses reading from the network until the reader catches up. The
    // sender closes only once the reader has every byte, so that the last of them come after a pause with nothing
    // behind them on the network. Bytes that a read left in a buffer, where the library's poll does not see them,
    // would wait for its poll time-out of about 30 s each time: here the reading and the release take milliseconds.
    const auto data = pattern(25 << 20, 9);
    std::atomic<pid_t> sender_tid{0};
    std::atomic<bool> all_read{false};
    std::chrono::steady_clock::duration release_took{};
    std::thread sender([&] {
        sender_tid = ::gettid();
        send_all(client, data);
        while (!all_read.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        zulk_ws_release(client);
        release_took = std::chrono::steady_clock::now() - start;
    });
    // Start reading only once the sender waits for room: both rings are full by then.
    while (sender_tid.load() == 0) std::this_thread::yield();
    wait_until_waiting(sender_tid.load());
    ASSERT_EQ(zulk_ws_set_timeouts(accepted, ws_keep_timeout, 20'000'000), 0);
    const auto reading = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> got(data.size());
    std::size_t done = 0;
    for (int n = 1; n > 0 && done < got.size();) {
        const auto wanted = static_cast<int>(std::min<std::size_t>(got.size() - done, 70'000));
        n = zulk_ws_recv(accepted, got.data() + done, wanted);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    const auto read_took = std::chrono::steady_clock::now() - reading;
    all_read = true;
    sender.join();
    EXPECT_LT(read_took, std::chrono::seconds(15));
    EXPECT_LT(release_took, std::chrono::seconds(15));
    EXPECT_EQ(done, data.size()) << "errno " << errno;
    EXPECT_TRUE(got == data);
    int last = -1;
    EXPECT_TRUE(receive_to_end(accepted, last).empty());
    EXPECT_EQ(last, 0);
    zulk_ws_release(accepted);
}

TEST_P(WsStream, AReleaseClosesWhileReceivedBytesAreUnread) {
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_EQ(send_all(accepted, pattern(1 << 20, 2)), 0);
    char byte = 0;
    ASSERT_EQ(zulk_ws_recv(client, &byte, 1), 1);  // the rest stays unread
    EXPECT_EQ(zulk_ws_release(client), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!zulk_ws_closed(accepted) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(zulk_ws_closed(accepted));
    zulk_ws_release(accepted);
}

TEST_P(WsStream, ReceiveAndSendTimeOutWithEagain) {
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_EQ(zulk_ws_set_timeouts(client, 50'000, 50'000), 0);
    char buffer[16];
    EXPECT_EQ(zulk_ws_recv(client, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    zulk_ws_release(accepted);
    zulk_ws_release(client);
    EXPECT_EQ(zulk_ws_recv(client, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_P(WsStream, ASendWaitsForRoomForTheWholeMessage) {
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_EQ(zulk_ws_set_timeouts(client, 100'000, 0), 0);
    // Nobody reads: the rings and the sockets between fill up, and a message without room waits, then gives up
    // whole. Over TLS what the socket did not take waits in the connection's channel and leaves first.
    const auto message = pattern(1 << 20, 11);
    std::size_t taken = 0;
    int result = 0;
    while ((result = zulk_ws_send(client, message.data(), static_cast<int>(message.size()))) > 0) {
        ASSERT_EQ(result, static_cast<int>(message.size()));
        taken += message.size();
        ASSERT_LT(taken, std::size_t{200} << 20);
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(taken, std::size_t{10} << 20);
    std::thread closer([&] { zulk_ws_release(client); });  // waits while the ring drains
    int last = -1;
    const auto got = receive_to_end(accepted, last);
    closer.join();
    EXPECT_EQ(last, 0);
    ASSERT_EQ(got.size(), taken);
    for (std::size_t at = 0; at < taken; at += message.size())
        ASSERT_TRUE(std::equal(message.begin(), message.end(), got.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    zulk_ws_release(accepted);
}

// The CPU time that the whole process spends over `span` while the calling thread sleeps.
std::chrono::nanoseconds process_time_over(std::chrono::milliseconds span) {
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = now();
    std::this_thread::sleep_for(span);
    return now() - before;
}

// Sends a MiB at a time from `session` until a send finds no room for a fifth of a second: towards a peer that
// reads nothing, the rings, the channels and the sockets between are then full.
void fill_towards_idle_peer(int session, unsigned salt) {
    ASSERT_EQ(zulk_ws_set_timeouts(session, 200'000, 0), 0);
    const auto message = pattern(1 << 20, salt);
    for (int n = 1; n > 0;) n = zulk_ws_send(session, message.data(), static_cast<int>(message.size()));
    ASSERT_EQ(errno, EAGAIN);
}

TEST_P(WsStream, ASocketThatHangsUpWhileTheReaderIsBehindCostsNoTime) {
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_GE(accepted, 0);
    // Nobody reads at the client: its rings and the sockets fill up, and the client takes nothing from the network.
    ASSERT_NO_FATAL_FAILURE(fill_towards_idle_peer(accepted, 4));
    // The client's socket hangs up both ways, as a reset by the peer leaves it, while nothing at the client reads
    // or writes: nobody waits on it, and the process sleeps.
    const int socket = zulk_ws_socket(client);
    ASSERT_GE(socket, 0);
    ASSERT_EQ(::shutdown(socket, SHUT_RDWR), 0);
    EXPECT_LT(process_time_over(std::chrono::milliseconds(500)), std::chrono::milliseconds(100));
    // The reader then finds what came before the end, and the end.
    int last = -1;
    EXPECT_FALSE(receive_to_end(client, last).empty());
    EXPECT_LE(last, 0);
    zulk_ws_release(client);
    zulk_ws_release(accepted);
}

// A slow link to `target` on 127.0.0.1 for one connection: what its client sends goes on at 40 KiB/s, and its
// socket takes only a few KiB ahead, so that the rest waits at the client.
class SlowLink {
  public:
    explicit SlowLink(std::uint16_t target) : target_(target) {
        listener_ = listen_on_loopback(1, port_);
        const int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLink() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    static bool send_whole(int fd, const char* data, ssize_t n) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t sent = ::send(fd, data + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += sent;
        }
        return true;
    }

    void run() const {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<char> buffer(65'536);
        bool open[2] = {::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, true};
        while (open[0] || open[1]) {
            pollfd p[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}};
            if (::poll(p, 2, 30'000) <= 0) break;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, buffer.data(), 4096, 0);
                if (n <= 0 || !send_whole(server, buffer.data(), n)) {
                    open[0] = false;
                    ::shutdown(server, SHUT_WR);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (p[1].revents != 0) {
                const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !send_whole(client, buffer.data(), n)) {
                    open[1] = false;
                    ::shutdown(client, SHUT_WR);
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_P(WsStream, ACloseOverASlowLinkWaitsWhileTheBytesMove) {
    if (!GetParam()) GTEST_SKIP() << "a plain connection holds back no more than a frame beyond its send ring";
    SlowLink link(port());
    const int client = connect(link.port());
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_GE(accepted, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(zulk_ws_socket(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // What the client sends leaves its send ring at once, and the link then takes longer than a close waits for a
    // send ring that does not move: the close waits as long as the bytes go on leaving.
    const auto data = pattern(420'000, 6);
    ASSERT_EQ(send_all(client, data), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread closer([&] { zulk_ws_release(client); });
    int last = -1;
    const auto got = receive_to_end(accepted, last);
    closer.join();
    EXPECT_EQ(last, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    zulk_ws_release(accepted);
}

// The descriptors and the threads of this process.
std::size_t entries_of(const char* folder) {
    const auto it = std::filesystem::directory_iterator(folder);
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(it), std::filesystem::end(it)));
}

TEST_P(WsStream, AReleaseThatGivesUpOnAPeerThatTakesNothingLeavesNothingBehind) {
    const std::size_t descriptors = entries_of("/proc/self/fd");
    const std::size_t threads = entries_of("/proc/self/task");
    const int client = connect();
    ASSERT_GE(client, 0);
    const int accepted = accept();
    ASSERT_GE(accepted, 0);
    // The peer reads nothing: the client's rings and queues fill, and its close never gets through.
    ASSERT_NO_FATAL_FAILURE(fill_towards_idle_peer(client, 8));
    // The release gives up once nothing has left for 10 s. Bytes may still be on their way into the peer's rings
    // when it begins (on a loaded machine for a good part of a second), and then it waits for 10 s more.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zulk_ws_release(client), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    // The peer sees the connection end, and once both are released the client's service, its channel and their
    // descriptors are gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!zulk_ws_closed(accepted) && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> buffer(1 << 20);
        zulk_ws_set_timeouts(accepted, ws_keep_timeout, 10'000);
        zulk_ws_recv(accepted, buffer.data(), static_cast<int>(buffer.size()));
    }
    EXPECT_TRUE(zulk_ws_closed(accepted));
    zulk_ws_release(accepted);
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((entries_of("/proc/self/fd") > descriptors || entries_of("/proc/self/task") > threads) &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At most as many as before: a channel of an earlier connection in this process may end meanwhile.
    EXPECT_LE(entries_of("/proc/self/fd"), descriptors);
    EXPECT_LE(entries_of("/proc/self/task"), threads);
}

TEST(WsApi, InstancesAreGivenBackByClosedAndFailedConnections) {
    WsServer server;
    for (int i = 0; i < ws_instance_capacity + 10; ++i) {
        const int client = zulk_ws_connect(zulk_ws_create_instance(direct_settings()), "127.0.0.1", server.port, {});
        ASSERT_GE(client, 0) << i;
        zulk_ws_release(server.accept());
        zulk_ws_release(client);
    }
    // A port with nothing listening on it, held by a bound socket so that no other test's server takes it meanwhile.
    struct Held {
        int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        ~Held() { ::close(socket); }
    } held;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held.socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t closed_port = ntohs(address.sin_port);
    for (int i = 0; i < ws_instance_capacity + 10; ++i) {
        WsInstance* instance = zulk_ws_create_instance(direct_settings());
        ASSERT_NE(instance, nullptr) << i;
        ASSERT_EQ(zulk_ws_connect(instance, "127.0.0.1", closed_port, {}), -1);
    }
}

// Reads exactly `n` bytes from `fd`; false at the end or on an error.
bool read_exactly(int fd, std::uint8_t* to, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::recv(fd, to + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The client's frames as a peer reads them off the wire: each message goes out as one final binary frame whose
// length takes the shortest of the three forms, masked with a fresh key that the peer takes off again.
// A listening socket on 127.0.0.1 that answers one client's upgrade by hand, so that a test reads the client's
// frames as they are on the wire.
struct RawWsPeer {
    int listening = -1;
    int peer = -1;
    std::uint16_t port = 0;
    std::thread answering;
    std::vector<std::uint8_t> with_answer;  // frames that go out in one write with the answer to the upgrade

    explicit RawWsPeer(std::vector<std::uint8_t> first_frames = {}) : with_answer(std::move(first_frames)) {
        listening = listen_on_loopback(1, port);
        answering = std::thread([this] { answer(); });
    }
    ~RawWsPeer() {
        if (answering.joinable()) answering.join();
        ::close(peer);
        ::close(listening);
    }
    // Connects a client of the ws_api protocol to it.
    int connect_client() {
        const int client = zulk_ws_connect(zulk_ws_create_instance(direct_settings()), "127.0.0.1", port, {});
        answering.join();
        return client;
    }
    // Reads one frame: checks that it is a final, masked frame (binary unless `first_byte` says otherwise) whose
    // length has its shortest form, and gives its unmasked payload and its key.
    void read_frame(std::vector<std::uint8_t>& payload, std::array<std::uint8_t, 4>& key,
                    std::uint8_t first_byte = 0x82) const {
        std::uint8_t head[2];
        ASSERT_TRUE(read_exactly(peer, head, 2));
        EXPECT_EQ(head[0], first_byte);
        ASSERT_EQ(head[1] & 0x80, 0x80);
        std::size_t said = head[1] & 0x7f;
        const int extended = said == 127 ? 8 : said == 126 ? 2 : 0;
        std::uint8_t bytes[8];
        ASSERT_TRUE(read_exactly(peer, bytes, static_cast<std::size_t>(extended)));
        if (extended > 0) said = 0;
        for (int i = 0; i < extended; ++i) said = said << 8 | bytes[i];
        EXPECT_EQ(extended, said < 126 ? 0 : said < 65'536 ? 2 : 8);
        ASSERT_TRUE(read_exactly(peer, key.data(), 4));
        payload.resize(said);
        ASSERT_TRUE(read_exactly(peer, payload.data(), payload.size()));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
    }

  private:
    void answer() {
        peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        const std::string request = kyv::test::read_request_header(peer);
        const std::string field = "Sec-WebSocket-Key: ";
        const std::size_t at = request.find(field);
        if (at == std::string::npos) return;
        const std::string key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size()) +
                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        unsigned char accept[64] = {};
        EVP_EncodeBlock(accept, digest, sizeof digest);
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Protocol: ws_api\r\nSec-WebSocket-Accept: " +
            std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
        std::vector<std::uint8_t> bytes(answer.begin(), answer.end());
        bytes.insert(bytes.end(), with_answer.begin(), with_answer.end());
        ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
};

// Whether the peer's stream ends, within 20 s.
bool ends(int fd) {
    pollfd p{fd, POLLIN, 0};
    std::uint8_t byte = 0;
    return ::poll(&p, 1, 20'000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A server's frames reach the reader byte for byte, whole or in fragments, a ping is answered with its payload and
// the server's close with its status: whether the first frames come in one write with the answer to the upgrade, so
// that they wait in the library, or after it.
TEST(WsApi, AClientTakesItsServersFramesAndAnswersPingsAndTheClose) {
    const std::vector<std::uint8_t> medium = pattern(300, 6);
    const std::vector<std::uint8_t> big = pattern(70'000, 5);
    // A binary frame, then a text message in two fragments with a ping between.
    const std::vector<std::uint8_t> first = {0x82, 3,    'a', 'b', 'c', 0x01, 2, 'd',
                                             'e',  0x89, 2,   'p', 'q', 0x80, 1, 'f'};
    // Frames with a length of 16 and of 64 bits, then a close for going away.
    const std::vector<std::uint8_t> rest = joined(
        {{0x82, 126, 0x01, 0x2c}, medium, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}, big, {0x88, 2, 0x03, 0xe9}});
    for (const bool with_answer : {true, false}) {
        SCOPED_TRACE(with_answer ? "with the answer" : "after the answer");
        RawWsPeer raw(with_answer ? first : std::vector<std::uint8_t>{});
        const int client = raw.connect_client();
        ASSERT_GE(client, 0) << errno;
        if (!with_answer) {
            ASSERT_EQ(::send(raw.peer, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
        }
        std::vector<std::uint8_t> payload;
        std::array<std::uint8_t, 4> key{};
        ASSERT_NO_FATAL_FAILURE(raw.read_frame(payload, key, 0x8a));
        EXPECT_TRUE(payload == (std::vector<std::uint8_t>{'p', 'q'}));
        ASSERT_EQ(::send(raw.peer, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
        int last = -1;
        EXPECT_TRUE(receive_to_end(client, last) == joined({{'a', 'b', 'c', 'd', 'e', 'f'}, medium, big}));
        EXPECT_EQ(last, 0);
        ASSERT_NO_FATAL_FAILURE(raw.read_frame(payload, key, 0x88));
        EXPECT_TRUE(payload == (std::vector<std::uint8_t>{0x03, 0xe9}));
        EXPECT_TRUE(ends(raw.peer));
        zulk_ws_release(client);
    }
}

// A release sends the client's close and ends the connection.
TEST(WsApi, AReleaseClosesWithAFrameOfNormalClosure) {
    RawWsPeer raw;
    const int client = raw.connect_client();
    ASSERT_GE(client, 0) << errno;
    EXPECT_EQ(zulk_ws_release(client), 0);
    std::vector<std::uint8_t> payload;
    std::array<std::uint8_t, 4> key{};
    ASSERT_NO_FATAL_FAILURE(raw.read_frame(payload, key, 0x88));
    EXPECT_TRUE(payload == (std::vector<std::uint8_t>{0x03, 0xe8}));
    EXPECT_TRUE(ends(raw.peer));
}

TEST(WsApi, AClientSendsEachMessageAsOneMaskedBinaryFrame) {
    RawWsPeer raw;
    const int client = raw.connect_client();
    ASSERT_GE(client, 0) << errno;

    std::vector<std::array<std::uint8_t, 4>> keys;
    for (const std::size_t size : {1u, 125u, 126u, 65'535u, 65'536u, 100'003u}) {
        SCOPED_TRACE(size);
        const auto message = pattern(size, static_cast<unsigned>(size));
        ASSERT_EQ(send_all(client, message), 0);
        std::vector<std::uint8_t> payload;
        std::array<std::uint8_t, 4> key{};
        ASSERT_NO_FATAL_FAILURE(raw.read_frame(payload, key));
        keys.push_back(key);
        EXPECT_TRUE(payload == message);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_GT(std::unique(keys.begin(), keys.end()) - keys.begin(), 1);
    zulk_ws_release(client);
}

TEST(WsApi, FramesCutFromAnywhereInTheSendRingCarryTheBytesInOrder) {
    RawWsPeer raw;
    const int client = raw.connect_client();
    ASSERT_GE(client, 0) << errno;
    // Messages of odd lengths past the end of the ring and around: frames start at every offset of the mask and
    // straddle the ring's wrap.
    std::vector<std::uint8_t> sent;
    std::thread sender([&] {
        for (unsigned i = 0; sent.size() < ws_ring_size + (3 << 20); ++i) {
            const auto message = pattern(65'537 + 7 * i, i);
            if (send_all(client, message) != 0) return;
            sent.insert(sent.end(), message.begin(), message.end());
        }
    });
    std::vector<std::uint8_t> got;
    const std::size_t total = [] {
        std::size_t n = 0;
        for (unsigned i = 0; n < ws_ring_size + (3 << 20); ++i) n += 65'537 + 7 * i;
        return n;
    }();
    while (got.size() < total) {
        std::vector<std::uint8_t> payload;
        std::array<std::uint8_t, 4> key{};
        ASSERT_NO_FATAL_FAILURE(raw.read_frame(payload, key));
        ASSERT_LE(payload.size(), std::size_t{131'072});
        got.insert(got.end(), payload.begin(), payload.end());
    }
    sender.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    zulk_ws_release(client);
}

// The status line of the listener's answer to a raw upgrade request that names `protocol` (none when empty).
std::string upgrade_answer(std::uint16_t port, const std::string& protocol) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        request += "\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[1024];
        for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(WsApi, AListenerTakesClientsThatNameItsProtocolOrNone) {
    WsServer server;
    EXPECT_EQ(upgrade_answer(server.port, ""), "HTTP/1.1 101 Switching Protocols");
    EXPECT_GE(server.accept(), 0);
    EXPECT_EQ(upgrade_answer(server.port, "ws_api"), "HTTP/1.1 101 Switching Protocols");
    EXPECT_GE(server.accept(), 0);
    EXPECT_NE(upgrade_answer(server.port, "chat").rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_EQ(zulk_ws_accept(server.listener.get(), 100'000), -1);
}

TEST(WsApi, AListenerHoldsAtMostThirtySessionsThatNobodyTook) {
    WsServer server;
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(zulk_ws_connect(zulk_ws_create_instance(direct_settings()), "127.0.0.1", server.port, {}));
        ASSERT_GE(clients.back(), 0) << i;
    }
    // The 31st is closed as soon as it is up, if it comes up at all.
    const int refused = zulk_ws_connect(zulk_ws_create_instance(direct_settings()), "127.0.0.1", server.port, {});
    if (refused >= 0) {
        char byte;
        EXPECT_EQ(zulk_ws_recv(refused, &byte, 1), 0);
        zulk_ws_release(refused);
    }
    std::vector<int> accepted;
    for (int i = 0; i < 30; ++i) accepted.push_back(server.accept());
    EXPECT_TRUE(std::ranges::all_of(accepted, [](int s) { return s >= 0; }));
    EXPECT_EQ(zulk_ws_accept(server.listener.get(), 100'000), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int s : accepted) zulk_ws_release(s);
    for (int s : clients) zulk_ws_release(s);
}

struct TlsCase {
    const char* name;
    const char* ca;
    const char* host;
    bool skip_host_check;
    bool allow_self_signed;
    bool connects;
};

TEST(WsApi, TlsVerifiesTheChainAndTheHostUnlessToldOtherwise) {
    const Certificates certificates;
    ASSERT_TRUE(certificates.made);
    const std::string cert = certificates.path("server.pem");
    const std::string key = certificates.path("server.key");
    WsServer server(cert.c_str(), key.c_str());
    ASSERT_NE(server.port, 0);
    const TlsCase cases[] = {
        {"right CA and name", "ca.pem", "localhost", false, false, true},
        {"wrong CA", "other.pem", "localhost", false, false, false},
        {"wrong CA, chain not checked", "other.pem", "localhost", false, true, true},
        {"wrong name", "ca.pem", "127.0.0.1", false, false, false},
        {"wrong name, name not checked", "ca.pem", "127.0.0.1", true, false, true},
    };
    for (const TlsCase& c : cases) {
        WsSettings s = direct_settings();
        s.tls = true;
        s.ca_file = certificates.path(c.ca);
        s.skip_host_check = c.skip_host_check;
        s.allow_self_signed = c.allow_self_signed;
        const int client = zulk_ws_connect(zulk_ws_create_instance(s), c.host, server.port, {});
        EXPECT_EQ(client >= 0, c.connects) << c.name;
        if (client < 0) continue;
        const int accepted = server.accept();
        std::string name, description;
        EXPECT_TRUE(zulk_ws_cipher(client, name, description)) << c.name;
        EXPECT_NE(name.find("GCM"), std::string::npos) << name;
        EXPECT_NE(description.find(name), std::string::npos) << description;
        EXPECT_NE(description.back(), '\n');
        const auto data = pattern(200'000, 1);
        ASSERT_EQ(send_all(client, data), 0);
        zulk_ws_release(client);
        int last = -1;
        EXPECT_EQ(receive_to_end(accepted, last), data) << c.name;
        zulk_ws_release(accepted);
    }
}

TEST(WsApi, NoProxyListAndDirectFlagChooseTheProxy) {
    struct Case {
        const char* host;
        const char* list;
        bool bypass;
    };
    const Case cases[] = {
        {"a.example", ".example", true}, {"example", ".example", true},        {"aexample", ".example", false},
        {"a.example", "example", true},  {"A.Example", "x.org,example", true}, {"host", "*", true},
        {"[::1]", "::1", true},          {"example.org", "", false},           {"b.org", "x.org a.org", false},
    };
    for (const Case& c : cases) EXPECT_EQ(zulk_ws_bypasses_proxy(c.host, c.list), c.bypass) << c.host << " " << c.list;

    WsSettings s;
    s.proxy = "127.0.0.1:3128";
    EXPECT_EQ(zulk_ws_choose_proxy(s, "host"), "127.0.0.1:3128");
    s.no_proxy = "*";
    EXPECT_EQ(zulk_ws_choose_proxy(s, "host"), "");
    s.no_proxy.clear();
    s.direct = true;
    EXPECT_EQ(zulk_ws_choose_proxy(s, "host"), "");
}

struct Asked {
    int count = 0;
    std::string realm;
    std::string proxy;
};

int answer_u_p(char* user, char* password, const char* proxy, const char* realm, void* argument) {
    auto* asked = static_cast<Asked*>(argument);
    ++asked->count;
    asked->realm = realm;
    asked->proxy = proxy;
    std::strcpy(user, "u");
    std::strcpy(password, "p");
    return 0;
}

TEST(WsApi, ProxyThatAsksForCredentialsGetsThemOnceAndTunnels) {
    WsServer server;
    ScriptedProxy proxy(false);
    WsSettings s;
    s.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    Asked asked;
    const int client = zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", server.port, {answer_u_p, &asked});
    ASSERT_GE(client, 0);
    EXPECT_EQ(asked.count, 1);
    EXPECT_EQ(asked.realm, "r1");
    EXPECT_EQ(asked.proxy, s.proxy);
    EXPECT_EQ(proxy.with_credentials(), 1);
    // The connection record names the port asked for, not the proxy's.
    EXPECT_EQ(zulk_ws_port(client), server.port);
    const int accepted = server.accept();
    const auto data = pattern(100'000, 4);
    ASSERT_EQ(send_all(client, data), 0);
    zulk_ws_release(client);
    int last = -1;
    EXPECT_EQ(receive_to_end(accepted, last), data);
    zulk_ws_release(accepted);
}

TEST(WsApi, ASecondRefusalOfTheProxyEndsTheConnect) {
    ScriptedProxy proxy(true);
    WsSettings s;
    s.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    Asked asked;
    EXPECT_EQ(zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", 9, {answer_u_p, &asked}), -1);
    EXPECT_EQ(asked.count, 1);
    EXPECT_EQ(proxy.with_credentials(), 1);
}

TEST(WsApi, ProxyTextsAreReadOrRefused) {
    struct Case {
        const char* text;
        bool readable;
        const char* host_port;
        const char* user;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", true, "127.0.0.1:3128", nullptr},
        {"HTTP://proxy.test:8080/", true, "proxy.test:8080", nullptr},
        {"  Http://u:p@proxy.test ", true, "proxy.test:80", "u"},
        {"[::1]:3128", true, "[::1]:3128", nullptr},
        {"https://proxy.test:443", false, "", nullptr},
        {"socks5://proxy.test:1080", false, "", nullptr},
        {"proxy.test:0", false, "", nullptr},
        {"proxy.test:99999", false, "", nullptr},
        {"proxy test:80", false, "", nullptr},
        {"", false, "", nullptr},
    };
    for (const Case& c : cases) {
        ProxyParts parts;
        EXPECT_EQ(parse_proxy(c.text, parts), c.readable) << c.text;
        if (!c.readable) continue;
        EXPECT_EQ(parts.host_port, c.host_port) << c.text;
        EXPECT_EQ(parts.has_credentials, c.user != nullptr) << c.text;
        if (c.user) {
            EXPECT_EQ(std::string(parts.user.begin(), parts.user.end()), c.user);
        }
    }
}

// The example of RFC 7616, section 3.9.1, in both algorithms; and the challenges of one field.
TEST(WsApi, DigestAnswersTheRfcExample) {
    for (const auto& [algorithm, response] :
         {std::pair{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
          std::pair{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
        const auto challenges = parse_challenges(
            std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") + algorithm +
            ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
        ASSERT_EQ(challenges.size(), 1u);
        ASSERT_TRUE(digest_supported(challenges[0]));
        const std::string header =
            digest_authorization(challenges[0], "GET", "/dir/index.html", "Mufasa", "Circle of Life",
                                 "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
        EXPECT_NE(header.find(std::string("response=\"") + response + "\""), std::string::npos) << header;
        EXPECT_NE(header.find("qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\""),
                  std::string::npos)
            << header;
        EXPECT_NE(header.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""), std::string::npos);
    }
    const auto both = parse_challenges(
        "Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\", algorithm=MD5, Digest realm=\"d\", nonce=\"n\", "
        "algorithm=SHA-256, Digest nonce=\"n\", algorithm=SHA-512-256, Negotiate");
    ASSERT_EQ(both.size(), 5u);
    EXPECT_EQ(both[0].scheme, "basic");
    EXPECT_EQ(both[0].params.at("realm"), "b");
    ASSERT_NE(choose_digest(both), nullptr);
    EXPECT_EQ(choose_digest(both)->params.at("algorithm"), "SHA-256");  // the strongest that can be answered
    EXPECT_FALSE(digest_supported(both[3]));
    EXPECT_EQ(both[4].scheme, "negotiate");
    // A qop of auth-int alone cannot be answered.
    EXPECT_FALSE(digest_supported(parse_challenges("Digest nonce=\"n\", qop=\"auth-int\"")[0]));
}

// A proxy that takes only Digest gets Digest, by the strongest algorithm it offers, whether the credentials are
// asked for or written in the proxy address, and never Basic.
TEST(WsApi, ADigestProxyGetsDigestAndNeverBasic) {
    WsServer server;
    struct Case {
        std::vector<std::string> algorithms;
        bool in_address;
        const char* chosen;
    };
    const Case cases[] = {{{"MD5", "SHA-256"}, false, "SHA-256"}, {{"MD5"}, true, "MD5"}};
    for (const Case& c : cases) {
        kyv::test::DigestProxy proxy(c.algorithms);
        WsSettings s;
        s.proxy = (c.in_address ? "http://u:p@" : "") + proxy.address();
        Asked asked;
        const int client = zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", server.port, {answer_u_p, &asked});
        ASSERT_GE(client, 0) << c.chosen;
        EXPECT_EQ(asked.count, c.in_address ? 0 : 1);
        if (!c.in_address) {
            EXPECT_EQ(asked.realm, kyv::test::DigestProxy::realm);
        }
        EXPECT_EQ(proxy.accepted(), 1);
        EXPECT_EQ(proxy.basic_seen(), 0);
        EXPECT_EQ(proxy.last_algorithm(), c.chosen);
        const int accepted = server.accept();
        const auto data = pattern(300'000, 7);
        ASSERT_EQ(send_all(client, data), 0);
        zulk_ws_release(client);
        int last = -1;
        const auto got = receive_to_end(accepted, last);
        EXPECT_EQ(got.size(), data.size()) << "last=" << last << " errno=" << errno;
        EXPECT_TRUE(got == data);
        zulk_ws_release(accepted);
    }
}

// Credentials written in the address wait until the proxy asks for them.
TEST(WsApi, CredentialsInTheAddressGoOnlyToAProxyThatAsks) {
    WsServer server;
    ScriptedProxy proxy(false);
    WsSettings s;
    s.proxy = "u:p@127.0.0.1:" + std::to_string(proxy.port());
    const int client = zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", server.port, {});
    ASSERT_GE(client, 0);
    EXPECT_EQ(proxy.with_credentials(), 1);
    EXPECT_EQ(proxy.requests(), 3);  // without, the probe, with
    const int accepted = server.accept();
    zulk_ws_release(client);
    zulk_ws_release(accepted);
}

TEST(WsApi, AProxyTextTheLibraryRefusesFailsInsteadOfConnectingDirectly) {
    WsServer server;
    WsSettings s;
    s.proxy = "127.0.0.1:notaport";
    EXPECT_EQ(zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", server.port, {}), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace kyv::zulk::test

namespace kyv::zulk::test {
namespace {

// Each test runs in a process of its own, so the environment may be set here.
TEST(WsApiEnvironment, HttpProxyOfTheEnvironmentIsUsedUnlessBypassed) {
    WsServer server;
    ScriptedProxy proxy(false);
    const std::string value = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    struct Case {
        const char* variable;
        bool direct;
        const char* no_proxy;
        bool through_proxy;
    };
    const Case cases[] = {
        {"HTTP_PROXY", false, "", true},
        {"http_proxy", false, "", true},
        {"http_proxy", true, "", false},
        {"http_proxy", false, "*", false},
    };
    for (const Case& c : cases) {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::setenv(c.variable, value.c_str(), 1);
        WsSettings s;
        s.direct = c.direct;
        if (*c.no_proxy != '\0') {
            s.proxy = value;
            s.no_proxy = c.no_proxy;
        }
        const int before = proxy.requests();
        Asked asked;
        const int client = zulk_ws_connect(zulk_ws_create_instance(s), "127.0.0.1", server.port, {answer_u_p, &asked});
        ASSERT_GE(client, 0) << c.variable << c.direct;
        EXPECT_EQ(proxy.requests() > before, c.through_proxy) << c.variable << " direct=" << c.direct;
        zulk_ws_release(server.accept());
        zulk_ws_release(client);
    }
}

}  // namespace
}  // namespace kyv::zulk::test
