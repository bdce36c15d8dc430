#include "runtime/security/key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "runtime/security/exception.h"
#include "runtime/security/key_codec.h"
#include "runtime/text.h"

namespace ivra {
namespace {

constexpr wchar_t key_owner[] = L"ivra::security::IvraKey";
constexpr wchar_t spec_owner[] = L"ivra::security::spec::IvraEncodedKeySpec";

std::wstring algorithm_of(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA")) return L"RSA";
    if (EVP_PKEY_is_a(key, "EC")) return L"EC";
    if (EVP_PKEY_is_a(key, "ED25519")) return L"Ed25519";
    if (EVP_PKEY_is_a(key, "ED448")) return L"EdDSA";
    if (EVP_PKEY_is_a(key, "X25519")) return L"X25519";
    throw IvraInvalidKeyException(key_owner, L"The key type is not supported.");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PassArgument {
    ByteView pass;
    bool asked = false;
};
int pass_callback(char* buf, int size, int, void* user) {
    auto* arg = static_cast<PassArgument*>(user);
    arg->asked = true;
    if (arg->pass.empty() || arg->pass.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, arg->pass.data(), arg->pass.size());
    return static_cast<int>(arg->pass.size());
}

// Limit on the key derivation iterations that an encrypted PKCS #8 key may ask for.
constexpr long pkcs8_iterations_limit = 10'000'000;

template <class T>
std::unique_ptr<T, void (*)(T*)> unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter, void (*free)(T*)) {
    return {static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)), free};
}

// Refuses an encrypted PKCS #8 key whose PBKDF2 (or PKCS #5 v1.5) iteration count is absurd before any derivation
// starts. Damage is left to the library's reading, which reports it.
void check_pkcs8_work_factor(std::string_view text) {
    auto bio = memory_bio(text);
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
        PEM_read_bio_PKCS8(bio.get(), nullptr, &detail::refuse_pass_phrase, nullptr), &X509_SIG_free);
    if (!sig) return;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    long iterations = 0;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        auto pbe2 = unpack(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter, &PBE2PARAM_free);
        if (pbe2 && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
            auto kdf = unpack(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter, &PBKDF2PARAM_free);
            if (kdf) iterations = ASN1_INTEGER_get(kdf->iter);
        }
    } else if (auto pbe = unpack(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter, &PBEPARAM_free)) {
        iterations = ASN1_INTEGER_get(pbe->iter);
    }
    if (iterations < 0 || iterations > pkcs8_iterations_limit) {
        detail::bad_key(L"The encrypted private key asks for absurd KDF iterations.");
    }
}

// A private key from any supported text.
detail::Pkey parse_private(std::string_view text, const SecretText& pass_phrase) {
    SecureBytes pass = pass_phrase_bytes(pass_phrase);
    if (contains(text, "-----BEGIN OPENSSH PRIVATE KEY-----")) return detail::parse_openssh_private(text, pass);
    if (detail::is_putty_text(text)) return detail::parse_putty_private(text, pass);
    if (contains(text, "-----BEGIN PRIVATE KEY-----") || contains(text, "-----BEGIN RSA PRIVATE KEY-----") ||
        contains(text, "-----BEGIN EC PRIVATE KEY-----") || contains(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
        if (contains(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) check_pkcs8_work_factor(text);
        auto bio = memory_bio(text);
        PassArgument arg{pass};
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &pass_callback, &arg);
        if (key == nullptr) {
            detail::bad_key(arg.asked ? (pass.empty() ? L"The private key is encrypted and no pass phrase was given."
                                                      : L"The pass phrase is wrong or the private key is damaged.")
                                      : L"The private key text is damaged.");
        }
        return detail::Pkey(key);
    }
    throw IvraIllegalArgumentException(spec_owner, L"The text holds no supported private key.");
}

// The body of an RFC 4716 public key: header lines (with "\" continuations) are skipped.
Bytes rfc4716_body(std::string_view text) {
    std::size_t begin = text.find("---- BEGIN SSH2 PUBLIC KEY ----"), end = text.find("---- END SSH2 PUBLIC KEY ----");
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        detail::bad_key(L"The SSH2 public key text is not complete.");
    }
    std::string_view rest = text.substr(begin, end - begin);
    rest.remove_prefix(rest.find('\n') == std::string_view::npos ? rest.size() : rest.find('\n') + 1);
    std::string body;
    bool continued = false;
    while (!rest.empty()) {
        std::size_t eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        bool header = continued || contains(line, ":");
        continued = header && line.ends_with("\\");
        if (!header) body += line;
    }
    return detail::base64_decode(body);
}

detail::Pkey parse_public(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with("ssh-rsa ") || t.starts_with("ecdsa-sha2-nistp") || t.starts_with("ssh-ed25519 ")) {
        const std::size_t sp = t.find(' ');
        if (sp == std::string_view::npos) detail::bad_key(L"The public key text is damaged.");
        std::string_view rest = trim(t.substr(sp));
        return detail::from_ssh_blob(detail::base64_decode(rest.substr(0, rest.find(' '))));
    }
    if (contains(t, "---- BEGIN SSH2 PUBLIC KEY ----")) return detail::from_ssh_blob(rfc4716_body(t));
    auto bio = memory_bio(t);
    EVP_PKEY* key = nullptr;
    if (contains(t, "-----BEGIN PUBLIC KEY-----")) {
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, &detail::refuse_pass_phrase, nullptr);
    } else if (contains(t, "-----BEGIN RSA PUBLIC KEY-----")) {
        char *name = nullptr, *header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
            const unsigned char* q = data;
            key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, len);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    } else {
        throw IvraIllegalArgumentException(spec_owner, L"The text holds no supported public key.");
    }
    if (key == nullptr) detail::bad_key(L"The public key text is damaged.");
    return detail::Pkey(key);
}

}  // namespace

SecureBytes pass_phrase_bytes(const SecretText& pass_phrase) {
    std::string utf8 = text::to_utf8(pass_phrase.view());
    SecureBytes out(utf8.begin(), utf8.end());
    wipe(utf8.data(), utf8.size());
    return out;
}

IvraKey::IvraKey(std::wstring algorithm, std::wstring format, SecureBytes encoded)
    : algorithm_(std::move(algorithm)), format_(std::move(format)), encoded_(std::move(encoded)) {}
IvraKey::~IvraKey() = default;

std::size_t IvraKey::get_encoded(MutableByteView out) const {
    if (out.data() == nullptr || out.size() < encoded_.size()) {
        throw IvraInsufficientBufferException(key_owner, L"Insufficient buffer to save the encoded key.",
                                              encoded_.size());
    }
    std::copy(encoded_.begin(), encoded_.end(), out.begin());
    return encoded_.size();
}

IvraSecretKey::IvraSecretKey(ByteView bytes, std::wstring algorithm)
    : IvraKey(std::move(algorithm), L"RAW", SecureBytes(bytes.begin(), bytes.end())) {}
std::unique_ptr<IvraKey> IvraSecretKey::clone() const {
    return std::make_unique<IvraSecretKey>(encoded(), get_algorithm());
}

IvraAsymmetricKey::IvraAsymmetricKey(evp_pkey_st* key, std::wstring format, SecureBytes encoded)
    : IvraKey(algorithm_of(key), std::move(format), std::move(encoded)), key_(key) {}
IvraAsymmetricKey::~IvraAsymmetricKey() {
    EVP_PKEY_free(key_);
}
Bytes IvraAsymmetricKey::rfc4253_blob() const {
    return detail::ssh_blob(key_);
}

std::unique_ptr<IvraPublicKey> IvraPublicKey::adopt(evp_pkey_st* key) {
    detail::Pkey hold(key);
    Bytes der = detail::spki_der(key);
    auto made = std::unique_ptr<IvraPublicKey>(new IvraPublicKey(key, L"X.509", SecureBytes(der.begin(), der.end())));
    (void)hold.release();
    return made;
}
std::unique_ptr<IvraKey> IvraPublicKey::clone() const {
    EVP_PKEY_up_ref(handle());
    return adopt(handle());
}

std::unique_ptr<IvraPrivateKey> IvraPrivateKey::adopt(evp_pkey_st* key) {
    detail::Pkey hold(key);
    SecureBytes der = detail::pkcs8_der(key);
    auto made = std::unique_ptr<IvraPrivateKey>(new IvraPrivateKey(key, L"PKCS#8", std::move(der)));
    (void)hold.release();
    return made;
}
std::unique_ptr<IvraKey> IvraPrivateKey::clone() const {
    EVP_PKEY_up_ref(handle());
    return adopt(handle());
}
std::unique_ptr<IvraPublicKey> IvraPrivateKey::public_key() const {
    return IvraPublicKey::adopt(detail::from_spki_der(detail::spki_der(handle())).release());
}

IvraX509EncodedKeySpec IvraX509EncodedKeySpec::from_der(ByteView der) {
    detail::from_spki_der(der);
    return {Bytes(der.begin(), der.end())};
}
IvraX509EncodedKeySpec IvraX509EncodedKeySpec::from_text_encoded(std::string_view text) {
    return {detail::spki_der(parse_public(text).get())};
}

IvraPKCS8EncodedKeySpec IvraPKCS8EncodedKeySpec::from_der(ByteView der) {
    detail::from_pkcs8_der(der);
    return {SecureBytes(der.begin(), der.end())};
}
IvraPKCS8EncodedKeySpec IvraPKCS8EncodedKeySpec::from_text_encoded(std::string_view text,
                                                                   const SecretText& pass_phrase) {
    return {detail::pkcs8_der(parse_private(text, pass_phrase).get())};
}

IvraRFC4253EncodedKeySpec IvraRFC4253EncodedKeySpec::from_text_encoded(std::string_view text,
                                                                       const SecretText& pass_phrase) {
    // OpenSSH and PuTTY files keep the public key in the clear: an encrypted file gives it without its pass phrase.
    if (contains(text, "-----BEGIN OPENSSH PRIVATE KEY-----"))
        return {detail::ssh_blob(detail::from_ssh_blob(detail::openssh_public_blob(text)).get())};
    if (detail::is_putty_text(text))
        return {detail::ssh_blob(detail::from_ssh_blob(detail::putty_public_blob(text)).get())};
    bool is_private = contains(text, "PRIVATE KEY-----");
    detail::Pkey key = is_private ? parse_private(text, pass_phrase) : parse_public(text);
    return {detail::ssh_blob(key.get())};
}

std::wstring IvraRFC4253EncodedKeySpec::get_algorithm_of_blob(ByteView blob) {
    if (blob.size() < 4) return {};
    std::size_t n = std::size_t{blob[0]} << 24 | std::size_t{blob[1]} << 16 | std::size_t{blob[2]} << 8 | blob[3];
    if (n > blob.size() - 4) return {};
    std::string_view type = as_chars(blob.subspan(4, n));
    if (type == "ssh-rsa") return L"RSA";
    if (type.starts_with("ecdsa-sha2-")) return L"EC";
    if (type == "ssh-ed25519") return L"Ed25519";
    return {};
}

std::unique_ptr<IvraKeyFactory> IvraKeyFactory::get_instance(std::wstring_view algorithm) {
    for (const wchar_t* name : {L"RSA", L"EC", L"EdDSA", L"Ed25519", L"XDH", L"X25519"}) {
        if (algorithm == name) return std::unique_ptr<IvraKeyFactory>(new IvraKeyFactory(name));
    }
    throw IvraNoSuchAlgorithmException(L"ivra::security::IvraKeyFactory",
                                       L"The given algorithm for key factory is unknown.");
}

namespace {
void check_family(const std::wstring& factory, const IvraKey& key) {
    const std::wstring& a = key.get_algorithm();
    bool ok = a == factory || (factory == L"EdDSA" && a == L"Ed25519") || (factory == L"XDH" && a == L"X25519");
    if (!ok)
        throw IvraInvalidKeySpecException(L"ivra::security::IvraKeyFactory", L"The key is not a " + factory + L" key.");
}
}  // namespace

std::unique_ptr<IvraPublicKey> IvraKeyFactory::generate_public(const IvraX509EncodedKeySpec& spec) const {
    auto key = IvraPublicKey::adopt(detail::from_spki_der(spec.der).release());
    check_family(algorithm_, *key);
    return key;
}
std::unique_ptr<IvraPublicKey> IvraKeyFactory::generate_public(const IvraRFC4253EncodedKeySpec& spec) const {
    auto key = IvraPublicKey::adopt(detail::from_ssh_blob(spec.blob).release());
    check_family(algorithm_, *key);
    return key;
}
std::unique_ptr<IvraPrivateKey> IvraKeyFactory::generate_private(const IvraPKCS8EncodedKeySpec& spec) const {
    auto key = IvraPrivateKey::adopt(detail::from_pkcs8_der(spec.der).release());
    check_family(algorithm_, *key);
    return key;
}

}  // namespace ivra
