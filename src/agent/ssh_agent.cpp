/*
 * Talks to the SSH agent with one new connection per request. The listing and signing calls build
 * a request behind a four-byte placeholder and pass it to agent_query, which fills in the length,
 * sends everything, then reads the reply's length and its body. Both transfer loops try the socket
 * first and call wait_ready only when it would block, so one deadline and the stop signal bound
 * the whole exchange. Transport failures come back as an empty optional.
 */
#include "agent/ssh_agent.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "platform/environment.h"
#include "platform/filesystem.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "runtime/log.h"
#include "runtime/wire.h"

namespace kyv::agent {
namespace {

constexpr wchar_t owner[] = L"_kyv::agent::SshAgentClient";

// The connection to the agent, shut down before it is closed.
class Socket {
  public:
    explicit Socket(ivra::platform::Socket socket) noexcept : socket_(std::move(socket)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        // This body runs before socket_ is destroyed, so the descriptor is still open for the
        // shutdown.
        if (socket_.valid()) ivra::platform::shutdown_both(socket_.fd());
    }
    int get() const noexcept { return socket_.fd(); }

  private:
    ivra::platform::Socket socket_;
};

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`, the deadline passes or a stop signal comes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (ivra::platform::stop_requested()) return false;
        // Rounded up: with 0.3 ms left the wait is 1 ms, where truncation would give 0 and end
        // before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watch[2] = {{fd, events, 0}, {ivra::platform::stop_wake_descriptor(), POLLIN, 0}};
        int error = 0;
        // The stop descriptor is watched only when there is one. Waiting at most 1000 ms at a time
        // makes the loop look at the stop request and the deadline again even if nothing wakes it.
        const int n = ivra::platform::wait_ready(std::span(watch, watch[1].fd < 0 ? 1 : 2),
                                                 std::chrono::milliseconds(std::min<long long>(left, 1000)), error);
        if (n < 0 && error != EINTR) return false;
        // An error or hang-up counts as ready too; the caller's next send or receive then meets
        // it. If only the stop descriptor woke the wait, the loop goes round and returns false at
        // the top.
        if (n > 0 && watch[0].revents != 0) return true;
    }
}

// The socket does not block: a call that would wait comes back with EAGAIN, and the wait is ours.
bool send_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline, int& error) {
    while (size > 0) {
        const long n = ivra::platform::send_some(fd, data, size, error);
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            if (!wait_ready(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline, int& error) {
    while (size > 0) {
        const long n = ivra::platform::receive_some(fd, data, size, error);
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            if (!wait_ready(fd, POLLIN, deadline)) return false;
            continue;
        }
        // A count of zero is a failure as well, so a stream that ends early cannot keep the loop
        // turning.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> agent_socket_path() {
    auto path = ivra::platform::environment("SSH_AUTH_SOCK");
    if (!path || path->empty()) return std::nullopt;
    return path;
}

bool agent_exists() {
    auto path = agent_socket_path();
    ivra::platform::FileStatus st;
    // This shows only that a socket file is there; whether an agent still listens on it is found
    // out by agent_query.
    return path && ivra::platform::file_status(*path, st) == 0 && S_ISSOCK(st.mode);
}

ivra::SecureBytes agent_request_new() {
    return ivra::SecureBytes(4, 0);
}

void put_u32(ivra::SecureBytes& buffer, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_string(ivra::SecureBytes& buffer, ivra::ByteView bytes) {
    put_u32(buffer, static_cast<std::uint32_t>(bytes.size()));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::optional<ivra::SecureBytes> agent_query(ivra::SecureBytes& request, std::chrono::milliseconds limit) {
    // Taken once, so sending, the length and the body share the limit instead of each getting a
    // fresh one.
    const auto deadline = Clock::now() + limit;
    // The size is tested first because the unsigned subtraction would wrap for a request shorter
    // than its placeholder.
    if (request.size() < 4 || request.size() - 4 > agent_reply_limit) return std::nullopt;
    auto path = agent_socket_path();
    ivra::platform::SocketAddress address;
    auto& local = reinterpret_cast<sockaddr_un&>(address.storage);
    if (!path || path->size() >= sizeof local.sun_path) return std::nullopt;
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, path->data(), path->size());
    address.length = sizeof local;

    // Non-blocking: a listener whose backlog is full refuses at once instead of holding the caller.
    int error = 0;
    Socket socket(ivra::platform::open_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, error));
    if (error == 0) error = ivra::platform::connect_blocking(socket.get(), address);
    if (error != 0) {
        ivra::log_debug(owner, L"agent_query cannot connect (errno=%d)", error);
        return std::nullopt;
    }
    // The length does not count its own four bytes: a listing request of 5 bytes is sent with 00
    // 00 00 01 in front.
    auto body = static_cast<std::uint32_t>(request.size() - 4);
    for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
    ivra::SecureBytes reply(4);
    if (!send_all(socket.get(), request.data(), request.size(), deadline, error) ||
        !receive_all(socket.get(), reply.data(), 4, deadline, error)) {
        ivra::log_debug(owner, L"agent_query no reply (errno=%d)", error);
        return std::nullopt;
    }
    std::uint32_t length =
        std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 | reply[3];
    // Checked before the resize, so a nonsense length cannot make this process allocate up to 4
    // GiB.
    if (length > agent_reply_limit) {
        ivra::log_debug(owner, L"agent_query reply too long (%u)", length);
        return std::nullopt;
    }
    // The resize may move the buffer, so the body's address is taken after it; the four length
    // bytes stay in front.
    reply.resize(4 + length);
    if (!receive_all(socket.get(), reply.data() + 4, length, deadline, error)) {
        ivra::log_debug(owner, L"agent_query reply cut short (errno=%d)", error);
        return std::nullopt;
    }
    return reply;
}

std::optional<std::vector<AgentIdentity>> agent_list_identities() {
    ivra::SecureBytes request = agent_request_new();
    request.push_back(static_cast<std::uint8_t>(AgentMessage::request_identities));
    auto reply = agent_query(request, agent_list_timeout);
    if (!reply) return std::nullopt;
    ivra::WireReader in(ivra::ByteView(*reply).subspan(4));
    // An agent that answers with its failure message gives the same empty result as one that
    // cannot be reached.
    if (in.u8() != static_cast<std::uint8_t>(AgentMessage::identities_answer)) return std::nullopt;
    std::uint32_t count = in.u32();
    std::vector<AgentIdentity> identities;
    // The count is the agent's word and reserves no memory; if it is too high, the reader runs out
    // of reply and throws.
    for (std::uint32_t i = 0; i < count; ++i) {
        AgentIdentity identity;
        identity.key_blob = in.sized32();
        ivra::ByteView comment = in.view(in.u32());
        identity.comment.assign(ivra::as_chars(comment));
        identities.push_back(std::move(identity));
    }
    return identities;
}

std::optional<ivra::Bytes> agent_sign(ivra::ByteView key_blob, ivra::ByteView data, std::uint32_t flags) {
    ivra::SecureBytes request = agent_request_new();
    // The protocol fixes this order: message type, key blob, data, flags.
    request.push_back(static_cast<std::uint8_t>(AgentMessage::sign_request));
    put_string(request, key_blob);
    put_string(request, data);
    put_u32(request, flags);
    auto reply = agent_query(request, agent_sign_timeout);
    if (!reply) return std::nullopt;
    ivra::WireReader in(ivra::ByteView(*reply).subspan(4));
    if (in.u8() != static_cast<std::uint8_t>(AgentMessage::sign_response)) return std::nullopt;
    // Takes off the outer length only; the type name and signature strings inside keep theirs.
    return in.sized32();
}

}  // namespace kyv::agent
