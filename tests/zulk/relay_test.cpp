// The test relay as a link: a datagram leaves once the ones before it have passed at the link's rate, and arrives
// one delay after that.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "zulk/relay.h"

namespace kyv::zulk::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Socket() {
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = address(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    static sockaddr_in address(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
};

// A burst of 100 datagrams of 1,250 bytes into a 100 Mbit/s link with 10 ms delay: the i-th cannot arrive before
// (i + 1) × 100 µs of serialisation plus the delay. Lateness is allowed (a loaded machine), earliness is the fault.
TEST(ZulkRelay, ABurstArrivesSpacedAtTheLinksRate) {
    Socket target;
    Socket sender;
    Relay relay(target.port, {.delay_us = 10'000, .rate = 12'500'000, .queue_us = 100'000});
    constexpr int count = 100;
    constexpr std::size_t size = 1'250;
    std::vector<std::uint8_t> datagram(size, 0x5a);
    const sockaddr_in to = Socket::address(relay.port());
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(::sendto(sender.fd, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(size));

    std::vector<Clock::duration> arrivals;
    const Clock::time_point give_up = start + std::chrono::seconds(20);
    std::vector<std::uint8_t> buffer(65'536);
    while (arrivals.size() < static_cast<std::size_t>(count) && Clock::now() < give_up) {
        pollfd p{target.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(target.fd, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(size))
            arrivals.push_back(Clock::now() - start);
    }
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(count)) << "dropped " << relay.dropped();
    for (int i = 0; i < count; ++i) {
        const auto earliest = std::chrono::microseconds(10'000 + (i + 1) * 100);
        EXPECT_GE(arrivals[static_cast<std::size_t>(i)], earliest) << "datagram " << i;
    }
}

}  // namespace
}  // namespace kyv::zulk::test
