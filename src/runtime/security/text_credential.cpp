/*
 * Recognises key, certificate and CRL items in text by their first line, gathers the lines up to
 * the closing one, and writes DER as PEM. create tests a line against the known openings; if one
 * fits, the caller passes the following lines to add_line until it returns true. Markers are
 * compared on trimmed text, but the item keeps its lines untrimmed. The pki functions stand apart
 * from this and work on finished keys, certificates and DER.
 */
#include "runtime/security/text_credential.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/key_codec.h"
#include "runtime/text.h"

namespace ivra {
namespace {

constexpr wchar_t owner[] = L"ivra::security::IvraPKITextEncodedCredential";

// Serves both directions: create goes from label to kind, label_of from kind to label. A kind
// without a row here, such as the SSH public key and PuTTY kinds, makes label_of throw.
struct PemLabel {
    CredentialKind kind;
    const char* label;
};
constexpr PemLabel pem_labels[] = {
    {CredentialKind::private_key, "PRIVATE KEY"},
    {CredentialKind::rsa_private_key, "RSA PRIVATE KEY"},
    {CredentialKind::ec_private_key, "EC PRIVATE KEY"},
    {CredentialKind::public_key, "PUBLIC KEY"},
    {CredentialKind::rsa_public_key, "RSA PUBLIC KEY"},
    {CredentialKind::certificate, "CERTIFICATE"},
    {CredentialKind::trusted_certificate, "TRUSTED CERTIFICATE"},
    {CredentialKind::crl, "X509 CRL"},
    {CredentialKind::openssh_private_key, "OPENSSH PRIVATE KEY"},
};

// A carriage return is removed only at the end, where lines of a CRLF file leave one.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    return s.substr(lead);
}

bool iequals(std::string_view a, std::string_view b) {
    return text::iequals_ascii(text::from_utf8(a), text::from_utf8(b));
}

const char* label_of(CredentialKind kind) {
    for (const auto& p : pem_labels) {
        if (p.kind == kind) return p.label;
    }
    throw IvraIllegalArgumentException(L"ivra::security::IvraPKIUtility", L"The credential kind has no PEM form.");
}

}  // namespace

std::unique_ptr<IvraPKITextEncodedCredential> IvraPKITextEncodedCredential::create(std::wstring_view line,
                                                                                   const SecretText& pass_phrase,
                                                                                   bool& complete) {
    complete = false;
    std::string utf8 = text::to_utf8(line);
    std::string t = trim(utf8);
    // Sets the object's own flag and the caller's `complete` together, so the two agree from the
    // start.
    auto make = [&](CredentialKind kind, std::string marker, std::string end, bool done) {
        IvraTextEncodedCredential raw{kind, std::move(marker), utf8 + "\n"};
        std::unique_ptr<IvraPKITextEncodedCredential> c(
            new IvraPKITextEncodedCredential(std::move(raw), std::move(end), pass_phrase));
        c->complete_ = complete = done;
        return c;
    };
    for (const auto& p : pem_labels) {
        // The whole line must match, ignoring case, so "PRIVATE KEY" does not catch an "RSA
        // PRIVATE KEY" header and the order of the table does not matter.
        if (iequals(t, std::string("-----BEGIN ") + p.label + "-----")) {
            return make(p.kind, t, std::string("-----END ") + p.label + "-----", false);
        }
    }
    if (iequals(t, "---- BEGIN SSH2 PUBLIC KEY ----")) {
        return make(CredentialKind::ssh2_public_key, t, "---- END SSH2 PUBLIC KEY ----", false);
    }
    for (const char* word :
         {"ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-ed25519"}) {
        std::string_view w(word);
        // A blank must follow the key type, so "ssh-rsa AAAA" fits, but "ssh-rsa" alone or a
        // longer type name with the same beginning does not.
        if (t.size() > w.size() && t.starts_with(w) && (t[w.size()] == ' ' || t[w.size()] == '\t')) {
            // Complete at once, so a later add_line on this item throws.
            return make(CredentialKind::openssh_public_key, "ssh-rsa", {}, true);
        }
    }
    if (t.starts_with("PuTTY-User-Key-File-2:")) {
        return make(CredentialKind::putty_private_key_v2, "PuTTY-User-Key-File-2", "Private-MAC:", false);
    }
    if (t.starts_with("PuTTY-User-Key-File-3:")) {
        return make(CredentialKind::putty_private_key_v3, "PuTTY-User-Key-File-3", "Private-MAC:", false);
    }
    return nullptr;
}

bool IvraPKITextEncodedCredential::add_line(std::wstring_view line) {
    if (complete_) throw IvraIllegalStateException(owner, L"The item is already complete.");
    std::string utf8 = text::to_utf8(line);
    raw_.text += utf8;
    raw_.text += "\n";
    std::string t = trim(utf8);
    bool putty = raw_.kind == CredentialKind::putty_private_key_v2 || raw_.kind == CredentialKind::putty_private_key_v3;
    // The closing PuTTY line carries the MAC value after its header, so only its beginning can be
    // compared; in the other formats the whole line is fixed.
    complete_ = putty ? t.starts_with(end_) : iequals(t, end_);
    return complete_;
}

namespace pki {

std::wstring get_subject_name(const IvraX509Certificate& certificate) {
    // A certificate of another type yields an empty name instead of an exception.
    return certificate.get_type() == L"X.509" ? certificate.get_subject_x500_principal().get_name() : std::wstring{};
}

int get_ecurve_size(const IvraKey& key) {
    auto* asym = dynamic_cast<const IvraAsymmetricKey*>(&key);
    // A key that is not asymmetric makes the cast null and gives 0, the same as a key of another
    // algorithm.
    return asym && EVP_PKEY_is_a(asym->handle(), "EC") ? EVP_PKEY_get_bits(asym->handle()) : 0;
}

int get_rsa_modulus_bits(const IvraKey& key) {
    auto* asym = dynamic_cast<const IvraAsymmetricKey*>(&key);
    return asym && EVP_PKEY_is_a(asym->handle(), "RSA") ? EVP_PKEY_get_bits(asym->handle()) : 0;
}

std::string to_text_encoded(CredentialKind kind, bool keep_armour, bool keep_line_breaks, ByteView der) {
    Bytes body(der.begin(), der.end());
    // The input wraps the key in a SubjectPublicKeyInfo, while this label stands for the bare PKCS
    // #1 structure, so the key is parsed and encoded again. Other kinds pass through without being
    // parsed.
    if (kind == CredentialKind::rsa_public_key) {
        detail::Pkey key = detail::from_spki_der(der);
        unsigned char* p = nullptr;
        // With p null, i2d_PublicKey allocates the buffer itself, which is why OPENSSL_free
        // releases it below. The -1 sends a key of another type down the same path as a failed
        // encoding.
        int n = EVP_PKEY_is_a(key.get(), "RSA") ? i2d_PublicKey(key.get(), &p) : -1;
        if (n <= 0) detail::bad_key(L"The key is not an RSA public key.");
        body.assign(p, p + n);
        OPENSSL_free(p);
    }
    std::string b64 = detail::base64_encode(body), out;
    // Looked up even without armour, so a kind that has no PEM form throws in either case.
    const char* label = label_of(kind);
    if (keep_armour) out += std::string("-----BEGIN ") + label + "-----\n";
    // PEM lines hold 64 characters: 75 bytes become 100 characters, written as 64 and 36.
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out += b64.substr(i, 64);
        if (keep_line_breaks) out += "\n";
    }
    if (keep_armour) {
        // Without breaks the body is one unended line, and the closing marker still has to start
        // on its own line.
        if (!keep_line_breaks) out += "\n";
        out += std::string("-----END ") + label + "-----\n";
    }
    return out;
}

}  // namespace pki
}  // namespace ivra
