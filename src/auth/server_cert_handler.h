// Proves the server to the client. The Welcome carries a credential (a certificate with its issuer chain, or a
// bare RSA host key), the server's key-exchange key and the server's "SHA256WithRSA" signature over that key. The
// credential is checked (path validation against the trust stores, or known_hosts), the signature is verified with
// the credential's key, and the signed key becomes the key the master key is protected with. A host key that the
// user accepts is recorded only after its signature has been verified.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/known_hosts.h"
#include "auth/security_settings.h"

namespace ivra {
class IvraKeyStore;
class IvraCertStore;
class IvraX509Certificate;
}  // namespace ivra

namespace kyv::auth {

// The common name of a certificate's subject, read from the attribute itself; empty when there is none or when it
// holds a NUL character.
std::wstring get_common_name(const ivra::IvraX509Certificate& certificate);
// Ignoring case: "*" matches every host, "*SUFFIX" every host ending in SUFFIX, else equality.
bool matches_common_name(std::wstring_view common_name, std::wstring_view host);
// Path validation of `path` (target first) for `host`; `revocation` asks for revocation checking
// ("OCSPRevocationEnabled"), which "IgnoreRevocation" overrides.
bool validate_certificate_path(const std::vector<const ivra::IvraX509Certificate*>& path, const std::wstring& host,
                               const TrustStores& stores, const CertificateChecks& checks, bool revocation);

class KyvpSessionServerCertHandler {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpSessionServerCertHandler";

    KyvpSessionServerCertHandler(std::wstring host, CertificateChecks checks, bool revocation, TrustStores stores,
                                 StrictHostKeyChecking mode, ivra::IvraInteractiveEventHandler* handler,
                                 std::wstring home);
    ~KyvpSessionServerCertHandler();

    void set_server_pubkey(ivra::ByteView der);
    void set_server_cert(ivra::ByteView der);
    void add_chain_cert(ivra::ByteView der);
    void set_signed_key(ivra::ByteView key) { signed_key_.assign(key.begin(), key.end()); }
    void set_signature(ivra::ByteView signature) { signature_.assign(signature.begin(), signature.end()); }

    // Credential, then signature; "Validation of the server certificate was failed." on a signature that does not
    // match. Security errors of the signature or key objects (a malformed signature or signed key) propagate.
    bool validate();
    bool has_server_key() const noexcept { return server_key_ != nullptr; }
    // IvraIllegalStateException without a validated key.
    const ivra::IvraPublicKey& get_server_key() const;
    const std::wstring& fingerprint() const noexcept { return fingerprint_; }
    const std::wstring& key_description() const noexcept { return key_description_; }
    // Known only after a known_hosts check: the event's host-key fingerprint becomes "SHA256:" and the fingerprint,
    // its host-key text the key description ("RSA 2048"); what is not known leaves the event as it was.
    void get_host_key_info(KyvpSessionEvent& event) const noexcept;

  private:
    std::wstring host_;
    CertificateChecks checks_;
    bool revocation_;
    TrustStores stores_;
    StrictHostKeyChecking mode_;
    ivra::IvraInteractiveEventHandler* handler_;
    std::wstring home_;
    ivra::Bytes signed_key_;
    ivra::Bytes signature_;
    std::unique_ptr<ivra::IvraPublicKey> host_key_;
    std::unique_ptr<ivra::IvraX509Certificate> certificate_;
    std::vector<std::unique_ptr<ivra::IvraX509Certificate>> chain_;
    std::unique_ptr<ivra::IvraPublicKey> server_key_;
    std::wstring fingerprint_;
    std::wstring key_description_;
};

}  // namespace kyv::auth
