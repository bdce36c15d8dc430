/*
 * Decides whether a server is to be trusted and, if so, yields the public key it presented. The
 * caller supplies either a certificate with its chain or a bare host key; validate() first judges
 * that credential, against the trust stores or the known hosts, and then uses it to check the
 * signature over the server key. Only after both steps does get_server_key() have a key to give.
 * The trust stores come from TrustStores::load, and each handler gets them through its
 * constructor. Most refusals are a false result with a log line, while unusable input can also
 * raise an exception.
 */
#include "auth/server_cert_handler.h"

#include <openssl/x509.h>

#include <cwctype>
#include <fstream>

#include "auth/key_file.h"
#include "base/terminal_logger.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/signature.h"
#include "runtime/security/text_credential.h"
#include "runtime/text.h"

namespace kyv::auth {

namespace {

constexpr const wchar_t* validator_owner = L"_kyv::security::KyvsCertPathValidator";

// Compares character by character after towlower, so the result for letters outside ASCII depends
// on the C locale.
bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Compares the two names only; no signature is checked here.
bool self_issued(const ivra::IvraX509Certificate& c) {
    return c.get_issuer_x500_principal().equals(c.get_subject_x500_principal());
}

// Sorts the CA certificates of the file into the anchor and the helpers for path building. With a
// self-issued A, an intermediate B and a self-issued C in that order, A becomes the anchor, B goes
// to the store and C is left out.
void load_ca_file(security::KyvsX509File& ca, ivra::IvraKeyStore& anchors,
                  ivra::IvraCollectionCertStoreParameters& parameters) {
    while (ca.has_next()) {
        if (!ca.next_is_certificate()) {
            // The item has to be taken even though it is not wanted, or the loop would meet it
            // again.
            ca.take_next();
            continue;
        }
        auto c = ca.next_certificate();
        // A basic-constraints value of -1 means that the certificate is not a CA, so it can
        // neither anchor nor extend a path.
        if (c->get_type() != L"X.509" || c->get_basic_constraints() == -1) continue;
        if (self_issued(*c)) {
            if (anchors.size() == 0) {
                anchors.set_certificate_entry(L"cert-0", *c);
                ivra::log_debug(L"_kyv::security::KyvsKeyStore", L"collect_from_ca_file loaded %ls",
                                ivra::pki::get_subject_name(*c).c_str());
            }
        } else {
            parameters.add_certificate(*c);
            ivra::log_debug(L"_kyv::security::KyvsCertStore", L"collect_from_ca_file loaded %ls",
                            ivra::pki::get_subject_name(*c).c_str());
        }
    }
}

void load_crl_file(security::KyvsX509File& revocations, ivra::IvraCollectionCertStoreParameters& parameters) {
    for (int n = 0; revocations.has_next();) {
        if (!revocations.next_is_crl()) {
            revocations.take_next();
            continue;
        }
        auto crl = revocations.next_crl();
        ivra::log_debug(L"_kyv::security::KyvsCertStore", L"collect_from_ca_revoke_file loaded CRL[%d]%ls", n++,
                        crl->get_issuer_x500_principal().get_name().c_str());
        parameters.add_crl(*crl);
    }
}

}  // namespace

// The CA file's first self-issued CA certificate is the anchor, its other CA certificates help build paths; every
// CRL of the revocation file is added. Items of other kinds are skipped; a damaged certificate or CRL raises
// IvraIOException. A missing file reads as empty.
TrustStores TrustStores::load(const std::wstring& ca_file, const std::wstring& crl_file) {
    // Both files feed the same `parameters`, so the store is built from it only at the end, when
    // the intermediates and the CRLs are all in.
    auto anchors = ivra::IvraKeyStore::get_instance();
    auto parameters = ivra::IvraCollectionCertStoreParameters::create();
    // Names the file at fault in the message and keeps the original exception as the cause.
    const auto unreadable = [](const wchar_t* what, const std::wstring& file, const ivra::IvraIOException& e) {
        return ivra::IvraIOException(KyvpSessionServerCertHandler::owner, what + file + L" cannot be read.", e);
    };
    security::KyvsX509File ca(ca_file);
    try {
        load_ca_file(ca, *anchors, *parameters);
    } catch (const ivra::IvraIOException& e) {
        throw unreadable(L"A certificate in ", ca_file, e);
    }
    security::KyvsX509File revocations(crl_file);
    try {
        load_crl_file(revocations, *parameters);
    } catch (const ivra::IvraIOException& e) {
        throw unreadable(L"A revocation list in ", crl_file, e);
    }
    return {.anchors = std::move(anchors),
            .certificates = ivra::IvraCertStore::get_instance(L"Collection", *parameters)};
}

// Returns the first common name of the subject as text. An absent or unconvertible name gives an
// empty string, which matches_common_name refuses for every host.
std::wstring get_common_name(const ivra::IvraX509Certificate& certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate.handle());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    // OpenSSL allocated the UTF-8 buffer, so it is copied and freed before any of the later
    // returns.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // A name with a zero byte inside counts as no name, since code that stops at the zero would
    // see only its front part.
    if (text.find('\0') != std::string::npos) return {};
    return ivra::text::from_utf8(text);
}

// Compares without regard to case. An asterisk has a meaning only as the first character: alone it
// accepts every host, otherwise the rest of the name must be the end of the host.
bool matches_common_name(std::wstring_view name, std::wstring_view host) {
    if (name.empty()) return false;
    if (name == L"*") return true;
    if (name.front() == L'*') {
        std::wstring_view suffix = name.substr(1);
        return host.size() >= suffix.size() && iequal(host.substr(host.size() - suffix.size()), suffix);
    }
    return iequal(name, host);
}

// Judges the path, then the target's dates, then its common name, and stops at the first failure.
// `path` must not be empty, and its first element is the server's own certificate. Each relaxed
// check lifts only its own step.
bool validate_certificate_path(const std::vector<const ivra::IvraX509Certificate*>& path, const std::wstring& host,
                               const TrustStores& stores, const CertificateChecks& checks, bool revocation) {
    const ivra::IvraX509Certificate& target = *path.front();
    try {
        auto factory = ivra::IvraCertificateFactory::get_instance(L"X.509");
        auto creation = ivra::IvraCertificateFactoryCertPathCreationParameter::create();
        for (const auto* c : path) creation->add_certificate(*c);
        auto cert_path = factory->generate_cert_path(*creation);
        auto parameters = ivra::IvraPKIXParameters::create(stores.anchors);
        // Revocation is checked only if the session asks for it and the user has not switched it
        // off.
        parameters->set_revocation_enabled(revocation && !checks.ignore_revocation);
        parameters->add_cert_store(stores.certificates);
        // The path is judged now; the target's own dates are judged below, by their own switch.
        parameters->set_target_validity_checked(false);
        // The inner handler deals with a verdict on the path, the outer one with failures in
        // setting up the validation. Tolerating reason 11 does not end the function: the dates and
        // the common name are still checked.
        try {
            ivra::IvraCertPathValidator::get_instance(L"PKIX")->validate(*cert_path, *parameters);
        } catch (const ivra::IvraCertPathValidatorException& e) {
            if (e.reason_code() == 11 && checks.ignore_unknown_ca) {
                ivra::log_info(validator_owner, L"Ignored unknown CA in certificate path validation.");
            } else {
                ivra::log_info(validator_owner, L"Validation of certificate path was failed (%u).",
                               static_cast<unsigned>(e.reason_code()));
                return false;
            }
        }
    } catch (const ivra::IvraException& e) {
        ivra::log_info(validator_owner, L"Unexpected error in validating a certificate path. %ls", e.message().c_str());
        return false;
    }
    if (checks.ignore_cert_date_invalid) {
        ivra::log_debug(validator_owner, L"validate_date_and_time skipped [ignore_cert_date_and_time_invalid].");
    } else {
        try {
            target.check_validity();
        } catch (const ivra::IvraException& e) {
            // The exception type only selects the log text; either way the certificate is refused.
            ivra::log_debug(validator_owner, dynamic_cast<const ivra::IvraCertificateNotYetValidException*>(&e)
                                                 ? L"validate_date_and_time skipped [no_yet_valid]."
                                                 : L"validate_date_and_time skipped [expired].");
            ivra::log_info(validator_owner, L"Validation of date and time in the certificate was failed.");
            return false;
        }
    }
    if (checks.ignore_cert_cn_invalid) {
        ivra::log_debug(validator_owner, L"validate_common_name skipped [ignore_cert_cn_invalid].");
    } else if (!matches_common_name(get_common_name(target), host)) {
        ivra::log_info(validator_owner, L"Validation of common name in the certificate was failed.");
        return false;
    }
    return true;
}

// A null handler is replaced by the shared console handler, so handler_ is never null after
// construction. The handler is not owned and has to outlive this object.
KyvpSessionServerCertHandler::KyvpSessionServerCertHandler(std::wstring host, CertificateChecks checks, bool revocation,
                                                           TrustStores stores, StrictHostKeyChecking mode,
                                                           ivra::IvraInteractiveEventHandler* handler,
                                                           std::wstring home)
    : host_(std::move(host)),
      checks_(checks),
      revocation_(revocation),
      stores_(std::move(stores)),
      mode_(mode),
      handler_(handler ? handler : &security::KyvpKnownHostsKeyConfirmationEventDefaultHandler::instance()),
      home_(std::move(home)) {}

KyvpSessionServerCertHandler::~KyvpSessionServerCertHandler() = default;

// The key is assigned only after it has been parsed, so an exception leaves the previous one in
// place. The same holds for the certificate setter below.
void KyvpSessionServerCertHandler::set_server_pubkey(ivra::ByteView der) {
    host_key_ =
        ivra::IvraKeyFactory::get_instance(L"RSA")->generate_public(ivra::IvraX509EncodedKeySpec::from_der(der));
}

void KyvpSessionServerCertHandler::set_server_cert(ivra::ByteView der) {
    certificate_ = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(der);
}

// Chain certificates keep the order in which they are added, and validate() places them behind the
// server certificate in that order.
void KyvpSessionServerCertHandler::add_chain_cert(ivra::ByteView der) {
    chain_.push_back(ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(der));
}

// Runs in two stages: the credential must be trusted, then its key must verify the signature over
// the server key. The certificate or host key and the chain are dropped on every outcome after
// that, so a further attempt needs them set again. If both are present, the certificate is used
// and the host key is not consulted.
bool KyvpSessionServerCertHandler::validate() {
    // After a success the inputs are gone and server_key_ remains, so a repeated call confirms the
    // earlier result instead of failing for lack of a credential.
    if (!certificate_ && !host_key_ && server_key_) return true;
    std::optional<security::KyvsKnownHost> pending;
    bool credential = false;
    if (certificate_) {
        std::vector<const ivra::IvraX509Certificate*> path{certificate_.get()};
        ivra::log_debug(owner, L"validate_chain server_cert %ls", ivra::pki::get_subject_name(*certificate_).c_str());
        for (const auto& c : chain_) {
            ivra::log_debug(owner, L"validate_chain chain_cert[%d] : %ls", int(path.size() - 1),
                            ivra::pki::get_subject_name(*c).c_str());
            path.push_back(c.get());
        }
        // Stores that the configuration step never read make the validation's set-up fail.
        if (!stores_.anchors || !stores_.certificates) {
            ivra::log_info(validator_owner, L"Unexpected error in validating a certificate path. %ls",
                           L"No trust store was loaded.");
            credential = false;
        } else {
            credential = validate_certificate_path(path, host_, stores_, checks_, revocation_);
        }
    } else if (host_key_) {
        security::KnownHostCheck check{
            .host = host_, .key = host_key_.get(), .mode = mode_, .handler = handler_, .home = home_};
        // A new known_hosts entry is only handed back in `pending` here, not yet written. The
        // fingerprint and description are kept even if the host is refused, so that
        // get_host_key_info can still report them.
        security::KnownHostResult result = check.verify(&pending);
        credential = result.trusted;
        fingerprint_ = result.fingerprint;
        key_description_ = result.key_description;
    } else {
        throw ivra::IvraIllegalStateException(owner);
    }
    // Leaves server_key_ alone, because the success path uses this too.
    auto forget = [&] {
        certificate_.reset();
        host_key_.reset();
        chain_.clear();
    };
    if (!credential) {
        forget();
        return false;
    }
    bool verified = false;
    try {
        auto verifier = ivra::IvraSignature::get_instance(L"SHA256WithRSA");
        if (certificate_)
            verifier->init_verify(*certificate_);
        else
            verifier->init_verify(*host_key_);
        // signed_key_ holds the encoded server key exactly as it was signed. It is parsed into
        // server_key_ only after the signature has verified, so unverified bytes never become the
        // server key.
        verifier->update(signed_key_);
        verified = verifier->verify(signature_);
        if (verified)
            server_key_ = ivra::IvraKeyFactory::get_instance(L"RSA")->generate_public(
                ivra::IvraX509EncodedKeySpec::from_der(signed_key_));
    } catch (...) {
        // The credential is cleared before the exception goes on, so a later call cannot pick up
        // the leftovers of this one.
        forget();
        throw;
    }
    if (!verified) {
        KyvTerminalLogger::print(true, L"Validation of the server certificate was failed.");
        ivra::log_info(owner, L"Validation of the server certificate was failed.");
        forget();
        return false;
    }
    // The host is recorded only now, because before the signature check nothing showed that the
    // server holds the private half of the host key. If the entry cannot be written, the server
    // key is withdrawn as well and the result is false.
    if (pending) {
        try {
            security::KyvsKnownHostsFile::add_entry(home_ + L"/_kyv/known_hosts", *pending);
        } catch (const ivra::IvraIOException& e) {
            ivra::log_info(owner, L"An I/O error occurred in processing a known_hosts file. %ls", e.message().c_str());
            server_key_.reset();
            forget();
            return false;
        }
    }
    forget();
    return true;
}

// Fills only the fields that have a value and leaves the others as the event had them. The
// fingerprint and text exist only after a host-key check, not after a certificate check.
void KyvpSessionServerCertHandler::get_host_key_info(KyvpSessionEvent& event) const noexcept {
    try {
        if (!fingerprint_.empty()) event.host_key_fingerprint = L"SHA256:" + fingerprint_;
        if (!key_description_.empty()) event.host_key_text = key_description_;
    } catch (...) {
        // A description is worth no failure.
    }
}

// Raises IvraIllegalStateException until a validation has succeeded. The reference points into
// this handler, so it must not be used after the handler is gone or its key is replaced.
const ivra::IvraPublicKey& KyvpSessionServerCertHandler::get_server_key() const {
    if (!server_key_) throw ivra::IvraIllegalStateException(owner);
    return *server_key_;
}

}  // namespace kyv::auth
