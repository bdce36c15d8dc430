#include "transport/tcp_util.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

namespace platform = ivra::platform;
using ivra::log_debug;

namespace {

// How long after the transport time-out unacknowledged data ends a TCP connection.
constexpr std::chrono::seconds unacknowledged_margin{10};

constexpr StreamTexts tcp_texts{
    .owner = KyvtSocketUtil::owner,
    .close_log = L"just_close tcp[%d, share=%d, ex=%d] ...",
    .unbound_send = L"No socket is bound at _send.",
    .unbound_recv = L"No socket is bound at _recv.",
    .receive_error = L"Socket error in receiving on a socket.",
    .signal_stop = L"Stop on a socket by a signal (sock=%d, errno=%d, signum=%d).",
};

class TcpStreamSocket final : public StreamSocket {
  public:
    const StreamTexts& texts() const noexcept override { return tcp_texts; }
    long send(std::int64_t handle, const std::uint8_t* data, std::size_t length, int& error) override {
        return platform::send_some(static_cast<int>(handle), data, length, error);
    }
    long receive(std::int64_t handle, std::uint8_t* buffer, std::size_t length, int& error) override {
        return platform::receive_some(static_cast<int>(handle), buffer, length, error);
    }
    // The socket time-outs end a call with EAGAIN here; a signal with EINTR.
    bool is_timeout_error(int error) const noexcept override {
        return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    }
    bool send_timeout_is_final() const noexcept override { return true; }
    bool logs_stored_monitoring_flag() const noexcept override { return true; }
    int apply_timeouts(std::int64_t handle, std::uint32_t send_seconds, std::uint32_t receive_seconds) override {
        const int fd = static_cast<int>(handle);
        if (int e = platform::set_send_timeout(fd, std::chrono::seconds(send_seconds)); e != 0) return e;
        // A send succeeds into the socket's buffer while nothing is acknowledged, and each success restarts the
        // time-out monitor: a dead link is bounded on the unacknowledged data as well, a little after the time-out,
        // so that the monitor still ends a peer that stops reading first.
        const auto unacknowledged = std::chrono::seconds(send_seconds) + unacknowledged_margin;
        if (int e = platform::set_unacknowledged_timeout(fd, unacknowledged); e != 0) return e;
        return platform::set_receive_timeout(fd, std::chrono::seconds(receive_seconds));
    }
    int finish(std::int64_t handle) noexcept override { return platform::shutdown_both(static_cast<int>(handle)); }
    bool finish_sending(std::int64_t handle) noexcept override {
        return platform::shutdown_sending(static_cast<int>(handle)) == 0;
    }
    void interrupt(std::int64_t handle) noexcept override { platform::shutdown_both(static_cast<int>(handle)); }
    int release(std::int64_t handle) noexcept override { return platform::close_descriptor(static_cast<int>(handle)); }
};

std::wstring endpoint_text(const platform::SocketAddress& a) {
    const void* address = nullptr;
    if (a.family() == AF_INET) address = &reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr;
    if (a.family() == AF_INET6) address = &reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
    if (address == nullptr) throw ivra::IvraStdException(L"_kyv::transport::KyvtUtility", EAFNOSUPPORT);
    auto text = platform::address_text(a.family(), address);
    if (!text) throw ivra::IvraStdException(L"_kyv::transport::KyvtUtility", errno);
    return ivra::text::from_utf8(*text) + L":" + std::to_wstring(a.port());
}

std::wstring address_text_of(std::int64_t socket, bool local) {
    platform::SocketAddress a;
    const int fd = static_cast<int>(socket);
    const int e = local ? platform::local_address(fd, a) : platform::peer_address(fd, a);
    if (e == ENOTCONN || e == ENOTSOCK) return {};
    if (e != 0) throw ivra::IvraStdException(KyvtSocketUtil::owner, e);
    return endpoint_text(a);
}

}  // namespace

std::optional<ExtendedTcpStats> query_extended_stats(std::int64_t socket) {
    if (socket < 0) return std::nullopt;
    platform::TcpFacts facts;
    if (platform::tcp_facts(static_cast<int>(socket), facts) != 0 || !facts.established) return std::nullopt;
    return ExtendedTcpStats{
        .cwnd_bytes = facts.congestion_window_bytes,
        .rtt_usec = facts.round_trip_usec,
        .retrans = facts.retransmissions,
    };
}

std::wstring endpoint_address_text(const platform::SocketAddress& address) {
    if (address.family() != AF_INET && address.family() != AF_INET6) return {};
    return endpoint_text(address);
}

std::wstring get_local_address_text(std::int64_t socket) {
    return address_text_of(socket, true);
}

std::wstring get_peer_address_text(std::int64_t socket) {
    return address_text_of(socket, false);
}

namespace {
std::uint16_t port_of(std::int64_t socket, bool local) {
    platform::SocketAddress a;
    const int fd = static_cast<int>(socket);
    if (int e = local ? platform::local_address(fd, a) : platform::peer_address(fd, a); e != 0) {
        throw ivra::IvraStdException(KyvtSocketUtil::owner, e);
    }
    if (a.family() != AF_INET && a.family() != AF_INET6) {
        throw ivra::IvraStdException(KyvtSocketUtil::owner, EAFNOSUPPORT);
    }
    return a.port();
}
}  // namespace

std::uint16_t get_local_port(std::int64_t socket) {
    return port_of(socket, true);
}

std::uint16_t get_peer_port(std::int64_t socket) {
    return port_of(socket, false);
}

KyvtSocketUtil::KyvtSocketUtil(platform::Socket socket)
    : stream_(std::make_unique<TcpStreamSocket>(), socket.fd(), statistics_), recorder_(statistics_) {
    const int fd = socket.release();
    platform::set_no_delay(fd);
    statistics_.socket = fd;
    describe();
    statistics_.set_description(texts_.local, texts_.peer);
}

void KyvtSocketUtil::describe() {
    const std::int64_t fd = stream_.handle();
    texts_.kind = L"TCP";
    texts_.local = fd < 0 ? std::wstring() : get_local_address_text(fd);
    texts_.peer = fd < 0 ? std::wstring() : get_peer_address_text(fd);
}

TransportDescriptions KyvtSocketUtil::descriptions() {
    if (texts_.kind.empty() || texts_.local.empty() || texts_.peer.empty()) describe();
    return texts_;
}

int KyvtSocketUtil::set_timeout(std::int64_t socket, std::uint32_t t, std::uint32_t specified,
                                std::wstring_view kind_text) {
    const std::uint32_t d = TransportStream::receive_timeout_seconds(t, specified);
    if (t != 0) {
        const int fd = static_cast<int>(socket);
        if (int e = platform::set_send_timeout(fd, std::chrono::seconds(t)); e != 0) return e;
        if (int e = platform::set_receive_timeout(fd, std::chrono::seconds(d)); e != 0) return e;
    }
    log_debug(owner, L"set_timeout timeout %ls : %u sec, RCVTIMEO/SNDTIMEO=%u sec, TIMEO_SPECIFIED=%u sec",
              std::wstring(kind_text), t, d, specified);
    return 0;
}

void KyvtSocketUtil::set_timeout(std::uint32_t t, std::uint32_t specified) {
    if (int e = stream_.set_timeout(t, specified, L"for transfer"); e != 0) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, e);
    }
    stream_.store_timeout(t);
}

std::uint32_t short_receive_timeout_usec(std::optional<std::uint32_t> rtt_usec, std::uint32_t t) noexcept {
    const std::uint32_t r = rtt_usec ? std::max<std::uint32_t>(*rtt_usec, 64'000) : 500'000;
    const std::uint64_t cap = std::uint64_t{t < 8 ? 1 : t / 8} * 1'000'000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, cap));
}

void KyvtSocketUtil::set_short_recv_timeout() {
    const std::uint32_t t = stream_.timeout();
    const std::int64_t fd = stream_.handle();
    std::optional<std::uint32_t> rtt;
    if (auto stats = query_extended_stats(fd)) rtt = stats->rtt_usec.value_or(0);
    const std::uint32_t r = short_receive_timeout_usec(rtt, t);
    if (int e = platform::set_receive_timeout(static_cast<int>(fd), std::chrono::milliseconds(r / 1000)); e != 0) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, e);
    }
    log_debug(owner, L"set_short_recv_timeout timeout %ls : %u sec, RCVTIMEO=%u usec", std::wstring(L"for transfer"), t,
              r);
    stream_.set_short_recv_timeout_active();
}

}  // namespace kyv
