/*
 * Accepts connections on the relay's address, pairs each with a new one to the server and copies
 * bytes both ways until both directions end, a socket fails, a fault cuts the connection or the
 * relay is destroyed. The acceptor thread starts one thread per connection in serve(), which
 * passes each read through admit() to learn whether the fault point lies within it and calls
 * fire() once the bytes before that point are sent. The fault state is shared by all connections
 * under fault_mutex_, so the count spans them and one connection at most claims an armed fault.
 * The stop_ eventfd ends every loop.
 */
#include "tcp_fault_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kyv::testing {
namespace {

sockaddr_in loopback(const char* host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// Turns off Nagle's algorithm, so that a short piece, such as the few bytes before a fault point,
// goes out without waiting for an acknowledgement.
void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Bytes read from one side and not yet written to the other.
struct Pipe {
    static constexpr std::size_t capacity = 64 * 1024;
    // Larger than any offset in the buffer, so comparing it with start never matches.
    static constexpr std::size_t no_fault = static_cast<std::size_t>(-1);
    int from = -1;
    int to = -1;
    TcpFaultRelay::Way way;
    std::vector<char> buffer = std::vector<char>(capacity);
    // The bytes still to be sent are [start, end); the buffer is refilled only when the two are
    // equal.
    std::size_t start = 0, end = 0;
    std::size_t fault_at = no_fault;  // the offset in the buffer where the fault happens
    bool eof = false;                 // the sending side has finished
    bool shut = false;                // ... and that has been passed on
    bool empty() const { return start == end; }
};

}  // namespace

TcpFaultRelay::TcpFaultRelay(std::uint16_t port) : port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    const int on = 1;
    const sockaddr_in here = loopback(address, port);
    if (listener_ < 0 || stop_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("the relay cannot listen");
    }
    // Started last, because the loop uses both descriptors at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpFaultRelay::~TcpFaultRelay() {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so this one write keeps it readable and wakes the acceptor and
    // every serving thread. The acceptor is joined first: after that nobody else changes served_.
    if (::write(stop_, &one, sizeof one) != sizeof one) std::terminate();
    acceptor_.join();
    for (Served& s : served_) s.thread.join();
    ::close(listener_);
    ::close(stop_);
}

void TcpFaultRelay::arm(Fault fault) {
    std::lock_guard lock(fault_mutex_);
    fault_ = std::move(fault);
    armed_ = true;
    claimed_ = fired_ = false;
    passed_ = 0;
}

void TcpFaultRelay::disarm() {
    std::lock_guard lock(fault_mutex_);
    armed_ = false;
}

bool TcpFaultRelay::fired() const {
    std::unique_lock lock(fault_mutex_);
    // An armed fault whose point is not reached yet gives false at once; only a claimed one is
    // waited for. The fault's own function must not call this, since fired_ is set only after that
    // function returns.
    fault_done_.wait(lock, [this] { return !claimed_ || fired_; });
    return fired_;
}

void TcpFaultRelay::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // After EINTR both revents are still the zeros set above, so the loop just polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A thread must be joined before its entry is erased, as destroying a joinable std::thread
        // terminates the program. The flag is set as the thread's last step, so the join is short.
        std::erase_if(served_, [](Served& s) {
            if (!*s.ended) return false;
            s.thread.join();
            return true;
        });
        // Shared with the thread, because entries of served_ move when the vector grows or
        // shrinks.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        served_.push_back({std::thread([this, client, ended] {
                               serve(client);
                               *ended = true;
                           }),
                           ended});
    }
}

std::uint64_t TcpFaultRelay::admit(Way way, std::uint64_t n) {
    std::lock_guard lock(fault_mutex_);
    if (!armed_ || claimed_ || way != fault_.way) return n;
    const std::uint64_t before = passed_;
    passed_ += n;
    // With after = 100 and 60 bytes passed, a read of 50 makes 110 and returns 40. A read of 40
    // makes exactly 100 and passes whole: the fault waits for the next byte that way.
    if (passed_ <= fault_.after) return n;
    claimed_ = true;
    return fault_.after - before;
}

TcpFaultRelay::Cut TcpFaultRelay::fire() {
    std::function<void()> other;
    Cut cut = Cut::none;
    {
        // Copied out so that the lock is free while the function runs, which may take long. The
        // cut is only returned here; serve() closes the sockets afterwards.
        std::lock_guard lock(fault_mutex_);
        other = fault_.other;
        cut = fault_.cut;
    }
    if (other) other();
    std::lock_guard lock(fault_mutex_);
    fired_ = true;
    fault_done_.notify_all();
    return cut;
}

void TcpFaultRelay::serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in there = loopback("127.0.0.1", port_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
        // Nothing listens there (the server is down): the program sees its connection end at once.
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    no_delay(client);
    no_delay(server);
    Pipe pipes[2] = {{.from = client, .to = server, .way = Way::to_server},
                     {.from = server, .to = client, .way = Way::to_client}};
    Cut cut = Cut::none;
    // Fires the fault once the bytes before it are written; false when the connection is to end.
    const auto at_fault = [&](Pipe& p) {
        if (p.fault_at != p.start) return true;
        p.fault_at = Pipe::no_fault;
        cut = fire();
        return cut == Cut::none;
    };
    bool open = true;
    while (open) {
        // Even with no events requested, poll() reports POLLHUP and POLLERR. Both pipes add to the
        // same two entries, as each socket is the source of one and the target of the other.
        pollfd fds[3] = {{client, 0, 0}, {server, 0, 0}, {stop_, POLLIN, 0}};
        const auto slot = [&](int fd) -> pollfd& { return fd == client ? fds[0] : fds[1]; };
        bool done = true;
        for (const Pipe& p : pipes) {
            if (p.empty() && !p.eof) slot(p.from).events |= POLLIN;
            if (!p.empty()) slot(p.to).events |= POLLOUT;
            done = done && p.eof && p.empty();
        }
        if (done) break;
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        for (Pipe& p : pipes) {
            if (!open) break;
            if (p.empty() && !p.eof && (slot(p.from).revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(p.from, p.buffer.data(), p.buffer.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n < 0) {
                    open = false;
                    break;
                }
                if (n == 0) {
                    p.eof = true;
                } else {
                    p.start = 0;
                    p.end = static_cast<std::size_t>(n);
                    const std::uint64_t before = admit(p.way, p.end);
                    if (before < p.end) p.fault_at = static_cast<std::size_t>(before);
                    // A fault at offset 0 has no bytes to wait for, so it fires before anything of
                    // this read is sent.
                    if (!at_fault(p)) open = false;
                }
            } else if (!p.empty() && (slot(p.to).revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
                // Sending stops at the fault point even if more is buffered; a partial send only
                // advances start, and the fault waits until start reaches the point.
                const std::size_t limit = p.fault_at == Pipe::no_fault ? p.end : p.fault_at;
                // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a
                // SIGPIPE that would end the test program.
                const ssize_t n = ::send(p.to, p.buffer.data() + p.start, limit - p.start, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n < 0) {
                    open = false;
                    break;
                }
                p.start += static_cast<std::size_t>(n);
                if (!at_fault(p)) open = false;
            }
            // Passes on the end of one direction only after its last byte, while the other
            // direction may go on.
            if (open && p.eof && p.empty() && !p.shut) {
                ::shutdown(p.to, SHUT_WR);
                p.shut = true;
            }
        }
    }
    if (cut == Cut::reset) {
        // A zero linger makes the close send a reset instead of the end of the stream.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(client);
    ::close(server);
}

}  // namespace kyv::testing
