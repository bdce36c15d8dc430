// A plain UDP socket on 127.0.0.1 that plays the far end of a session byte by byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "zulk/harness.h"
#include "zulk/packet.h"

namespace kyv::zulk::test {

// Owns the descriptor until the destructor closes it. The calls share last_from: a received
// datagram overwrites it with its sender, and send() goes to whatever it holds, so a peer that
// speaks first has to use send_to().
struct RawPeer {
    int fd = -1;
    std::uint16_t port = 0;
    sockaddr_in last_from{};

    // The constructor does not throw when bind fails, for instance on an address the machine
    // lacks, so this flag has to be checked before the port is relied on.
    bool bound = false;

    // Bound to a free port of 127.0.0.1, or of another loopback address (host order).
    explicit RawPeer(std::uint32_t address = INADDR_LOOPBACK) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback_address(0);
        a.sin_addr.s_addr = htonl(address);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawPeer() { ::close(fd); }

    // The next datagram within the time limit.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both come back as nullopt.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // Larger than any UDP payload over IPv4, so nothing is cut off before the resize to the
        // real length.
        std::vector<std::uint8_t> d(65'536);
        socklen_t len = sizeof last_from;
        const ssize_t n = ::recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&last_from), &len);
        if (n < 0) return std::nullopt;
        d.resize(static_cast<std::size_t>(n));
        return d;
    }
    // The next datagram of one kind, skipping others, within the time limit.
    std::optional<std::vector<std::uint8_t>> receive_kind(Kind kind, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The cast rounds down, so the extra millisecond keeps the last fraction from becoming
            // a busy loop: with 0.4 ms left, poll waits 1 ms instead of 0.
            auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
            // Datagrams skipped here have still replaced last_from.
            if (d && d->size() >= 4 && (*d)[0] == static_cast<std::uint8_t>(kind)) return d;
        }
        return std::nullopt;
    }
    void send_to(const std::vector<std::uint8_t>& d, std::uint16_t to_port) {
        last_from = loopback_address(to_port);
        send(d);
    }
    void send(const std::vector<std::uint8_t>& d) const {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&last_from), sizeof last_from);
    }
};

inline std::vector<std::uint8_t> signal_bytes(Kind kind, std::uint16_t id, std::uint64_t seq, std::uint64_t v1,
                                              std::uint64_t v2) {
    std::vector<std::uint8_t> d(signal_size);
    build_signal(d.data(), kind, test_vport, id, seq, v1, v2);
    return d;
}

inline std::vector<std::uint8_t> data_bytes(std::uint16_t id, std::uint64_t seq, std::size_t length, std::uint64_t salt,
                                            std::uint64_t base) {
    std::vector<std::uint8_t> d(header_size + length);
    build_header(d.data(), Kind::data, test_vport, id, seq);
    // The pattern follows the position in the stream, not in the datagram: with base 1000 and seq
    // 1500 the first byte is pattern 500, so repeated or overlapping segments agree on every byte.
    for (std::size_t i = 0; i < length; ++i) d[header_size + i] = pattern_byte(seq - base + i, salt);
    return d;
}

}  // namespace kyv::zulk::test
