#include "auth/client_security.h"

#include "auth/auth_exception.h"
#include "auth/challenge_response_token.h"
#include "auth/password_tokens.h"
#include "auth/protected_string.h"
#include "base/exception.h"
#include "proto/session/session_properties.h"
#include "runtime/charset.h"
#include "runtime/log.h"

namespace kyv::auth {

KyvpClientSecurity::KyvpClientSecurity(ClientSecuritySettings settings)
    : settings_(std::move(settings)),
      cert_(settings_.host, settings_.certificate_checks, settings_.switches.ocsp_revocation_enabled, settings_.stores,
            settings_.strict_host_key_checking, settings_.host_key_handler, settings_.home) {}

KyvpClientSecurity::~KyvpClientSecurity() = default;

bool KyvpClientSecurity::accept_server_credentials(std::span<const proto::X509CredentialBody* const> credentials) {
    if (credentials.empty()) return false;
    const proto::X509CredentialBody& first = *credentials.front();
    if (!first.signature) return false;
    try {
        if (first.flags & proto::X509CredentialBody::flag_certificate)
            cert_.set_server_cert(first.encoded);
        else if (first.flags & proto::X509CredentialBody::flag_host_key)
            cert_.set_server_pubkey(first.encoded);
        else
            return false;
        for (const auto* chain : credentials.subspan(1)) cert_.add_chain_cert(chain->encoded);
        cert_.set_signed_key(first.signature->data);
        cert_.set_signature(first.signature->signature);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.message().c_str());
        return false;
    }
    if (!cert_.validate()) return false;
    keys_.generate_keys(cert_.get_server_key());
    return true;
}

void KyvpClientSecurity::put_key_exchange(proto::BodyChain& hello_bodies) {
    proto::KyvpKeyExchangeHandler(keys_).write_key_exchange(hello_bodies);
}

void KyvpClientSecurity::read_key_exchange(std::span<const proto::Body> response_bodies) {
    // Public-key login is what would let the server make the keys; a password login holds no private key.
    proto::KyvpKeyExchangeHandler(keys_).load_key_exchange(response_bodies, nullptr);
}

ivra::Bytes KyvpClientSecurity::protect_username(ivra::ByteView user) {
    proto::KyvpProtectedString text(keys_.get_data_encryption_key());
    text.encrypt(user);
    return text.write();
}

void KyvpClientSecurity::load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties&) {
    try {
        tokens_ = token::KyvsaAuthToken::parse_list(challenge);
    } catch (const KyvsaAuthException& e) {
        throw KyvpException(owner, e);
    }
}

bool KyvpClientSecurity::may_answer(const token::KyvsaAuthToken& token) const {
    switch (token.method()) {
        case token::TokenMethod::local_password:
            return settings_.switches.local_password_auth;
        case token::TokenMethod::pam:
            return settings_.switches.pam_auth;
        case token::TokenMethod::windows_logon:
            return settings_.switches.winlogon_user_auth;
        default:
            return false;
    }
}

ivra::SecureBytes KyvpClientSecurity::make_response(proto::KyvpSessionProperties& properties) {
    std::vector<token::KyvsaAuthToken*> answerable;
    for (auto& t : tokens_)
        if (t->kind() != token::TokenKind::public_key && may_answer(*t)) answerable.push_back(t.get());
    if (answerable.empty()) return {};
    // A password given in advance stays until the login ends; only a refused one is asked for again.
    if (properties.passphrase.empty() || responses_ > 0) {
        properties.input_passphrase(L"", L"", false);
        if (properties.passphrase.empty() && responses_ > 0) return {};
    }
    ++responses_;
    ivra::Bytes response;
    for (token::KyvsaAuthToken* t : answerable) {
        t->clear_secret();
        if (auto* encrypted = dynamic_cast<token::KyvsaEncryptedToken*>(t)) {
            ivra::SecureBytes key = keys_.get_data_encryption_key();
            if (key.empty()) continue;  // no key exchange, nothing to encrypt under
            encrypted->set_key(key);
        }
        if (auto* digest = dynamic_cast<token::KyvsaSimpleKindDigestToken*>(t)) {
            std::string user = ivra::string::to_host_bytes(properties.username);
            digest->set_user_name(ivra::as_bytes(user));
        }
        t->make_resp(properties.passphrase);
        t->write_response(response);
    }
    ivra::SecureBytes out(response.begin(), response.end());
    ivra::wipe(response);
    return out;
}

bool KyvpClientSecurity::can_make_further_response(const proto::KyvpSessionProperties& properties) {
    return properties.passphrase_handler && (properties.max_auth_tries <= 0 || responses_ < properties.max_auth_tries);
}

void KyvpClientSecurity::release_negotiation_resources() {
    for (auto& t : tokens_) t->clear_secret();
    tokens_.clear();
}

}  // namespace kyv::auth
