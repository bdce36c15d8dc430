/*
 * Wraps OpenSSL certificates and CRLs in owning objects, reads them from DER or PEM, and checks a
 * certificate path against a caller's anchors. The factory turns bytes into wrappers; clone gives
 * a further owner a counted reference to the same OpenSSL object, which is how paths and stores
 * keep their entries. validate passes the raw handles of those wrappers to X509_verify_cert, with
 * a verify callback that decides which errors to let pass, and failure_of turns a remaining error
 * into the reason in the exception. The handles are borrowed, so the path and the parameters must
 * stay alive while validate runs.
 */
#include "runtime/security/certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/key_codec.h"
#include "runtime/text.h"

namespace ivra {
namespace {

constexpr wchar_t cert_owner[] = L"ivra::security::cert::IvraX509Certificate";
constexpr wchar_t validator_owner[] = L"ivra::security::cert::IvraCertPathValidator";

// Builds both forms of a name: the DER bytes, which equals compares, and the printed text. A
// failed encoding gives n below zero and leaves der null, so the byte range is then empty.
IvraX500Principal principal(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    Bytes bytes(der, der + std::max(n, 0));
    OPENSSL_free(der);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // Clearing the ESC_MSB flag keeps non-ASCII characters as UTF-8 instead of backslash escapes,
    // which is the form from_utf8 expects; an e with an acute accent stays two bytes and becomes
    // one character.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* text = nullptr;
    // The text belongs to the BIO and has no terminating null, so it is read by its size and
    // converted before the BIO goes out of scope.
    long size = BIO_get_mem_data(bio.get(), &text);
    return IvraX500Principal(std::move(bytes), text::from_utf8(std::string_view(text, static_cast<std::size_t>(size))));
}

// Searches the whole input and not just its start, since a PEM file may carry explanatory text
// before the first block.
bool is_pem(ByteView data) {
    return as_chars(data).find("-----BEGIN ") != std::string_view::npos;
}

// The BIO reads straight from the caller's memory without a copy, so data must outlive it.
std::unique_ptr<BIO, decltype(&BIO_free)> bio_of(ByteView data) {
    return {BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free};
}

}  // namespace

// Owns the passed reference from the first line on. A throw here means the destructor will not
// run, so the failure branch has to release the certificate itself. The encoding is kept in der_
// because get_encoded returns a view of it.
IvraX509Certificate::IvraX509Certificate(x509_st* certificate) : certificate_(certificate) {
    unsigned char* der = nullptr;
    int n = i2d_X509(certificate_, &der);
    if (n <= 0) {
        X509_free(certificate_);
        throw IvraCertificateException(cert_owner, L"The certificate cannot be encoded.");
    }
    der_.assign(der, der + n);
    OPENSSL_free(der);
}
IvraX509Certificate::~IvraX509Certificate() {
    X509_free(certificate_);
}

// The name returned by OpenSSL is an internal pointer of the certificate and must not be freed;
// principal copies what it needs.
IvraX500Principal IvraX509Certificate::get_issuer_x500_principal() const {
    return principal(X509_get_issuer_name(certificate_));
}
IvraX500Principal IvraX509Certificate::get_subject_x500_principal() const {
    return principal(X509_get_subject_name(certificate_));
}

// Decodes the key on first use and keeps it, so the returned reference lives as long as the
// certificate object. After a failure nothing is kept, and the next call tries again.
const IvraPublicKey& IvraX509Certificate::get_public_key() const {
    if (!public_key_) {
        // X509_get_pubkey returns a new reference, which is passed on to adopt.
        EVP_PKEY* key = X509_get_pubkey(certificate_);
        if (key == nullptr) throw IvraCertificateException(cert_owner, L"The certificate's public key is not usable.");
        public_key_ = IvraPublicKey::adopt(key);
    }
    return *public_key_;
}

// X509_cmp_time counts an equal time as earlier. With dates running from 1000 to 2000, a time of
// 1000 passes, 1999 passes, and 2000 is reported as expired.
void IvraX509Certificate::check_validity(std::chrono::system_clock::time_point now) const {
    time_t t = std::chrono::system_clock::to_time_t(now);
    if (X509_cmp_time(X509_get0_notBefore(certificate_), &t) > 0) {
        throw IvraCertificateNotYetValidException(cert_owner, L"The certificate is not yet valid.");
    }
    if (X509_cmp_time(X509_get0_notAfter(certificate_), &t) < 0) {
        throw IvraCertificateExpiredException(cert_owner, L"The certificate has expired.");
    }
}

// The reference count must go up first, because the new object takes over one reference and its
// destructor gives it back. Both objects then share one X509, so a change made through handle()
// would show in both; the cached public key is not carried over.
std::unique_ptr<IvraX509Certificate> IvraX509Certificate::clone() const {
    X509_up_ref(certificate_);
    return std::make_unique<IvraX509Certificate>(certificate_);
}

// Takes over one reference, which the destructor releases.
IvraX509CRL::IvraX509CRL(X509_crl_st* crl) : crl_(crl) {}
IvraX509CRL::~IvraX509CRL() {
    X509_CRL_free(crl_);
}
IvraX500Principal IvraX509CRL::get_issuer_x500_principal() const {
    return principal(X509_CRL_get_issuer(crl_));
}
std::unique_ptr<IvraX509CRL> IvraX509CRL::clone() const {
    X509_CRL_up_ref(crl_);
    return std::make_unique<IvraX509CRL>(crl_);
}

// The comparison is exact and case-sensitive: "x.509" is refused.
std::unique_ptr<IvraCertificateFactory> IvraCertificateFactory::get_instance(std::wstring_view type) {
    if (type != L"X.509") {
        throw IvraCertificateException(L"ivra::security::cert::IvraCertificateFactory",
                                       L"The given certificate type is not supported.");
    }
    return std::make_unique<IvraCertificateFactory>();
}

std::vector<std::unique_ptr<IvraX509Certificate>> IvraCertificateFactory::generate_certificates(ByteView data) const {
    std::vector<std::unique_ptr<IvraX509Certificate>> out;
    if (!is_pem(data)) {
        out.push_back(generate_certificate(data));
        return out;
    }
    auto bio = bio_of(data);
    // The reader skips blocks of other types, so a text with a certificate, a private key and a
    // second certificate yields two entries. Reading stops at the first null, and what came before
    // it is kept. The callback takes the place of OpenSSL's default, which would ask for a pass
    // phrase at the terminal.
    while (X509* x = PEM_read_bio_X509_AUX(bio.get(), nullptr, &detail::refuse_pass_phrase, nullptr)) {
        out.push_back(std::make_unique<IvraX509Certificate>(x));
    }
    if (out.empty()) {
        throw IvraCertificateException(L"ivra::security::cert::IvraCertificateFactory",
                                       L"The text holds no valid certificate.");
    }
    return out;
}

// From a PEM text this takes the first certificate and ignores later ones.
std::unique_ptr<IvraX509Certificate> IvraCertificateFactory::generate_certificate(ByteView data) const {
    X509* x = nullptr;
    if (is_pem(data)) {
        auto bio = bio_of(data);
        x = PEM_read_bio_X509_AUX(bio.get(), nullptr, &detail::refuse_pass_phrase, nullptr);
    } else {
        const unsigned char* p = data.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
        // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the data. A
        // 900-byte certificate followed by one more byte leaves p at 900 of 901 and is refused.
        if (x != nullptr && p != data.data() + data.size()) {
            X509_free(x);
            x = nullptr;
        }
    }
    if (x == nullptr) {
        throw IvraCertificateException(L"ivra::security::cert::IvraCertificateFactory",
                                       L"The data is not a valid X.509 certificate.");
    }
    return std::make_unique<IvraX509Certificate>(x);
}

std::unique_ptr<IvraX509CRL> IvraCertificateFactory::generate_crl(ByteView data) const {
    X509_CRL* crl = nullptr;
    if (is_pem(data)) {
        auto bio = bio_of(data);
        crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, &detail::refuse_pass_phrase, nullptr);
    } else {
        const unsigned char* p = data.data();
        crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
    }
    if (crl == nullptr) {
        throw IvraCRLException(L"ivra::security::cert::IvraCertificateFactory", L"The data is not a valid X.509 CRL.");
    }
    return std::make_unique<IvraX509CRL>(crl);
}

// Keeps the order of the parameter's list, which validate relies on: entry 0 is the target. The
// clones make the path independent of the parameter object.
std::unique_ptr<IvraCertPath> IvraCertificateFactory::generate_cert_path(
    const IvraCertificateFactoryCertPathCreationParameter& p) const {
    std::vector<std::unique_ptr<IvraX509Certificate>> certificates;
    certificates.reserve(p.certificates.size());
    for (const auto& c : p.certificates) certificates.push_back(c->clone());
    return std::make_unique<IvraCertPath>(std::move(certificates));
}

// Compares encodings, not printed text: two names that print alike but use different ASN.1 string
// types do not match.
bool IvraX509CertSelector::match(const IvraX509Certificate& certificate) const {
    return !subject || subject->equals(certificate.get_subject_x500_principal());
}

std::unique_ptr<IvraCertStore> IvraCertStore::get_instance(std::wstring_view type,
                                                           const IvraCollectionCertStoreParameters& parameters) {
    if (type != L"Collection") {
        throw IvraNoSuchAlgorithmException(L"ivra::security::cert::IvraCertStore",
                                           L"The given certificate store type is not supported.");
    }
    // The constructor is private, out of reach of make_unique, hence the plain new.
    std::unique_ptr<IvraCertStore> store(new IvraCertStore);
    for (const auto& c : parameters.certificates) store->certificates_.push_back(c->clone());
    for (const auto& c : parameters.crls) store->crls_.push_back(c->clone());
    return store;
}

std::size_t IvraCertStore::count_matches(const IvraX509CertSelector& selector) const {
    std::size_t n = 0;
    for (const auto& c : certificates_) n += selector.match(*c) ? 1 : 0;
    return n;
}

const IvraX509Certificate* IvraCertStore::get_match(const IvraX509CertSelector& selector, std::size_t index) const {
    for (const auto& c : certificates_) {
        // The index counts down on matches alone, since the && skips the decrement otherwise. For
        // subjects A, B, A with a selector for A and index 1, the first A lowers it to 0 and the
        // third entry is returned. The pointer stays owned by the store.
        if (selector.match(*c) && index-- == 0) return c.get();
    }
    return nullptr;
}

std::unique_ptr<IvraCertPathValidator> IvraCertPathValidator::get_instance(std::wstring_view algorithm) {
    if (algorithm != L"PKIX") {
        throw IvraNoSuchAlgorithmException(validator_owner, L"The given validation algorithm is not supported.");
    }
    return std::make_unique<IvraCertPathValidator>();
}

namespace {

// A CRL that was not loaded is no reason to refuse a certificate.
int tolerate_missing_crl(int ok, X509_STORE_CTX* ctx) {
    // Returning 1 tells OpenSSL to go on, and resetting the error keeps it out of the final
    // result. Other CRL errors, such as an expired CRL, still end the validation.
    if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

// The same, and the target's own dates are judged by the caller.
int tolerate_missing_crl_and_target_dates(int ok, X509_STORE_CTX* ctx) {
    const int error = X509_STORE_CTX_get_error(ctx);
    // Depth 0 is the target; an expired issuer at depth 1 or above falls through and still fails.
    if (!ok && X509_STORE_CTX_get_error_depth(ctx) == 0 &&
        (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID)) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return tolerate_missing_crl(ok, ctx);
}

// Groups OpenSSL's error codes into the reasons callers see. validate may still replace
// no_trust_anchor with name_chaining, and a code without a case becomes unspecified.
CertPathFailure failure_of(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return CertPathFailure::no_trust_anchor;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return CertPathFailure::expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CertPathFailure::not_yet_valid;
        case X509_V_ERR_CERT_REVOKED:
            return CertPathFailure::revoked;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            return CertPathFailure::invalid_signature;
        case X509_V_ERR_INVALID_CA:
            return CertPathFailure::not_ca_cert;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return CertPathFailure::path_too_long;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return CertPathFailure::invalid_key_usage;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return CertPathFailure::unrecognized_critical_extension;
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK:
            return CertPathFailure::algorithm_constrained;
        default:
            return CertPathFailure::unspecified;
    }
}

}  // namespace

IvraPKIXCertPathValidatorResult IvraCertPathValidator::validate(const IvraCertPath& path,
                                                                const IvraPKIXParameters& parameters) const {
    const auto& certificates = path.get_certificates();
    if (certificates.empty()) {
        // The index -1 says that no certificate of the path is to blame.
        throw IvraCertPathValidatorException(validator_owner, L"The certificate path is empty.",
                                             CertPathFailure::unspecified, -1);
    }
    // Built anew for each call, so anchors, CRLs and flags of one validation cannot reach another.
    // The store takes its own references to what is added.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    for (const auto& [alias, anchor] : parameters.anchors().entries())
        X509_STORE_add_cert(store.get(), anchor->handle());
    // The deleter frees the stack alone and not its elements, which stay owned by the path and the
    // certificate stores.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509) * s) { sk_X509_free(s); });
    // Starts at 1 because entry 0 is handed over separately as the target. Certificates in this
    // stack can help to build the chain but do not count as trusted.
    for (std::size_t i = 1; i < certificates.size(); ++i) sk_X509_push(untrusted.get(), certificates[i]->handle());
    for (const auto& s : parameters.stores()) {
        for (const auto& c : s->certificates()) sk_X509_push(untrusted.get(), c->handle());
        if (parameters.is_revocation_enabled()) {
            for (const auto& crl : s->crls()) X509_STORE_add_crl(store.get(), crl->handle());
        }
    }
    // Lets a chain end at an anchor that is not self-signed, such as an intermediate CA.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    // CRL_CHECK alone covers just the target; CRL_CHECK_ALL extends it to the whole chain and has
    // no effect without the first flag.
    if (parameters.is_revocation_enabled()) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    X509_STORE_set_flags(store.get(), flags);
    // Flags and callback must be set before X509_STORE_CTX_init, which takes them over from the
    // store.
    X509_STORE_set_verify_cb(store.get(), parameters.is_target_validity_checked()
                                              ? &tolerate_missing_crl
                                              : &tolerate_missing_crl_and_target_dates);

    // Declared after store and untrusted so that it is destroyed before them, as it refers to
    // both.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certificates[0]->handle(), untrusted.get()) != 1) {
        throw IvraCertPathValidatorException(validator_owner, L"The validation cannot start.",
                                             CertPathFailure::unspecified, -1);
    }
    // Without a date OpenSSL uses the current time. The call has to follow the init, which sets up
    // the parameters it changes.
    if (auto when = parameters.date()) {
        X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(*when));
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        int error = X509_STORE_CTX_get_error(ctx.get());
        CertPathFailure reason = failure_of(error);
        std::wstring message;
        // For example, a target whose issuer cannot be found gives name_chaining when the key
        // store has one entry, and no_trust_anchor when it is empty.
        if (reason == CertPathFailure::no_trust_anchor && parameters.anchors().size() != 0) {
            // There were anchors to try, and the path reached none of them.
            reason = CertPathFailure::name_chaining;
            message = L"The certificate path does not chain with any trust anchor.";
        } else if (reason == CertPathFailure::no_trust_anchor) {
            message = L"No valid trust anchor was found in certificate path validation.";
        } else {
            message = text::from_utf8(X509_verify_cert_error_string(error));
        }
        // The depth serves as the index of the failing certificate: 0 for the target, 1 for its
        // issuer.
        throw IvraCertPathValidatorException(validator_owner, message, reason,
                                             X509_STORE_CTX_get_error_depth(ctx.get()));
    }
    // The chain runs from the target to the anchor and belongs to ctx, so the last element needs
    // its own reference to outlive this call. For a self-signed target that is itself the anchor,
    // the chain has one element and top is the target.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
    X509_up_ref(top);
    return {std::make_unique<IvraX509Certificate>(top)};
}

}  // namespace ivra
