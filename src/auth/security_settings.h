// The login and host-trust settings of one command. The node properties hold them under these names, and the node
// builds a session's client security from one ClientSecuritySettings:
//
//   auth::ClientSecuritySettings s{.host = p.host, .switches = p.auth, .certificate_checks = p.certificate_checks,
//                                  .strict_host_key_checking = p.strict_host_key_checking,
//                                  .credentials = p.credentials, .stores = p.trust_stores, .home = home};
//   auto security = auth::KyvpClientSecurity::create(std::move(s));
//
// The user name, a password given in advance and the limit of password prompts also go into the session properties
// (username and username_bytes, passphrase, num_pw_prompts = credentials.password_prompts), where the login reads
// and prompts for them; the session lowers the limit to 1 for a server without authentication retry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bytes.h"

namespace ivra {
class IvraKeyStore;
class IvraCertStore;
class IvraInteractiveEventHandler;
}  // namespace ivra

namespace kyv {

// Host-key checking ("StrictHostKeyChecking").
enum class StrictHostKeyChecking : std::uint32_t { no = 0, yes = 1, ask = 2 };

// How the server must prove itself and how the client may log in.
struct AuthenticationSwitches {
    bool require_server_cert_security = false;          // "RequireServerCertificateSecurity"
    bool reject_fallback_server_cert_security = false;  // "RejectFallbackServerCertificateSecurity"
    bool ocsp_revocation_enabled = false;               // "OCSPRevocationEnabled"
    bool winlogon_user_auth = false;                    // "WinLogonUserAuthentication"
    bool pubkey_auth = false;                           // "PubkeyAuthentication"
    bool pam_auth = false;                              // "PAMAuthentication"
    bool local_password_auth = false;                   // "LocalPasswordAuthentication"
    bool pubkey_auth_prior = false;                     // "PubkeyAuthenticationPrior"
    bool operator==(const AuthenticationSwitches&) const = default;
};

// Server-certificate checks to relax.
struct CertificateChecks {
    bool ignore_cert_cn_invalid = false;    // "IgnoreCertificateCNInvalid"
    bool ignore_cert_date_invalid = false;  // "IgnoreCertificateDateInvalid"
    bool ignore_unknown_ca = false;         // "IgnoreUnknownCA"
    bool ignore_revocation = false;         // "IgnoreRevocation"
    bool operator==(const CertificateChecks&) const = default;
};

// Who logs in and with what.
struct Credentials {
    std::wstring identity_search_dir;          // "IdentitySearchDir"
    std::vector<std::wstring> identity_files;  // "IdentityFile", "PrivateKeyFile"
    std::wstring ident_select;
    std::wstring user_name;
    ivra::SecretText password;
    bool key_agent_auth = false;  // ask the SSH agent for keys
    bool ident_bound_agent = false;
    std::uint32_t password_prompts = 0;  // "NumberOfPasswordPrompts"
    bool operator==(const Credentials&) const = default;
};

namespace auth {

// The trust stores, read once by the configuration step from "CACertificateFile" and "CARevocationFile" and shared
// by every session of the process: the first self-issued certificate of the CA file is the one anchor, its other
// certificates and the CRLs of the revocation file are the intermediate store. A missing file gives empty stores;
// stores never read (a library caller that set none) trust no certificate.
struct TrustStores {
    std::shared_ptr<const ivra::IvraKeyStore> anchors;
    std::shared_ptr<const ivra::IvraCertStore> certificates;
    // A damaged certificate or CRL raises IvraIOException naming its file.
    static TrustStores load(const std::wstring& ca_file, const std::wstring& crl_file);
    bool operator==(const TrustStores&) const = default;
};

struct ClientSecuritySettings {
    std::wstring host;  // as the user gave it: checked against certificates, the known_hosts key
    AuthenticationSwitches switches;
    CertificateChecks certificate_checks;
    StrictHostKeyChecking strict_host_key_checking = StrictHostKeyChecking::ask;
    Credentials credentials;
    TrustStores stores;
    ivra::IvraInteractiveEventHandler* host_key_handler = nullptr;  // the console question when null; not owned
    std::wstring home;                                              // known_hosts lives in HOME/_kyv
};

}  // namespace auth
}  // namespace kyv
