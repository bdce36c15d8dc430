// Sockets: the few system calls that the transports and their tests make, as narrow functions over an owning
// handle. Errors come back as errno values (never thrown here); the callers decide what a failure means.
// Sends never raise SIGPIPE; a signal ends a blocked connect wait, send or receive with EINTR.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::platform {

// Owns one socket descriptor; closing it is the destructor's job unless it was released.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// A socket address of any family.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const noexcept { return storage.ss_family; }
    // The port in host order; 0 for a family without ports.
    std::uint16_t port() const noexcept;
};

struct ResolvedAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    SocketAddress address;
};

// getaddrinfo for a stream socket over TCP, any family. Returns its result code (0 on success).
int resolve_stream(const std::string& host, const std::string& service, std::vector<ResolvedAddress>& out);
// What a result code of resolve_stream means ("Name or service not known").
std::string resolution_error_text(int code);

// The numeric text of an IPv4 (4 bytes) or IPv6 (16 bytes) address; nullopt when the system refuses it.
std::optional<std::string> address_text(int family, const void* address);

Socket open_socket(int family, int type, int protocol, int& error) noexcept;

// Socket options; each returns 0 or an errno value.
int set_send_timeout(int fd, std::chrono::milliseconds timeout) noexcept;
int set_receive_timeout(int fd, std::chrono::milliseconds timeout) noexcept;
int set_send_buffer_size(int fd, std::uint64_t bytes) noexcept;
int set_no_delay(int fd) noexcept;
// How long sent data may stay unacknowledged before the connection is dropped (TCP); 0 leaves the system's own.
int set_unacknowledged_timeout(int fd, std::chrono::milliseconds timeout) noexcept;
int set_reuse_address(int fd) noexcept;

// Connecting. `connect_start` returns 0 (connected), EINPROGRESS (wait with `connect_wait`) or an errno value;
// `connect_wait` returns 0 (connected; the socket is blocking again), ETIMEDOUT (still in progress; wait again),
// EINTR (a signal came, or a stop signal was recorded; wait again if wanted) or the connect's errno value. Without a
// wait, `connect_blocking` waits as long as the system does.
int connect_start(int fd, const SocketAddress& address) noexcept;
int connect_wait(int fd, std::chrono::milliseconds wait) noexcept;
int connect_blocking(int fd, const SocketAddress& address) noexcept;

// Listening and accepting (server roles and tests). `listen_on` binds to the numeric address and port (0 picks a
// free one) and listens with the given backlog.
Socket listen_on(const std::string& numeric_address, std::uint16_t port, int backlog, int& error);
Socket accept_connection(int fd, int& error) noexcept;

// One send or receive call: the byte count, or -1 with `error` set. Send never raises SIGPIPE.
long send_some(int fd, const void* data, std::size_t length, int& error) noexcept;
long receive_some(int fd, void* buffer, std::size_t length, int& error) noexcept;

// Waits for the events that each entry of `watch` asks for (an entry whose fd is negative is skipped), at most
// `timeout` (a negative one waits without end): the count of entries with events, 0 when the time passed, or -1
// with `error` set (EINTR when a signal came).
int wait_ready(std::span<pollfd> watch, std::chrono::milliseconds timeout, int& error) noexcept;

// Ends both directions: wakes every thread blocked in a call on the socket. 0 or an errno value.
int shutdown_both(int fd) noexcept;
// Ends the sending direction: the peer reads an end of input, and what it still sends arrives. 0 or an errno value.
int shutdown_sending(int fd) noexcept;
// Closes a descriptor that is no longer owned by a Socket. 0 or an errno value.
int close_descriptor(int fd) noexcept;

int local_address(int fd, SocketAddress& out) noexcept;
int peer_address(int fd, SocketAddress& out) noexcept;

// Connection facts of a TCP socket from the kernel.
struct TcpFacts {
    std::uint64_t congestion_window_bytes = 0;
    std::uint32_t round_trip_usec = 0;
    std::uint32_t round_trip_variance_usec = 0;
    std::uint32_t retransmissions = 0;
    bool established = false;
};
// 0 or an errno value (ENOTSOCK, EOPNOTSUPP for a socket that is not TCP, ...).
int tcp_facts(int fd, TcpFacts& out) noexcept;

}  // namespace ivra::platform
