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
    // A certificate or key that does not decode, like a security error of the check, is raised to the session.
    if (first.flags & proto::X509CredentialBody::flag_certificate)
        cert_.set_server_cert(first.encoded);
    else if (first.flags & proto::X509CredentialBody::flag_host_key)
        cert_.set_server_pubkey(first.encoded);
    else
        return false;
    for (const auto* chain : credentials.subspan(1)) cert_.add_chain_cert(chain->encoded);
    cert_.set_signed_key(first.signature->data);
    cert_.set_signature(first.signature->signature);
    if (!cert_.validate()) return false;
    keys_.generate_keys(cert_.get_server_key());
    return true;
}

void KyvpClientSecurity::put_key_exchange(proto::BodyChain& hello_bodies) {
    proto::KyvpKeyExchangeHandler(keys_).write_key_exchange(hello_bodies);
}

void KyvpClientSecurity::read_key_exchange(std::span<const proto::Body> response_bodies) {
    // The server makes the keys only for a client that logged in by public key: they open with the key that signed.
    proto::KyvpKeyExchangeHandler(keys_).load_key_exchange(response_bodies, auth_.get_private_key());
    auth_.drop_private_key();
}

ivra::Bytes KyvpClientSecurity::protect_username(ivra::ByteView user) {
    // The server asked for a protected user name, but its credential was refused: without a data key the name
    // would have to travel in clear, so the session ends as one without an acceptable server credential.
    ivra::SecureBytes key = keys_.get_data_encryption_key();
    if (key.empty())
        throw KyvpException(owner, L"The user name cannot be protected without a valid server credential.",
                            Reason::no_acceptable_server_credential);
    proto::KyvpProtectedString text(key);
    text.encrypt(user);
    return text.write();
}

void KyvpClientSecurity::load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties& properties) {
    auth_.load_challenge(challenge, properties);
}

ivra::SecureBytes KyvpClientSecurity::make_response(proto::KyvpSessionProperties& properties) {
    return auth_.make_resp(properties);
}

bool KyvpClientSecurity::can_make_further_response(const proto::KyvpSessionProperties& properties) {
    return auth_.can_make_further_resp(properties);
}

void KyvpClientSecurity::release_negotiation_resources() {
    auth_.clear();
}

}  // namespace kyv::auth
