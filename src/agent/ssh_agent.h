// The SSH agent client: the agent protocol over the Unix socket named by SSH_AUTH_SOCK. Every message and reply
// starts with its own 32-bit big-endian length; a reply body above 0x40000 bytes is refused. Every exchange is bounded
// in time and ends at a stop signal, so an agent that died, hangs or answers nonsense costs a login nothing but
// its keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bytes.h"

namespace kyv::agent {

inline constexpr std::size_t agent_reply_limit = 0x40000;
// A listing is answered at once by a working agent; a signature may wait for its user to confirm it.
inline constexpr std::chrono::milliseconds agent_list_timeout{3000};
inline constexpr std::chrono::milliseconds agent_sign_timeout{30000};

enum class AgentMessage : std::uint8_t {
    failure = 5,
    request_identities = 11,
    identities_answer = 12,
    sign_request = 13,
    sign_response = 14,
};

// Sign-request flags.
inline constexpr std::uint32_t agent_flag_rsa_sha2_256 = 2;
inline constexpr std::uint32_t agent_flag_rsa_sha2_512 = 4;

// The agent's socket path from SSH_AUTH_SOCK, when set and not empty.
std::optional<std::string> agent_socket_path();
// Whether an agent socket exists at that path.
bool agent_exists();

// A new request: a 4-byte length placeholder, which agent_query fills in.
ivra::SecureBytes agent_request_new();
// Appends an SSH string: a 32-bit big-endian length and the bytes.
void put_string(ivra::SecureBytes& buffer, ivra::ByteView bytes);
void put_u32(ivra::SecureBytes& buffer, std::uint32_t value);

// Sends the request (its length placeholder filled in) and returns the whole reply, its length first; none when the
// agent cannot be reached, the exchange fails, takes longer than `limit` or is stopped by a signal, or the reply is
// too long.
std::optional<ivra::SecureBytes> agent_query(ivra::SecureBytes& request, std::chrono::milliseconds limit);

struct AgentIdentity {
    ivra::Bytes key_blob;  // RFC 4253 public key
    std::string comment;
};

// The agent's identities; none when no agent answers. A malformed answer throws IvraIllegalArgumentException.
std::optional<std::vector<AgentIdentity>> agent_list_identities();
// The signature blob (type name string, signature string) for `data` with the held key; none when the agent cannot
// be reached or refuses. A malformed answer throws IvraIllegalArgumentException.
std::optional<ivra::Bytes> agent_sign(ivra::ByteView key_blob, ivra::ByteView data, std::uint32_t flags);

}  // namespace kyv::agent
