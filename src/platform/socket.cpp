#include "platform/socket.h"

#include "platform/signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ivra::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Socket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return 0;
}

int resolve_stream(const std::string& host, const std::string& service, std::vector<ResolvedAddress>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    out.clear();
    if (result != 0) return result;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        ResolvedAddress r{.family = a->ai_family, .type = a->ai_socktype, .protocol = a->ai_protocol};
        if (a->ai_addrlen <= sizeof r.address.storage) {
            std::memcpy(&r.address.storage, a->ai_addr, a->ai_addrlen);
            r.address.length = a->ai_addrlen;
        }
        out.push_back(r);
    }
    ::freeaddrinfo(list);
    return 0;
}

std::string resolution_error_text(int code) {
    return ::gai_strerror(code);
}

std::optional<std::string> address_text(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, address, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

Socket open_socket(int family, int type, int protocol, int& error) noexcept {
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    error = fd < 0 ? errno : 0;
    return Socket(fd);
}

namespace {

int set_option(int fd, int level, int name, const void* value, socklen_t size) noexcept {
    return ::setsockopt(fd, level, name, value, size) == 0 ? 0 : errno;
}

int set_time_option(int fd, int name, std::chrono::milliseconds timeout) noexcept {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return set_option(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

int set_blocking(int fd, bool blocking) noexcept {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

}  // namespace

int set_send_timeout(int fd, std::chrono::milliseconds timeout) noexcept {
    return set_time_option(fd, SO_SNDTIMEO, timeout);
}

int set_receive_timeout(int fd, std::chrono::milliseconds timeout) noexcept {
    return set_time_option(fd, SO_RCVTIMEO, timeout);
}

int set_send_buffer_size(int fd, std::uint64_t bytes) noexcept {
    int value = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
    return set_option(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
}

int set_no_delay(int fd) noexcept {
    int on = 1;
    return set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int set_unacknowledged_timeout(int fd, std::chrono::milliseconds timeout) noexcept {
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF);
    unsigned int value = static_cast<unsigned int>(ms);
    return set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
}

int set_reuse_address(int fd) noexcept {
    int on = 1;
    return set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int connect_start(int fd, const SocketAddress& address) noexcept {
    if (int e = set_blocking(fd, false); e != 0) return e;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        return set_blocking(fd, true);
    }
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) return EINPROGRESS;
    set_blocking(fd, true);
    return e;
}

int connect_wait(int fd, std::chrono::milliseconds wait) noexcept {
    // A stop signal makes the wake descriptor readable: the wait ends at once.
    pollfd p[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                   {.fd = stop_wake_descriptor(), .events = POLLIN, .revents = 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (n < 0) return errno == EINTR ? EINTR : errno;
    if (n == 0) return ETIMEDOUT;
    if (p[0].revents == 0) return EINTR;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) error = set_blocking(fd, true);
    return error;
}

int connect_blocking(int fd, const SocketAddress& address) noexcept {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return 0;
    return errno;
}

Socket listen_on(const std::string& numeric_address, std::uint16_t port, int backlog, int& error) {
    SocketAddress a;
    if (::inet_pton(AF_INET, numeric_address.c_str(), &reinterpret_cast<sockaddr_in&>(a.storage).sin_addr) == 1) {
        auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        a.length = sizeof in;
    } else if (::inet_pton(AF_INET6, numeric_address.c_str(), &reinterpret_cast<sockaddr_in6&>(a.storage).sin6_addr) ==
               1) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        a.length = sizeof in6;
    } else {
        error = EINVAL;
        return {};
    }
    Socket s = open_socket(a.family(), SOCK_STREAM, IPPROTO_TCP, error);
    if (!s.valid()) return s;
    set_reuse_address(s.fd());
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 ||
        (backlog >= 0 && ::listen(s.fd(), backlog) != 0)) {
        error = errno;
        return {};
    }
    error = 0;
    return s;
}

Socket accept_connection(int fd, int& error) noexcept {
    int c;
    do {
        c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    error = c < 0 ? errno : 0;
    return Socket(c);
}

long send_some(int fd, const void* data, std::size_t length, int& error) noexcept {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

long receive_some(int fd, void* buffer, std::size_t length, int& error) noexcept {
    ssize_t n = ::recv(fd, buffer, length, 0);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

int wait_ready(std::span<pollfd> watch, std::chrono::milliseconds timeout, int& error) noexcept {
    const auto ms = timeout.count() < 0 ? -1 : std::min<std::int64_t>(timeout.count(), 0x7FFFFFFF);
    const int n = ::poll(watch.data(), watch.size(), static_cast<int>(ms));
    error = n < 0 ? errno : 0;
    return n;
}

int shutdown_both(int fd) noexcept {
    return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno;
}

int shutdown_sending(int fd) noexcept {
    return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno;
}

int close_descriptor(int fd) noexcept {
    return ::close(fd) == 0 ? 0 : errno;
}

int local_address(int fd, SocketAddress& out) noexcept {
    out.length = sizeof out.storage;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0 ? 0 : errno;
}

int peer_address(int fd, SocketAddress& out) noexcept {
    out.length = sizeof out.storage;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0 ? 0 : errno;
}

int tcp_facts(int fd, TcpFacts& out) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return errno;
    out.congestion_window_bytes = static_cast<std::uint64_t>(info.tcpi_snd_cwnd) * info.tcpi_snd_mss;
    out.round_trip_usec = info.tcpi_rtt;
    out.round_trip_variance_usec = info.tcpi_rttvar;
    out.retransmissions = info.tcpi_total_retrans;
    out.established = info.tcpi_state == TCP_ESTABLISHED;
    return 0;
}

}  // namespace ivra::platform
