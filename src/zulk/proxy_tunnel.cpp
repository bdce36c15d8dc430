#include "zulk/proxy_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/socket.h"
#include "runtime/bytes.h"
#include "zulk/ws_log.h"

namespace kyv::zulk {

namespace {

constexpr std::size_t header_limit = 8192;
constexpr int header_wait_ms = 10'000;

// Waits for `fd` to become readable; false at the stop descriptor, on an error or after `ms`.
bool readable(int fd, int stop, int ms) {
    pollfd watch[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(watch, 2, ms);
    return n > 0 && watch[1].revents == 0 && watch[0].revents != 0;
}

// Reads until the end of an HTTP header, bounded in size and time; what was read, bytes after the header included.
bool read_header(int fd, int stop, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(header_wait_ms);
    char chunk[1024];
    while (out.find("\r\n\r\n") == std::string::npos) {
        if (out.size() > header_limit) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, stop, static_cast<int>(left.count()))) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    return fd;
}

}  // namespace

struct ProxyTunnel::State {
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    std::string target;
    std::string authorization;
    int listener = -1;
    int stop[2] = {-1, -1};
    ~State() {
        ivra::wipe(authorization.data(), authorization.size());
        for (int fd : {listener, stop[0], stop[1]})
            if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<ProxyTunnel> ProxyTunnel::start(std::string proxy_host, std::uint16_t proxy_port, std::string target,
                                                std::string authorization) {
    auto state = std::make_shared<State>();
    state->proxy_host = std::move(proxy_host);
    state->proxy_port = proxy_port;
    state->target = std::move(target);
    state->authorization = std::move(authorization);
    state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (state->listener < 0 || ::bind(state->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(state->listener, 1) != 0 ||
        ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        ::pipe2(state->stop, O_CLOEXEC) != 0) {
        return nullptr;
    }
    std::unique_ptr<ProxyTunnel> t(new ProxyTunnel);
    t->state_ = state;
    t->port_ = ntohs(a.sin_port);
    try {
        std::thread([state] { run(state); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return t;
}

ProxyTunnel::~ProxyTunnel() {
    [[maybe_unused]] const auto n = ::write(state_->stop[1], "x", 1);
}

std::string ProxyTunnel::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ProxyTunnel::run(const std::shared_ptr<State>& state) {
    State& st = *state;
    // The library connects within its own connect time-out.
    if (!readable(st.listener, st.stop[0], 60'000)) return;
    ivra::platform::Socket library(::accept4(st.listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!library.valid()) return;
    std::string request;
    if (!read_header(library.fd(), st.stop[0], request)) return;
    ivra::platform::Socket proxy(connect_to(st.proxy_host, st.proxy_port));
    if (!proxy.valid()) {
        static const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(library.fd(), refused, sizeof refused - 1);
        ws_log("proxy tunnel cannot reach the proxy\n");
        return;
    }
    std::string connect = "CONNECT " + st.target + " HTTP/1.1\r\nHost: " + st.target +
                          "\r\nProxy-Authorization: " + st.authorization + "\r\n\r\n";
    const bool sent = send_all(proxy.fd(), connect.data(), connect.size());
    ivra::wipe(connect.data(), connect.size());
    std::string answer;
    if (!sent || !read_header(proxy.fd(), st.stop[0], answer)) return;
    if (!send_all(library.fd(), answer.data(), answer.size())) return;
    int status = 0;
    if (std::sscanf(answer.c_str(), "HTTP/%*u.%*u %d", &status) != 1 || status != 200) return;
    // Each direction ends on its own: an end of input is passed on as a half close, so that the bytes still on
    // their way in the other direction arrive.
    char buffer[65'536];
    bool open[2] = {true, true};
    const int fds[2] = {library.fd(), proxy.fd()};
    while (open[0] || open[1]) {
        pollfd watch[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        const int n = ::poll(watch, 2, open[0] && open[1] ? -1 : 60'000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (watch[i].revents == 0) continue;
            const ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (got < 0) return;
            if (got == 0) {
                open[i] = false;
                ::shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            if (!send_all(fds[1 - i], buffer, static_cast<std::size_t>(got))) return;
        }
    }
}

}  // namespace kyv::zulk
