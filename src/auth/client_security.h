// The client's side of a session's security: judges the Welcome's credentials, exchanges the keys, protects the
// user name and answers the server's login challenge. The session handler calls it on the negotiating thread.
#pragma once

#include <memory>
#include <vector>

#include "auth/auth_token.h"
#include "auth/client_auth_handler.h"
#include "auth/protected_key_manager.h"
#include "auth/security_settings.h"
#include "auth/server_cert_handler.h"
#include "proto/session/session_security.h"

namespace kyv::auth {

class KyvpClientSecurity final : public proto::KyvpSessionSecurity {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpSessionClientAuthHandler";

    static std::unique_ptr<KyvpClientSecurity> create(ClientSecuritySettings settings) {
        return std::make_unique<KyvpClientSecurity>(std::move(settings));
    }
    explicit KyvpClientSecurity(ClientSecuritySettings settings);
    ~KyvpClientSecurity() override;

    bool requires_server_cert_security() const override { return settings_.switches.require_server_cert_security; }
    bool requires_server_keys() const override { return settings_.switches.reject_fallback_server_cert_security; }
    bool accept_server_credentials(std::span<const proto::X509CredentialBody* const> credentials) override;
    void put_key_exchange(proto::BodyChain& hello_bodies) override;
    void read_key_exchange(std::span<const proto::Body> response_bodies) override;
    ivra::Bytes protect_username(ivra::ByteView user) override;
    void get_host_key_info(KyvpSessionEvent& event) const noexcept override { cert_.get_host_key_info(event); }
    bool has_all_keys() const override { return keys_.has_all_keys(); }
    ivra::SecureBytes get_data_key() const override { return keys_.get_data_encryption_key(); }
    void load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties& properties) override;
    ivra::SecureBytes make_response(proto::KyvpSessionProperties& properties) override;
    bool can_make_further_response(const proto::KyvpSessionProperties& properties) override;
    void release_negotiation_resources() override;

    const KyvpSessionServerCertHandler& server_cert_handler() const noexcept { return cert_; }

  private:
    ClientSecuritySettings settings_;
    KyvpSessionServerCertHandler cert_;
    proto::KyvpProtectedKeyManager keys_;
    KyvpSessionClientAuthHandler auth_{settings_, keys_};
};

}  // namespace kyv::auth
