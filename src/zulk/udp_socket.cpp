/*
 * Moves datagrams between the session thread and a non-blocking UDP socket. Outgoing ones are
 * built in place in the slots of a SendBatch, by next() and then commit(), and leave when flush()
 * groups them into messages for sendmmsg. If the kernel refuses a segmented message, flush() turns
 * segmentation off on the shared socket and falls back to send_one(). Incoming ones are read in
 * batches into slots of the caller's buffer. A full socket buffer is waited out in short polls
 * with a bounded number of tries, after which the data is given up.
 */
#include "zulk/udp_socket.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zulk/env.h"

#ifndef UDP_SEGMENT
// The Linux option number, for system headers that do not define it yet.
#define UDP_SEGMENT 103
#endif

namespace kyv::zulk {

namespace {
// 100 MiB for receiving and 2 MiB for sending. Linux silently caps such requests at its system
// limits, so a successful setsockopt does not prove that the full size was granted.
constexpr int receive_buffer_bytes = 104'857'600;
constexpr int send_buffer_bytes = 2'097'152;
// A segmented send carries at most this many segments and 64 KiB in all.
constexpr std::size_t max_segments = 64;
// Stays below 65,507, the largest UDP payload over IPv4 (65,535 less 20 bytes of IP header and 8
// of UDP header).
constexpr std::size_t max_segmented_bytes = 65'000;

// Waits at most 1 ms. A time-out also gives true, since poll then returns 0; the callers simply
// try their send again.
bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 1) >= 0;
}
// The failure of one datagram, logged by its kind.
void log_send_failure(const std::uint8_t* datagram, std::size_t size, int error) {
    // The first byte of a datagram is its kind, so the datagram must not be empty.
    const auto kind = static_cast<Kind>(datagram[0]);
    switch (kind) {
        case Kind::data:
            zulk_print_message(
                send_packet_module,
                L"zulk_send_data_packet failed: errno = %d, data_len = %d, len = %d, max_payload_len = %d", error,
                static_cast<int>(size - header_size), static_cast<int>(size), mss_limit);
            break;
        case Kind::control_main:
            if (size > control_main_size)
                zulk_print_message(send_packet_module, L"zulk_send_control_main_packet failed: errno = %d, len = %d",
                                   error, static_cast<int>(size - control_main_size));
            else
                zulk_print_message(send_packet_module, L"zulk_send_control_main_packet failed: errno = %d", error);
            break;
        case Kind::control_single:
        case Kind::control_loss:
            zulk_print_message(send_packet_module, L"zulk_send_control_single_packet failed: errno = %d", error);
            break;
        case Kind::ping:
            zulk_print_message(send_packet_module, L"zulk_send_ping_packet failed: errno = %d", error);
            break;
        case Kind::mss_probe:
        case Kind::mss_probe_ack:
        case Kind::burst_reply:
            // A probe too large for the path is an expected answer to a size search, so EMSGSIZE
            // is not logged.
            if (error != EMSGSIZE)
                zulk_print_message(send_packet_module, L"zulk_send_mss_discovery_packet failed: errno = %d", error);
            break;
        default:
            zulk_print_message(send_packet_module, L"send_signal_packet failed: errno = %d", error);
    }
}

}  // namespace

// Returns the length that belongs to the family, which the send calls need. Clearing the whole
// storage first leaves the fields not set here, such as the IPv6 scope, at zero.
socklen_t PeerAddress::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        std::memcpy(&a.sin6_addr, address.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    return sizeof(sockaddr_in);
}

// A family other than AF_INET6 is read as IPv4. The 12 unused address bytes then stay zero, which
// the comparison of two peers relies on.
PeerAddress PeerAddress::from_sockaddr(const sockaddr_storage& in) {
    PeerAddress p;
    if (in.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
        p.family = AF_INET6;
        p.port = ntohs(a.sin6_port);
        std::memcpy(p.address.data(), &a.sin6_addr, 16);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(in);
        p.family = AF_INET;
        p.port = ntohs(a.sin_port);
        std::memcpy(p.address.data(), &a.sin_addr, 4);
    }
    return p;
}

UdpSocket::~UdpSocket() {
    close();
}

// Only a failed socket call makes this fail; a refused option is logged and the socket is used
// without it.
int UdpSocket::open(int family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        zulk_print_message(zulk_api_module, L"err = %d", errno);
        return -1;
    }
    if (family == AF_INET6) {
        // Keeps IPv4 traffic off an IPv6 socket, where its peers would appear as mapped IPv6
        // addresses.
        int on = 1;
        if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            zulk_print_message(zulk_api_module, L"setsockopt failed: errno = %d", errno);
    }
    int size = receive_buffer_bytes;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        zulk_print_message(zulk_api_module, L"setsockopt failed: errno = %d", errno);
    size = send_buffer_bytes;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        zulk_print_message(zulk_api_module, L"setsockopt failed: errno = %d", errno);
    return 0;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

long UdpSocket::send_one(const PeerAddress& to, ivra::ByteView datagram) const {
    sockaddr_storage addr;
    const socklen_t len = to.to_sockaddr(addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&addr), len);
        if (n >= 0) return n;
        // These three errors mean a lack of buffer space that may pass; anything else is returned
        // at once with its errno.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return -1;
        wait_writable(fd_);
    }
    // The polls may have changed errno, so the reason is set again.
    errno = EAGAIN;
    return -1;
}

int UdpSocket::receive_batch(std::span<std::uint8_t> buffers, std::size_t stride, std::span<Received> out) {
    constexpr std::size_t most = 64;
    // The smallest of three limits: 15,000 buffer bytes at a stride of 1,500 take 10 datagrams
    // even if out has room for 32. The stride must not be zero.
    const std::size_t count = std::min({out.size(), buffers.size() / stride, most});
    std::array<mmsghdr, most> msgs{};
    std::array<iovec, most> iov{};
    std::array<sockaddr_storage, most> from{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {buffers.data() + i * stride, stride};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    // Nothing waiting is reported as 0, so a negative result is a real error with its errno.
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
    for (int i = 0; i < n; ++i) {
        out[i].size = msgs[i].msg_len;
        // The datagram was longer than the stride: its tail is lost and size counts just the bytes
        // that were stored.
        out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        out[i].from = PeerAddress::from_sockaddr(from[i]);
    }
    return n;
}

// The slots are one uninitialised block, and the batch keeps a reference to the socket, which must
// outlive it.
SendBatch::SendBatch(UdpSocket& socket)
    : socket_(socket), buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * datagram_capacity)) {}

// Does not advance the queue: a second call without commit() returns the same slot. A flush frees
// all slots, so pointers from earlier calls must not be kept.
std::uint8_t* SendBatch::next(const PeerAddress& to) {
    if (count_ == capacity) flush();
    peers_[count_] = to;
    return buffers_.get() + count_ * datagram_capacity;
}

// Must follow next(), which guarantees a free slot. The size is not checked here and must fit in
// datagram_capacity.
void SendBatch::commit(std::size_t size) {
    sizes_[count_++] = size;
}

void SendBatch::flush() {
    if (count_ == 0) return;
    // Group the queue into messages: a run of datagrams to one peer whose sizes are equal (the last may be
    // shorter) becomes one segmented message; any other datagram is a message of its own.
    std::array<mmsghdr, capacity> msgs{};
    std::array<iovec, capacity> iov{};
    std::array<sockaddr_storage, capacity> addrs{};
    // CMSG_SPACE includes padding, so aligning the first row aligns each following row for its
    // cmsghdr as well.
    alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, capacity> controls{};
    std::array<std::size_t, capacity + 1> first{};  // first datagram of each message, then the end
    std::size_t messages = 0;
    for (std::size_t i = 0; i < count_;) {
        std::size_t j = i + 1;
        std::size_t bytes = sizes_[i];
        if (socket_.segmentation()) {
            // Sizes 1400, 1400, 900, 1400 to one peer give a message of three, ended by the 900,
            // and a message of one. With equal sizes of 1400 the byte limit stops a run at 46
            // datagrams (64,400 bytes).
            while (j < count_ && j - i < max_segments && peers_[j] == peers_[i] && sizes_[j] <= sizes_[i] &&
                   bytes + sizes_[j] <= max_segmented_bytes) {
                bytes += sizes_[j];
                ++j;
                if (sizes_[j - 1] < sizes_[i]) break;
            }
        }
        // Consecutive datagrams of one message are contiguous in the buffers only when each but the last fills
        // its slot exactly; so a segmented message gets one iovec per datagram.
        mmsghdr& m = msgs[messages];
        m.msg_hdr.msg_name = &addrs[messages];
        m.msg_hdr.msg_namelen = peers_[i].to_sockaddr(addrs[messages]);
        first[messages] = i;
        m.msg_hdr.msg_iov = &iov[i];
        m.msg_hdr.msg_iovlen = j - i;
        for (std::size_t k = i; k < j; ++k) iov[k] = {buffers_.get() + k * datagram_capacity, sizes_[k]};
        if (j - i > 1) {
            m.msg_hdr.msg_control = controls[messages].data();
            m.msg_hdr.msg_controllen = controls[messages].size();
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // The kernel cuts the payload every so many bytes, hence the rule of equal sizes. The
            // value fits 16 bits because a run stays within max_segmented_bytes.
            const auto segment = static_cast<std::uint16_t>(sizes_[i]);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        ++messages;
        i = j;
    }
    first[messages] = count_;

    std::size_t sent = 0;
    // Successful calls count as attempts too; messages still unsent after 50 calls are dropped.
    for (int attempt = 0; sent < messages && attempt < 50; ++attempt) {
        const int n =
            ::sendmmsg(socket_.fd(), msgs.data() + sent, static_cast<unsigned>(messages - sent), MSG_NOSIGNAL);
        if (n > 0) {
            // sendmmsg stops at the first message that fails and reports an error only when that
            // is the first of the call, so errno below belongs to msgs[sent].
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            wait_writable(socket_.fd());
            continue;
        }
        if (msgs[sent].msg_hdr.msg_iovlen > 1 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
            // No segmentation offload here, or a path whose MTU is below a segment (which a single send would
            // fragment): send the rest one datagram at a time, and every later batch of the session too.
            socket_.disable_segmentation();
            // Starts at the first datagram of the refused message, so those of messages already
            // sent do not go out twice.
            for (std::size_t k = first[sent]; k < count_; ++k) {
                const std::uint8_t* datagram = buffers_.get() + k * datagram_capacity;
                if (socket_.send_one(peers_[k], {datagram, sizes_[k]}) < 0)
                    log_send_failure(datagram, sizes_[k], errno);
            }
            break;
        }
        // One line is logged for the whole message, by its first datagram; skipping it lets the
        // messages behind it go out.
        const std::size_t k = first[sent];
        log_send_failure(buffers_.get() + k * datagram_capacity, sizes_[k], errno);
        ++sent;  // the path refused this message: it counts as lost
    }
    // The queue is emptied whatever the outcome, since next() needs a free slot after a flush.
    count_ = 0;
}

}  // namespace kyv::zulk
