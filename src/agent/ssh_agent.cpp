#include "agent/ssh_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/environment.h"
#include "platform/signals.h"
#include "runtime/log.h"
#include "runtime/wire.h"

namespace kyv::agent {
namespace {

constexpr wchar_t owner[] = L"_kyv::agent::SshAgentClient";

class Socket {
  public:
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`, the deadline passes or a stop signal comes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (ivra::platform::stop_requested()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watch[2] = {{fd, events, 0}, {ivra::platform::stop_wake_descriptor(), POLLIN, 0}};
        const int n = ::poll(watch, watch[1].fd < 0 ? 1 : 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && watch[0].revents != 0) return true;
    }
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_ready(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_ready(fd, POLLIN, deadline)) return false;
            continue;
        }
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
    struct stat st {};
    return path && ::stat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
    const auto deadline = Clock::now() + limit;
    if (request.size() < 4 || request.size() - 4 > agent_reply_limit) return std::nullopt;
    auto path = agent_socket_path();
    sockaddr_un address{};
    if (!path || path->size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->data(), path->size());

    // Non-blocking: a listener whose backlog is full refuses at once instead of holding the caller.
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0 || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ivra::log_debug(owner, L"agent_query cannot connect (errno=%d)", errno);
        return std::nullopt;
    }
    auto body = static_cast<std::uint32_t>(request.size() - 4);
    for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
    ivra::SecureBytes reply(4);
    if (!send_all(socket.get(), request.data(), request.size(), deadline) ||
        !receive_all(socket.get(), reply.data(), 4, deadline)) {
        ivra::log_debug(owner, L"agent_query no reply (errno=%d)", errno);
        return std::nullopt;
    }
    std::uint32_t length =
        std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 | reply[3];
    if (length > agent_reply_limit) {
        ivra::log_debug(owner, L"agent_query reply too long (%u)", length);
        return std::nullopt;
    }
    reply.resize(4 + length);
    if (!receive_all(socket.get(), reply.data() + 4, length, deadline)) {
        ivra::log_debug(owner, L"agent_query reply cut short (errno=%d)", errno);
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
    if (in.u8() != static_cast<std::uint8_t>(AgentMessage::identities_answer)) return std::nullopt;
    std::uint32_t count = in.u32();
    std::vector<AgentIdentity> identities;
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
    request.push_back(static_cast<std::uint8_t>(AgentMessage::sign_request));
    put_string(request, key_blob);
    put_string(request, data);
    put_u32(request, flags);
    auto reply = agent_query(request, agent_sign_timeout);
    if (!reply) return std::nullopt;
    ivra::WireReader in(ivra::ByteView(*reply).subspan(4));
    if (in.u8() != static_cast<std::uint8_t>(AgentMessage::sign_response)) return std::nullopt;
    return in.sized32();
}

}  // namespace kyv::agent
