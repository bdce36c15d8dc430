/*
 * Simulates a slow, lossy link with one background thread and two loopback sockets, one facing the
 * client and one facing the target. Each datagram read is first noted for the statistics, then
 * either dropped or put into a queue sorted by release time, from which the same loop sends it
 * once it is due. The client's address is learned from what arrives at the front socket. Other
 * threads reach the running relay only through atomics and a mutex-guarded copy of the
 * observations.
 */
#include "zulk/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace kyv::zulk::test {

namespace {

std::uint64_t now_us() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Non-blocking, because run() reads each socket until recvfrom fails. The large buffers are a
// request the kernel may cap; they make it less likely that a burst is lost in the kernel, where
// dropped_ would not count it.
int open_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay socket");
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("relay bind");
    return fd;
}

struct Held {
    std::uint64_t release = 0;
    std::uint64_t order = 0;
    bool to_target = false;
    std::vector<std::uint8_t> bytes;
    // Reversed by std::greater, this puts the earliest release on top of the queue. Equal times
    // fall back to admission order, so datagrams due in the same microsecond are not swapped.
    bool operator>(const Held& o) const { return release != o.release ? release > o.release : order > o.order; }
};

}  // namespace

Relay::Relay(std::uint16_t target_port, RelayConfig config) : config_(config), target_port_(target_port) {
    front_ = open_socket();
    back_ = open_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: run() uses both sockets at once, and port_ is already set when the constructor
    // returns.
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // The thread must have ended before the descriptors are closed. It sees the flag within about
    // one poll timeout, 10 ms at most; datagrams still queued are discarded.
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
}

RelayObservation Relay::observed() const {
    std::lock_guard lock(observed_mutex_);
    return observed_;
}

// Reads the little-endian zulk header: the type word (0xf1ac2e00 | kind) and the sequence at 8.
void Relay::observe(bool from_client, const std::uint8_t* d, std::size_t size) {
    if (size < 16) return;
    auto le = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        // Starts at the highest byte, so the bytes 07 2e ac f1 become 0xf1ac2e07, which is kind
        // 0x07.
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + static_cast<std::size_t>(i)];
        return v;
    };
    const std::uint64_t word = le(0, 4);
    if ((word & 0xFFFFFF00u) != 0xf1ac2e00u) return;
    const unsigned kind = static_cast<unsigned>(word & 0xFF);
    const std::uint64_t seq = le(8, 8);
    std::lock_guard lock(observed_mutex_);
    if (from_client) {
        ++observed_.client_datagrams;
        if (kind == 0x01) {  // SYN: the client's stream starts at its sequence
            target_ack_ = client_data_end_ = seq;
            ack_known_ = true;
        } else if (kind == 0x07) {
            observed_.largest_data = std::max(observed_.largest_data, size);
            // The payload follows a 16-byte header: sequence 5000 in a 1016-byte datagram ends at
            // 6000. The maximum keeps a retransmission from moving the end back.
            client_data_end_ = std::max(client_data_end_, seq + (size - 16));
        } else if (kind == 0x08 && size >= 44) {
            observed_.client_window = le(24, 8);
        }
    } else if ((kind == 0x08 || kind == 0x09 || kind == 0x0A) && size >= 24) {
        // Reports can arrive out of order, so an older acknowledgement must not lower the value.
        target_ack_ = std::max(target_ack_, seq);
    }
    // The comparison also guards the unsigned subtraction. With data up to 6000 and an
    // acknowledgement of 5200, 800 bytes are outstanding.
    if (ack_known_ && client_data_end_ > target_ack_)
        observed_.most_outstanding = std::max(observed_.most_outstanding, client_data_end_ - target_ack_);
}

void Relay::run() {
    std::mt19937_64 random(config_.seed);
    std::uniform_real_distribution<double> chance(0, 1);
    std::priority_queue<Held, std::vector<Held>, std::greater<>> queue;
    std::uint64_t order = 0;
    // When each direction's link becomes idle, in microseconds: index 0 towards the target, 1
    // towards the client.
    std::uint64_t free_at[2] = {0, 0};
    sockaddr_in client{};
    bool have_client = false;
    std::vector<std::uint8_t> buffer(65'536);

    // Copies the bytes out of the shared buffer, so it has to run before the next recvfrom.
    auto admit = [&](bool to_target, std::size_t size) {
        const std::uint64_t now = now_us();
        if (chance(random) < config_.loss) {
            ++dropped_;
            return;
        }
        // Each copy passes the rate limit by itself and uses link time of its own; one copy may be
        // dropped while the other goes through.
        const int copies = chance(random) < config_.duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            // A link serialises each datagram behind the ones it still holds, then delays it by its propagation.
            std::uint64_t sent = now;
            if (config_.rate != 0) {
                std::uint64_t& free = free_at[to_target ? 0 : 1];
                const std::uint64_t start = std::max(free, now);
                if (start - now > config_.queue_us) {
                    ++dropped_;
                    continue;
                }
                // At 12,500,000 bytes per second, 1,250 bytes occupy the link for 100 µs, and the
                // next datagram starts behind them.
                free = sent = start + size * 1'000'000 / config_.rate;
            }
            std::uint64_t release = sent + config_.delay_us;
            // The added one makes reorder_us itself possible and avoids a modulo by zero when it
            // is 0.
            if (chance(random) < config_.reorder) release += random() % (config_.reorder_us + 1);
            queue.push({release, order++, to_target, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size)});
        }
    };

    const auto stop_at = now_us() + 600'000'000;  // a relay never outlives ten minutes
    while (!stop_ && now_us() < stop_at) {
        int timeout = 10;
        if (!queue.empty()) {
            const std::uint64_t now = now_us();
            // Rounded down to whole milliseconds so that poll does not oversleep: 2,700 µs gives 2
            // ms, and the remainder is spent in polls with timeout 0.
            timeout = queue.top().release <= now ? 0 : static_cast<int>((queue.top().release - now) / 1000);
            timeout = std::min(timeout, 10);
        }
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        for (int side = 0; side < 2; ++side) {
            // The cap returns to the queue after 256 datagrams, so a flood on one side cannot hold
            // up the other side or the releases that are due.
            for (int n = 0; n < 256; ++n) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t got = ::recvfrom(side == 0 ? front_ : back_, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &len);
                if (got < 0) break;
                if (side == 0) {
                    client = from;
                    have_client = true;
                }
                observe(side == 0, buffer.data(), static_cast<std::size_t>(got));
                admit(side == 0, static_cast<std::size_t>(got));
            }
        }
        const std::uint64_t now = now_us();
        while (!queue.empty() && queue.top().release <= now) {
            // A reference into the queue, valid only until the pop below.
            const Held& h = queue.top();
            if (h.to_target && target_port_ != 0) {
                const sockaddr_in target = loopback(target_port_);
                ::sendto(back_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                         sizeof target);
                ++forwarded_;
            } else if (have_client) {
                ::sendto(front_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                         sizeof client);
                ++forwarded_;
            }
            queue.pop();
        }
    }
}

}  // namespace kyv::zulk::test
