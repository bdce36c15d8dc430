// A session security for the session tests: protection with a key both ends were given beforehand.
#pragma once

#include <utility>

#include "proto/session/session_security.h"

namespace kyv::proto {

// Protection with a key both ends were given beforehand: no certificates, no key exchange, no login. The session tests
// negotiate any suite with it; it offers no authentication.
class KyvpGivenKeySecurity final : public KyvpSessionSecurity {
  public:
    explicit KyvpGivenKeySecurity(ivra::SecureBytes key) : key_(std::move(key)) {}

    bool requires_server_cert_security() const override { return false; }
    bool requires_server_keys() const override { return false; }
    bool accept_server_credentials(std::span<const X509CredentialBody* const>) override { return false; }
    void put_key_exchange(BodyChain&) override {}  // the key was given: nothing to exchange
    ivra::Bytes protect_username(ivra::ByteView user) override { return {user.begin(), user.end()}; }
    bool has_all_keys() const override { return !key_.empty(); }
    ivra::SecureBytes get_data_key() const override { return key_; }
    void load_challenge(ivra::ByteView, KyvpSessionProperties&) override {}  // no login: a challenge is not read
    ivra::SecureBytes make_response(KyvpSessionProperties&) override { return {}; }
    bool can_make_further_response(const KyvpSessionProperties&) override { return false; }

  private:
    ivra::SecureBytes key_;
};

}  // namespace kyv::proto
