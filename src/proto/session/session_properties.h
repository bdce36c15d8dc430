// The one settings object of a session: what the client offers, what the server chose, who the user is and how to
// ask for a user name or pass phrase, the program's application type and directories. It is filled before the
// session starts; negotiation then writes the chosen values from the negotiating thread, and the other users read
// them once negotiation has finished. No lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/document_roots.h"
#include "base/shared_data.h"
#include "proto/struct/application_attribute.h"
#include "proto/struct/environment_modifier.h"
#include "runtime/bytes.h"

namespace kyv {
class KyvtTxCtrlEndPoint;
class KyvpAuthenticationEventListener;
}  // namespace kyv

namespace kyv::proto {

// One offered secondary connection, as the SecondaryChannelOption body carries it.
struct KyvpSecondaryChannelOption {
    std::uint16_t port = 0;
    bool tcp = false;
    bool zulk = false;
    std::uint16_t zulk_port = 0;  // the zulk instance's UDP port
    bool secure_websocket = false;
    bool websocket = false;
    std::wstring host;  // empty: the session's server host

    bool operator==(const KyvpSecondaryChannelOption&) const = default;
};

// Makes the connection of a client's secondary channel with the node's transport settings. `timeout_sec` is the
// primary channel's transport time-out.
using KyvpSecondaryConnector = std::function<std::unique_ptr<KyvtTxCtrlEndPoint>(
    const KyvpSecondaryChannelOption& option, const std::wstring& host, std::uint32_t timeout_sec)>;

// A server's offer of secondary connections on one listener: `channels` connections to `port` (the primary's own
// listener counts its first as the primary). With `port_increment`, a zulk offer's ports advance by one per channel.
struct KyvpSessionSecondaryChannelServiceProperties {
    std::uint16_t channels = 1;
    std::uint16_t port = 0;
    bool tcp = false;
    bool zulk = false;
    std::uint16_t zulk_port = 0;
    std::uint64_t value64 = 0;
    bool secure_websocket = false;
    bool websocket = false;
    std::wstring host;
    bool port_increment = false;
};

// A byte string of at most 65535 bytes (the user name in the transfer code page and the like).
class KyvpString {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpString";
    KyvpString() = default;
    KyvpString(std::uint16_t length, const std::uint8_t* bytes) { assign(length, bytes); }
    // Copies the bytes; null bytes or a length of 0 leave the holder empty.
    void assign(std::uint16_t length, const std::uint8_t* bytes);
    std::uint16_t get_length() const noexcept { return static_cast<std::uint16_t>(bytes_.size()); }
    ivra::ByteView view() const noexcept { return bytes_; }

  private:
    ivra::Bytes bytes_;
};

// Where a server takes a user's home and current directory from when the account names none.
class KyvpUserDirectories {
  public:
    virtual ~KyvpUserDirectories() = default;
    virtual std::wstring home_dir() const = 0;
    virtual std::wstring current_dir() const = 0;
};

class KyvpSessionProperties : public NotSharedData<KyvpSessionProperties> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionProperties";

    // Answers an input event: the entered text, or nothing when the user gave none.
    using UsernameInput = std::function<std::optional<std::wstring>(const std::wstring& host)>;
    using PassphraseInput = std::function<std::optional<ivra::SecretText>(
        const std::wstring& host, const std::wstring& user, const std::wstring& a, const std::wstring& b)>;

    // The in-process server end's properties: every field at its default, app_type 0, cluster start value -1.
    KyvpSessionProperties() = default;
    KyvpSessionProperties(const KyvpSessionProperties&) = delete;
    KyvpSessionProperties& operator=(const KyvpSessionProperties&) = delete;
    ~KyvpSessionProperties() override { clear(); }

    // 0-based; an index at or past the count raises IvraIllegalArgumentException.
    std::uint16_t get_encoding_at(std::size_t index) const;
    std::uint8_t get_digest_alg_at(std::size_t index) const;
    std::uint8_t get_cipher_at(std::size_t index) const;

    void input_username();
    // `bare`: the event carries neither host nor user name. False when the user gave no answer (end of input, a stop
    // signal): the pass phrase stays as it was.
    bool input_passphrase(const std::wstring& a, const std::wstring& b, bool bare);
    void clear_passphrase() noexcept { passphrase.clear(); }
    void set_home_dir(std::wstring path) { home_dir = std::move(path); }
    // Keeps the highest version seen from the peer.
    void set_peer_proto_ver(std::uint8_t version);
    // Replaces the data-encryption key; the old copy is wiped.
    void set_shared_key(ivra::ByteView key);
    // Wipes the secrets, empties the lists and zeroes the scalars; app_type keeps its value.
    void clear();

    // ---- offered, and chosen by the server -------------------------------------------------------------------
    std::int32_t idle_seconds = 0;
    UsernameInput username_handler;
    PassphraseInput passphrase_handler;
    // Told that authentication starts (by the negotiation's driver side) and how it ended (by the session
    // handler); not owned, may be null.
    KyvpAuthenticationEventListener* auth_listener = nullptr;
    std::vector<std::uint16_t> encodings;
    std::uint16_t transport_encoding = 0;
    std::vector<std::uint8_t> digest_algs;
    std::uint8_t digest_alg = 0;
    std::uint16_t digest_bits = 0;
    std::uint8_t compress_alg = 0;     // 0x80 when compression is offered
    std::uint16_t compress_level = 0;  // the deflate-level flag bit
    std::uint8_t compress_flags = 0;   // 0x80 header, 0x40 content
    std::uint8_t resp_compress_alg = 0;
    std::uint16_t resp_compress_level = 0;
    std::uint8_t header_compression = 0;
    std::uint8_t content_compression = 0;
    std::uint8_t resp_compress_bit0 = 0;
    std::vector<std::uint8_t> ciphers;
    std::uint8_t cipher_flags = 0;   // 0xC0: header and content encryption asked
    std::uint8_t cipher_flags2 = 0;  // 0x80: asks the server to disable integrity checking
    std::uint8_t cipher = 0;
    std::uint8_t resp_cipher_bit7 = 0;
    std::uint8_t resp_cipher_bit6 = 0;
    std::uint8_t resp_cipher_bit0 = 0;
    std::uint8_t integrity_check_disabled = 0;
    std::uint8_t force_plain = 0;  // server role
    std::uint8_t peer_proto_ver = 0;
    std::uint8_t negotiated_proto_ver = 0;
    ivra::SecureBytes shared_key;
    std::uint64_t requested_buffer_size = 0;
    std::uint64_t sess_buffer_size = 0;  // all ones: unlimited
    std::uint8_t app_type = 0;
    std::uint32_t sess_opts = 0;
    std::uint32_t no_app_io_value32 = 0;
    std::uint64_t no_app_io_value64 = 0;
    std::uint32_t no_app_io_extra = 0;
    std::uint8_t no_app_io_bits[3] = {0, 0, 0};
    std::wstring host;
    // The client's requests to change the serving process's environment, filled when the session is made; on the
    // serving side, those that the Hello carried.
    EnvironmentVariableModifierSet env_modifiers;
    // The application attributes this end tells the peer (the client's attribute 1, filled when the session is
    // made) and those the peer told; each set has its own lock.
    ApplicationAttributes local_attrs;
    ApplicationAttributes peer_attrs;

    // ---- trust and authentication ------------------------------------------------------------------------------
    std::uint8_t require_server_cert_security = 0;  // the first host-trust switch
    std::uint8_t require_server_keys = 0;           // the second
    std::uint8_t integrity_required = 0;            // server role: refuse to disable integrity checking
    std::uint8_t accept_integrity_rejection = 0;
    std::uint8_t auth_retry_support = 0;
    std::int32_t max_auth_tries = 0;
    std::uint32_t num_pw_prompts = 0;
    std::uint8_t auth_required = 0;
    // Decided in the negotiation: the agent works, holds keys, the server takes them and the user did not refuse.
    std::uint8_t key_agent_auth = 0;
    std::uint8_t ident_bound_agent = 0;  // only agent keys that belong to identity files
    std::wstring account_name;
    std::wstring username;
    std::optional<KyvpString> username_bytes;
    ivra::SecretText passphrase;
    std::wstring key_file;
    std::wstring home_dir;
    std::wstring curdir;
    // Server: how the user's directories are found once the user is known. The first switch lets a missing home
    // be dropped while no protocol version is known (and makes the document roots judge the home); the second
    // refuses a missing home even where the peer's version allows one. The directory object, when given,
    // supplies what the user's account does not.
    std::uint8_t home_dir_switch1 = 0;
    std::uint8_t home_dir_switch2 = 0;
    std::shared_ptr<const KyvpUserDirectories> directories;
    KyvdDocumentRoots document_roots;

    // ---- transport ---------------------------------------------------------------------------------------------
    std::uint16_t transport_conf = 0;
    std::uint32_t response_transport_word = 0;
    std::uint8_t hello_flag_08 = 0;         // off: nothing sets it
    std::uint8_t wait_for_secondaries = 0;  // off: nothing sets it
    std::uint8_t single_connection = 0;     // Hello flag 0x02 (--mcd=1)
    std::int32_t cluster_start_value = -1;  // the connection limit (--mcd); below 1: every offered connection
    std::uint32_t cluster_start_interval_ms = 0;
    // Server: the secondary connections offered; the first entry's first channel is the primary.
    std::vector<KyvpSessionSecondaryChannelServiceProperties> sch_services;
    // Client: connects a secondary channel; none: the transports' defaults.
    KyvpSecondaryConnector secondary_connector;
    std::uint8_t privsep_switch = 0;
    std::wstring privsep_dir;
    std::uint8_t data_encryption = 0;
    // The statistics row's Security column names the block and key size and the MAC algorithm.
    std::uint8_t session_flag = 0;
};

}  // namespace kyv::proto
