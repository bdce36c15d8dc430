// The instance's UDP socket: non-blocking, with batched sending and receiving. Packets that the session thread
// builds are queued in a SendBatch and leave together with sendmmsg; runs of equal-sized datagrams to one peer go
// as one segmented send where the kernel offers UDP segmentation offload.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/bytes.h"
#include "zulk/packet.h"

namespace kyv::zulk {

// A peer's socket address: IPv4 or IPv6, the port in host order.
struct PeerAddress {
    int family = AF_INET;
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first 4 bytes
    std::uint16_t port = 0;

    socklen_t to_sockaddr(sockaddr_storage& out) const;
    static PeerAddress from_sockaddr(const sockaddr_storage& in);
    bool operator==(const PeerAddress&) const = default;
    // The IPv4 address as a host-order number, for log lines.
    std::uint32_t ipv4_host() const {
        return (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
               (std::uint32_t{address[2]} << 8) | address[3];
    }
};

class UdpSocket {
  public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // Opens a non-blocking datagram socket of the family with the instance's buffer sizes. -1 with errno.
    int open(int family);
    void close();
    int fd() const { return fd_; }

    // One datagram now, waiting out a full socket buffer for at most 1 ms per try and 100 tries.
    // The bytes sent, or -1 with errno.
    long send_one(const PeerAddress& to, ivra::ByteView datagram) const;

    // Up to `count` datagrams into the buffers; returns how many arrived (0 when none is waiting).
    struct Received {
        std::size_t size = 0;
        bool truncated = false;
        PeerAddress from;
    };
    int receive_batch(std::span<std::uint8_t> buffers, std::size_t stride, std::span<Received> out);

    bool segmentation() const { return segmentation_; }
    void disable_segmentation() { segmentation_ = false; }

  private:
    int fd_ = -1;
    bool segmentation_ = true;
};

// Datagrams queued by the session thread, flushed before it lets go of the instance.
class SendBatch {
  public:
    static constexpr std::size_t capacity = 64;

    explicit SendBatch(UdpSocket& socket);
    // A buffer of datagram_capacity bytes for the next datagram to `to`; flushes first when full.
    std::uint8_t* next(const PeerAddress& to);
    // Queues the datagram built in the buffer that next() returned.
    void commit(std::size_t size);
    // Sends everything queued; datagrams that the socket refuses after a short wait count as lost on the path.
    void flush();
    std::size_t pending() const { return count_; }

  private:
    UdpSocket& socket_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    std::array<std::size_t, capacity> sizes_{};
    std::array<PeerAddress, capacity> peers_{};
    std::size_t count_ = 0;
};

}  // namespace kyv::zulk
