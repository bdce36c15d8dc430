// The server's side of host trust and login: the Welcome carries a bare host key and the exchange key it signed;
// the Hello's protected keys are opened with the exchange key; the first Response carries the challenge; each
// Request's response is checked against the user table. The session handler's server role runs the exchange; these
// hooks add what only a server holding keys and users can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/protected_key_manager.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_security.h"
#include "runtime/bytes.h"
#include "runtime/security/key.h"

namespace kyv::test_server {

struct User {
    std::wstring name;
    ivra::SecretText password;
    std::vector<std::shared_ptr<const ivra::IvraPublicKey>> authorized_keys;
};

struct LoginSettings {
    std::vector<User> users;
    std::vector<std::string> challenge;          // "plain", "hashed", "encrypted", "digest", "pka", in challenge order
    std::uint8_t version = 0;                    // announced protocol version; 0: this build's
    std::int32_t max_tries = 3;                  // refused responses before the login fails (with authentication retry)
    std::optional<std::uint8_t> force_suite;     // the cipher suite the first Response names, whatever was offered
    bool foreign_signature = false;              // sign the exchange key with a key other than the host key
    bool repeat_bodies = false;                  // the answer to the Hello carries a false copy of two bodies first
    bool send_keys = false;                      // the Response that ends a successful login carries the keys
    std::vector<ivra::Bytes> certificate_chain;  // DER; when given the Welcome carries it instead of the host key
    std::shared_ptr<const ivra::IvraPrivateKey> certificate_key;
    std::shared_ptr<const ivra::IvraPrivateKey> host_key;
    std::shared_ptr<const ivra::IvraPrivateKey> exchange_key;
};

// One line of the server's report on standard output.
using Report = std::function<void(const std::string& line)>;

// The keys of one session, as the session handler's security asks for them.
class ServerSecurity final : public proto::KyvpSessionSecurity {
  public:
    bool requires_server_cert_security() const override { return false; }
    bool requires_server_keys() const override { return false; }
    bool accept_server_credentials(std::span<const proto::X509CredentialBody* const>) override { return false; }
    void put_key_exchange(proto::BodyChain&) override {}
    ivra::Bytes protect_username(ivra::ByteView user) override { return {user.begin(), user.end()}; }
    bool has_all_keys() const override { return keys.has_all_keys(); }
    ivra::SecureBytes get_data_key() const override { return keys.get_data_encryption_key(); }
    void load_challenge(ivra::ByteView, proto::KyvpSessionProperties&) override {}
    ivra::SecureBytes make_response(proto::KyvpSessionProperties&) override { return {}; }
    bool can_make_further_response(const proto::KyvpSessionProperties&) override { return false; }
    bool server_requires_authentication() const override { return true; }

    proto::KyvpProtectedKeyManager keys;
};

class ServerLogin final : public proto::KyvpNegotiationHooks {
  public:
    ServerLogin(const LoginSettings& settings, ServerSecurity& security, Report report)
        : settings_(settings), security_(security), report_(std::move(report)) {}
    void attach(proto::KyvpSessionHandler& handler) { handler_ = &handler; }

    void on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool) override;
    void on_notify(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool) override;

    const User* user() const noexcept { return user_; }

  private:
    void add_credential(proto::msg::KyvpWelcomeMessage& welcome);
    void add_keys(proto::msg::KyvpResponseMessage& response);
    void read_hello(proto::msg::KyvpHelloMessage& hello);
    ivra::Bytes make_challenge();
    bool verify(ivra::ByteView response);

    const LoginSettings& settings_;
    ServerSecurity& security_;
    Report report_;
    proto::KyvpSessionHandler* handler_ = nullptr;
    const User* user_ = nullptr;
    const ivra::IvraPublicKey* login_key_ = nullptr;  // the authorized key that the client logged in with
    bool keys_sent_ = false;
    ivra::Bytes nonce_;
    std::int32_t refusals_ = 0;
};

}  // namespace kyv::test_server
