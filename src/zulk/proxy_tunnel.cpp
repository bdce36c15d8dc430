/*
 * Relays one connection between a loopback listener and an HTTP proxy, putting credentials into
 * the CONNECT on the way. `start` prepares the listener and a stop pipe and hands both, in a
 * shared state, to a detached thread that executes `run`. That thread accepts the client, reads
 * its request, connects to the proxy, forwards the answer and then copies bytes until both
 * directions have ended. The destructor signals through the pipe, which is watched up to the
 * proxy's answer but not during the relay.
 */
#include "zulk/proxy_tunnel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/socket.h"
#include "runtime/bytes.h"
#include "zulk/ws_log.h"

namespace kyv::zulk {

namespace {

// Tested before each read of up to 1,024 bytes, so a header can reach 9,216 bytes before it is
// refused.
constexpr std::size_t header_limit = 8192;
constexpr int header_wait_ms = 10'000;

// Waits for `fd` to become readable; false at the stop descriptor, on an error or after `ms`.
bool readable(int fd, int stop, int ms) {
    pollfd watch[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int error = 0;
    const int n = ivra::platform::wait_ready(watch, std::chrono::milliseconds(ms), error);
    // The stop descriptor wins even when `fd` is ready too.
    return n > 0 && watch[1].revents == 0 && watch[0].revents != 0;
}

// Reads until the end of an HTTP header, bounded in size and time; what was read, bytes after the header included.
bool read_header(int fd, int stop, std::string& out) {
    // One deadline covers the whole header, so a peer that sends a byte at a time cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(header_wait_ms);
    char chunk[1024];
    while (out.find("\r\n\r\n") == std::string::npos) {
        if (out.size() > header_limit) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, stop, static_cast<int>(left.count()))) return false;
        int error = 0;
        const long n = ivra::platform::receive_some(fd, chunk, sizeof chunk, error);
        if (n <= 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
    // One send may take just part of the data, so the rest is offered again until nothing is left.
    while (size > 0) {
        int error = 0;
        const long n = ivra::platform::send_some(fd, data, size, error);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The first address of `host` that takes the connection.
ivra::platform::Socket connect_to(const std::string& host, std::uint16_t port) {
    std::vector<ivra::platform::ResolvedAddress> list;
    // A failed lookup and a list with no reachable address look the same to the caller: an invalid
    // socket.
    if (ivra::platform::resolve_stream(host, std::to_string(port), list) != 0) return {};
    for (const auto& a : list) {
        int error = 0;
        ivra::platform::Socket s = ivra::platform::open_socket(a.family, SOCK_STREAM, 0, error);
        if (s.valid() && ivra::platform::connect_blocking(s.fd(), a.address) == 0) return s;
    }
    return {};
}

}  // namespace

struct ProxyTunnel::State {
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    std::string target;
    std::string authorization;
    ivra::platform::Socket listener;
    ivra::platform::Fd stop;       // readable once the tunnel is given up
    ivra::platform::Fd stop_wake;  // the other end of `stop`
    ~State() { ivra::wipe(authorization.data(), authorization.size()); }
};

std::unique_ptr<ProxyTunnel> ProxyTunnel::start(std::string proxy_host, std::uint16_t proxy_port, std::string target,
                                                std::string authorization) {
    auto state = std::make_shared<State>();
    state->proxy_host = std::move(proxy_host);
    state->proxy_port = proxy_port;
    state->target = std::move(target);
    state->authorization = std::move(authorization);
    int error = 0;
    // Port 0 lets the system choose a free port; `local_address` reads it back for `address`.
    state->listener = ivra::platform::listen_on("127.0.0.1", 0, 1, error);
    ivra::platform::SocketAddress bound;
    if (!state->listener.valid() || ivra::platform::local_address(state->listener.fd(), bound) != 0 ||
        ivra::platform::open_pipe(state->stop, state->stop_wake) != 0) {
        return nullptr;
    }
    std::unique_ptr<ProxyTunnel> t(new ProxyTunnel);
    // Set before the thread starts, because the destructor uses `state_` even when the thread
    // cannot be created.
    t->state_ = state;
    t->port_ = bound.port();
    try {
        // The lambda holds its own reference, so the sockets and the pipe stay alive until `run`
        // returns, even if the object goes first.
        std::thread([state] { run(state); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return t;
}

ProxyTunnel::~ProxyTunnel() {
    int error = 0;
    // No code reads this byte, so the pipe stays readable and each later `readable` call returns
    // false.
    ivra::platform::write_some(state_->stop_wake.get(), "x", 1, error);
}

std::string ProxyTunnel::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ProxyTunnel::run(const std::shared_ptr<State>& state) {
    State& st = *state;
    // The library connects within its own connect time-out.
    if (!readable(st.listener.fd(), st.stop.get(), 60'000)) return;
    int error = 0;
    ivra::platform::Socket library = ivra::platform::accept_connection(st.listener.fd(), error);
    if (!library.valid()) return;
    std::string request;
    // The request just marks that the client is ready; the CONNECT to the proxy is built from
    // `target` instead.
    if (!read_header(library.fd(), st.stop.get(), request)) return;
    ivra::platform::Socket proxy = connect_to(st.proxy_host, st.proxy_port);
    if (!proxy.valid()) {
        static const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(library.fd(), refused, sizeof refused - 1);
        ws_log("proxy tunnel cannot reach the proxy\n");
        return;
    }
    std::string connect = "CONNECT " + st.target + " HTTP/1.1\r\nHost: " + st.target +
                          "\r\nProxy-Authorization: " + st.authorization + "\r\n\r\n";
    const bool sent = send_all(proxy.fd(), connect.data(), connect.size());
    // Wiped before the result of the send is looked at, so the failing path drops the credentials
    // as well.
    ivra::wipe(connect.data(), connect.size());
    std::string answer;
    if (!sent || !read_header(proxy.fd(), st.stop.get(), answer)) return;
    // Forwarded before the status is judged, so the client sees a refusal itself. Tunnel bytes
    // that arrived right behind the header go along.
    if (!send_all(library.fd(), answer.data(), answer.size())) return;
    int status = 0;
    // The starred fields are not counted, so a result of 1 means that the status was read.
    if (std::sscanf(answer.c_str(), "HTTP/%*u.%*u %d", &status) != 1 || status != 200) return;
    // Each direction ends on its own: an end of input is passed on as a half close, so that the bytes still on
    // their way in the other direction arrive.
    char buffer[65'536];
    // `open[i]` tells whether `fds[i]` may still deliver input.
    bool open[2] = {true, true};
    const int fds[2] = {library.fd(), proxy.fd()};
    while (open[0] || open[1]) {
        // Poll ignores an entry with descriptor -1; without that, a socket at its end would report
        // ready again and again.
        pollfd watch[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        // The one-minute limit applies once a direction has ended and starts anew with each wait,
        // so a slow but steady transfer continues.
        const int n =
            ivra::platform::wait_ready(watch, std::chrono::milliseconds(open[0] && open[1] ? -1 : 60'000), error);
        if (n < 0 && error == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, hang-ups and errors included; the result then tells data,
            // end and failure apart.
            if (watch[i].revents == 0) continue;
            const long got = ivra::platform::receive_some(fds[i], buffer, sizeof buffer, error);
            if (got < 0) return;
            if (got == 0) {
                open[i] = false;
                ivra::platform::shutdown_sending(fds[1 - i]);
                continue;
            }
            if (!send_all(fds[1 - i], buffer, static_cast<std::size_t>(got))) return;
        }
    }
}

}  // namespace kyv::zulk
