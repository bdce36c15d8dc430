// Keys and folders for the login and host-trust tests: fresh RSA keys from the library, one folder per test.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/security/key.h"

namespace kyv::test {

// A folder of its own for each call, named so that no other run, of this user or another, can hold it; every folder
// made here goes when the test process ends.
inline std::filesystem::path fresh_directory(const std::string& name) {
    struct Made {
        std::vector<std::filesystem::path> folders;
        ~Made() {
            std::error_code ignored;
            for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
        }
    };
    static Made made;
    std::string pattern = (std::filesystem::temp_directory_path() / ("kyv-auth-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    made.folders.emplace_back(pattern);
    return pattern;
}

// The same (bits, index) gives the same key within one test process.
inline std::unique_ptr<ivra::IvraPrivateKey> rsa_private(unsigned bits, int index) {
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    static std::map<std::pair<unsigned, int>, std::unique_ptr<EVP_PKEY, Free>> keys;
    auto& key = keys[{bits, index}];
    if (!key) key.reset(EVP_RSA_gen(bits));
    EVP_PKEY_up_ref(key.get());  // adopt takes over one reference; the cache keeps its own
    return ivra::IvraPrivateKey::adopt(key.get());
}

inline ivra::Bytes encoded(const ivra::IvraKey& key) {
    return {key.encoded().begin(), key.encoded().end()};
}

inline std::unique_ptr<ivra::IvraPublicKey> rsa_public(unsigned bits, int index) {
    return rsa_private(bits, index)->public_key();
}

}  // namespace kyv::test

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runtime/bytes.h"

namespace kyv::test {

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null), valid from `from` to `to`
// seconds around now. `subject` is an RFC 2253-like list of (field, value).
inline ivra::Bytes make_certificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                    const ivra::IvraPrivateKey& key, X509* issuer,
                                    const ivra::IvraPrivateKey& issuer_key, bool ca, long from = -3600, long to = 86400,
                                    X509** keep = nullptr) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), from);
    X509_gmtime_adj(X509_getm_notAfter(c), to);
    X509_NAME* name = X509_get_subject_name(c);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, key.handle());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    if (ca) {
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(c, issuer_key.handle(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    ivra::Bytes out(der, der + n);
    OPENSSL_free(der);
    if (keep)
        *keep = c;
    else
        X509_free(c);
    return out;
}

}  // namespace kyv::test
