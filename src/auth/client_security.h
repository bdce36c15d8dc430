// The client's side of a session's security: judges the Welcome's credentials, exchanges the keys, protects the
// user name and answers the server's login challenge. The session handler calls it on the negotiating thread.
#pragma once

#include <memory>
#include <vector>

#include "auth/auth_token.h"
#include "auth/protected_key_manager.h"
#include "auth/server_cert_handler.h"
#include "proto/session/session_security.h"

namespace kyv::auth {

// Which login methods the client may answer ("LocalPasswordAuthentication", "PAMAuthentication",
// "WinLogonUserAuthentication"); the node's settings hold one of these.
struct LoginMethods {
    bool local_password = true;
    bool pam = true;
    bool windows_logon = false;
    bool operator==(const LoginMethods&) const = default;
};

struct ClientSecuritySettings {
    std::wstring host;
    bool require_server_cert_security = false;
    bool require_server_keys = false;
    CertificateChecks checks;
    TrustStores stores;
    security::StrictHostKeyChecking host_key_checking = security::StrictHostKeyChecking::ask;
    ivra::IvraInteractiveEventHandler* host_key_handler = nullptr;  // the console question when null
    std::wstring home;
    LoginMethods methods;
};

class KyvpClientSecurity final : public proto::KyvpSessionSecurity {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpSessionClientAuthHandler";

    explicit KyvpClientSecurity(ClientSecuritySettings settings);
    ~KyvpClientSecurity() override;

    bool requires_server_cert_security() const override { return settings_.require_server_cert_security; }
    bool requires_server_keys() const override { return settings_.require_server_keys; }
    bool accept_server_credentials(std::span<const proto::X509CredentialBody* const> credentials) override;
    void put_key_exchange(proto::BodyChain& hello_bodies) override;
    void read_key_exchange(std::span<const proto::Body> response_bodies) override;
    ivra::Bytes protect_username(ivra::ByteView user) override;
    bool has_all_keys() const override { return keys_.has_all_keys(); }
    ivra::SecureBytes get_data_key() const override { return keys_.get_data_encryption_key(); }
    void load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties& properties) override;
    ivra::SecureBytes make_response(proto::KyvpSessionProperties& properties) override;
    bool can_make_further_response(const proto::KyvpSessionProperties& properties) override;
    void release_negotiation_resources() override;

    const KyvpSessionServerCertHandler& server_cert_handler() const noexcept { return cert_; }

  private:
    bool may_answer(const token::KyvsaAuthToken& token) const;

    ClientSecuritySettings settings_;
    KyvpSessionServerCertHandler cert_;
    proto::KyvpProtectedKeyManager keys_;
    std::vector<std::unique_ptr<token::KyvsaAuthToken>> tokens_;
    int responses_ = 0;
};

}  // namespace kyv::auth
