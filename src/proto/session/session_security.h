// What negotiation asks of host trust, key exchange and login: the session handler's security steps call this
// interface, and the authentication layer implements it. A local handler (in-process transfers) has none.
//
// Client role: the Welcome's credentials are judged, the key exchange goes into the Hello, the user name may be
// protected with the data key, and a challenge from the server is answered in the negotiation Request.
// Server role: the keys the session is protected with and, when the server authenticates, its challenge.
//
// Called on the negotiating thread only; get_data_key may also be called later by the session's threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "proto/struct/body_chain.h"
#include "runtime/bytes.h"

namespace kyv {
struct KyvpSessionEvent;
}

namespace kyv::proto {

class KyvpSessionProperties;

class KyvpSessionSecurity {
  public:
    virtual ~KyvpSessionSecurity() = default;

    // The two requirement switches of host trust (the first is RequireServerCertificateSecurity).
    virtual bool requires_server_cert_security() const = 0;
    virtual bool requires_server_keys() const = 0;

    // Client: the Welcome's credential bodies, the server's key first. True when chain and host trust were
    // accepted and a key exchange is prepared for the Hello. Security failures raise.
    virtual bool accept_server_credentials(std::span<const X509CredentialBody* const> credentials) = 0;
    // Client: puts the protected master and data keys into the Hello's bodies.
    virtual void put_key_exchange(BodyChain& hello_bodies) = 0;
    // Client: reads the key-exchange bodies of the positive negotiation Response.
    virtual void read_key_exchange(std::span<const Body> /*response_bodies*/) {}
    // The user name protected with the data key (nonce, digest, cipher text).
    virtual ivra::Bytes protect_username(ivra::ByteView user) = 0;
    // Client: what host trust learnt of the server's key (its fingerprint and description) into a session event;
    // nothing is known after a certificate. Never raises.
    virtual void get_host_key_info(KyvpSessionEvent& /*event*/) const noexcept {}

    // All four key buffers are present: messages can be protected.
    virtual bool has_all_keys() const = 0;
    virtual ivra::SecureBytes get_data_key() const = 0;

    // Client authentication: the challenge of the Response to the Hello; the response to put into the next Request
    // (may prompt; a caught signal raises KyvpException 0x9FFD); whether a further response can follow a refusal.
    virtual void load_challenge(ivra::ByteView challenge, KyvpSessionProperties& properties) = 0;
    virtual ivra::SecureBytes make_response(KyvpSessionProperties& properties) = 0;
    virtual bool can_make_further_response(const KyvpSessionProperties& properties) = 0;
    virtual void release_negotiation_resources() {}

    // Server authentication: whether the Welcome asks for it, and the check of a Request's response; nothing
    // in these programs asks for it.
    virtual bool server_requires_authentication() const { return false; }
};

}  // namespace kyv::proto
