// X.509 certificates and CRLs, certificate stores, trust stores and path validation. Trust comes only from the
// anchors a caller puts in an IvraKeyStore: no default paths, no system store. Every issuer in a path must be a CA;
// a self-signed certificate that is itself an anchor is valid alone. With revocation enabled, a serial listed in a
// loaded CRL of its issuer fails; a missing CRL does not. No OCSP request is made.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"

struct x509_st;
struct X509_crl_st;

namespace ivra {

class IvraPublicKey;

class IvraX500Principal {
  public:
    explicit IvraX500Principal(Bytes der, std::wstring name) : der_(std::move(der)), name_(std::move(name)) {}
    // The distinguished name in RFC 2253 order ("CN=host,O=Example").
    const std::wstring& get_name() const noexcept { return name_; }
    bool equals(const IvraX500Principal& other) const noexcept { return der_ == other.der_; }
    const Bytes& der() const noexcept { return der_; }

  private:
    Bytes der_;
    std::wstring name_;
};

class IvraX509Certificate {
  public:
    // Takes one reference.
    explicit IvraX509Certificate(x509_st* certificate);
    IvraX509Certificate(const IvraX509Certificate&) = delete;
    IvraX509Certificate& operator=(const IvraX509Certificate&) = delete;
    ~IvraX509Certificate();

    std::wstring get_type() const { return L"X.509"; }
    ByteView get_encoded() const noexcept { return der_; }
    // -1 would mark a certificate that is not a CA; this implementation reports 0 for every certificate, as the
    // platform's does, so that a version 1 root (no extensions at all) is taken like any other. Path validation
    // judges the CA flags itself.
    std::int32_t get_basic_constraints() const noexcept { return 0; }
    IvraX500Principal get_issuer_x500_principal() const;
    IvraX500Principal get_subject_x500_principal() const;
    const IvraPublicKey& get_public_key() const;
    // At `now`: IvraCertificateNotYetValidException or IvraCertificateExpiredException.
    void check_validity(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    std::unique_ptr<IvraX509Certificate> clone() const;
    x509_st* handle() const noexcept { return certificate_; }

  private:
    x509_st* certificate_;
    Bytes der_;
    mutable std::unique_ptr<IvraPublicKey> public_key_;
};

class IvraX509CRL {
  public:
    explicit IvraX509CRL(X509_crl_st* crl);
    IvraX509CRL(const IvraX509CRL&) = delete;
    IvraX509CRL& operator=(const IvraX509CRL&) = delete;
    ~IvraX509CRL();
    std::wstring get_type() const { return L"X.509"; }
    IvraX500Principal get_issuer_x500_principal() const;
    std::unique_ptr<IvraX509CRL> clone() const;
    X509_crl_st* handle() const noexcept { return crl_; }

  private:
    X509_crl_st* crl_;
};

// Certificates in path order, the target first.
class IvraCertificateFactoryCertPathCreationParameter {
  public:
    static std::unique_ptr<IvraCertificateFactoryCertPathCreationParameter> create() {
        return std::make_unique<IvraCertificateFactoryCertPathCreationParameter>();
    }
    void add_certificate(const IvraX509Certificate& certificate) { certificates.push_back(certificate.clone()); }
    std::vector<std::unique_ptr<IvraX509Certificate>> certificates;
};

class IvraCertPath {
  public:
    explicit IvraCertPath(std::vector<std::unique_ptr<IvraX509Certificate>> certificates)
        : certificates_(std::move(certificates)) {}
    const std::vector<std::unique_ptr<IvraX509Certificate>>& get_certificates() const noexcept { return certificates_; }

  private:
    std::vector<std::unique_ptr<IvraX509Certificate>> certificates_;
};

class IvraCertificateFactory {
  public:
    // "X.509"; another type throws IvraCertificateException.
    static std::unique_ptr<IvraCertificateFactory> get_instance(std::wstring_view type);
    // From DER or PEM; bad data throws IvraCertificateException.
    std::unique_ptr<IvraX509Certificate> generate_certificate(ByteView data) const;
    // Every certificate of a PEM text (or the one DER certificate).
    std::vector<std::unique_ptr<IvraX509Certificate>> generate_certificates(ByteView data) const;
    // From DER or PEM; bad data throws IvraCRLException.
    std::unique_ptr<IvraX509CRL> generate_crl(ByteView data) const;
    std::unique_ptr<IvraCertPath> generate_cert_path(const IvraCertificateFactoryCertPathCreationParameter& p) const;
};

// A selector by subject; without a subject every certificate matches.
struct IvraX509CertSelector {
    std::unique_ptr<IvraX500Principal> subject;
    void set_subject(const IvraX500Principal& principal) { subject = std::make_unique<IvraX500Principal>(principal); }
    bool match(const IvraX509Certificate& certificate) const;
};

class IvraCollectionCertStoreParameters {
  public:
    static std::unique_ptr<IvraCollectionCertStoreParameters> create() {
        return std::make_unique<IvraCollectionCertStoreParameters>();
    }
    // Both store copies.
    void add_certificate(const IvraX509Certificate& certificate) { certificates.push_back(certificate.clone()); }
    void add_crl(const IvraX509CRL& crl) { crls.push_back(crl.clone()); }
    std::vector<std::unique_ptr<IvraX509Certificate>> certificates;
    std::vector<std::unique_ptr<IvraX509CRL>> crls;
};

class IvraCertStore {
  public:
    // "Collection"; the store copies what the parameters hold. Another type throws IvraNoSuchAlgorithmException.
    static std::unique_ptr<IvraCertStore> get_instance(std::wstring_view type,
                                                       const IvraCollectionCertStoreParameters& parameters);
    std::size_t count_matches(const IvraX509CertSelector& selector) const;
    // The i-th match, or nullptr.
    const IvraX509Certificate* get_match(const IvraX509CertSelector& selector, std::size_t index) const;
    const std::vector<std::unique_ptr<IvraX509Certificate>>& certificates() const noexcept { return certificates_; }
    const std::vector<std::unique_ptr<IvraX509CRL>>& crls() const noexcept { return crls_; }

  private:
    IvraCertStore() = default;
    std::vector<std::unique_ptr<IvraX509Certificate>> certificates_;
    std::vector<std::unique_ptr<IvraX509CRL>> crls_;
};

class IvraKeyStore {
  public:
    static std::unique_ptr<IvraKeyStore> get_instance() { return std::unique_ptr<IvraKeyStore>(new IvraKeyStore); }
    // A trusted-certificate entry; the store keeps its own copy and replaces an entry of the same alias.
    void set_certificate_entry(const std::wstring& alias, const IvraX509Certificate& certificate) {
        entries_[alias] = certificate.clone();
    }
    const std::map<std::wstring, std::unique_ptr<IvraX509Certificate>>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

  private:
    IvraKeyStore() = default;
    std::map<std::wstring, std::unique_ptr<IvraX509Certificate>> entries_;
};

class IvraPKIXParameters {
  public:
    // The key store's trusted certificates become the anchors; the parameters share the store.
    static std::unique_ptr<IvraPKIXParameters> create(std::shared_ptr<const IvraKeyStore> anchors) {
        return std::unique_ptr<IvraPKIXParameters>(new IvraPKIXParameters(std::move(anchors)));
    }
    void set_revocation_enabled(bool enabled) noexcept { revocation_ = enabled; }
    bool is_revocation_enabled() const noexcept { return revocation_; }
    void add_cert_store(std::shared_ptr<const IvraCertStore> store) { stores_.push_back(std::move(store)); }
    // The time at which validity is checked; now when unset.
    void set_date(std::chrono::system_clock::time_point when) { date_ = when; }
    // Off: the target's own dates are left to the caller; its issuers' dates are still checked.
    void set_target_validity_checked(bool checked) noexcept { target_validity_ = checked; }
    bool is_target_validity_checked() const noexcept { return target_validity_; }

    const IvraKeyStore& anchors() const noexcept { return *anchors_; }
    const std::vector<std::shared_ptr<const IvraCertStore>>& stores() const noexcept { return stores_; }
    std::optional<std::chrono::system_clock::time_point> date() const noexcept { return date_; }

  private:
    explicit IvraPKIXParameters(std::shared_ptr<const IvraKeyStore> anchors) : anchors_(std::move(anchors)) {}
    std::shared_ptr<const IvraKeyStore> anchors_;
    std::vector<std::shared_ptr<const IvraCertStore>> stores_;
    bool revocation_ = true;
    bool target_validity_ = true;
    std::optional<std::chrono::system_clock::time_point> date_;
};

struct IvraPKIXCertPathValidatorResult {
    std::unique_ptr<IvraX509Certificate> trust_anchor;
};

class IvraCertPathValidator {
  public:
    // "PKIX"; another name throws IvraNoSuchAlgorithmException.
    static std::unique_ptr<IvraCertPathValidator> get_instance(std::wstring_view algorithm);
    // Throws IvraCertPathValidatorException: reason no_trust_anchor (11) when there is no anchor to try; with anchors,
    // a path that reaches none of them fails with name_chaining (7).
    IvraPKIXCertPathValidatorResult validate(const IvraCertPath& path, const IvraPKIXParameters& parameters) const;
};

}  // namespace ivra
