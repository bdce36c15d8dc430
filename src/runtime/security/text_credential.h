// Recognising key, certificate and CRL items in text read line by line (configuration files, key files), and
// writing DER as PEM.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

class IvraKey;
class IvraX509Certificate;

enum class CredentialKind {
    private_key,      // PKCS #8
    rsa_private_key,  // PKCS #1
    ec_private_key,   // SEC 1
    public_key,       // SubjectPublicKeyInfo
    rsa_public_key,   // PKCS #1
    certificate,
    trusted_certificate,
    crl,
    openssh_private_key,
    ssh2_public_key,     // RFC 4716
    openssh_public_key,  // one line
    putty_private_key_v2,
    putty_private_key_v3,
};

// A raw item: its kind, its marker (the header of its format; "ssh-rsa" for every one-line key) and its text, each
// line followed by "\n".
struct IvraTextEncodedCredential {
    CredentialKind kind;
    std::string marker;
    std::string text;
};

class IvraPKITextEncodedCredential {
  public:
    // A credential when `line` starts a recognised item, else nullptr; `complete` tells whether the line ends it.
    static std::unique_ptr<IvraPKITextEncodedCredential> create(std::wstring_view line, const SecretText& pass_phrase,
                                                                bool& complete);
    // Adds the next line; true when it completes the item.
    bool add_line(std::wstring_view line);
    const IvraTextEncodedCredential& raw() const noexcept { return raw_; }
    const SecretText& pass_phrase() const noexcept { return pass_phrase_; }

  private:
    IvraPKITextEncodedCredential(IvraTextEncodedCredential raw, std::string end, SecretText pass)
        : raw_(std::move(raw)), end_(std::move(end)), pass_phrase_(std::move(pass)) {}
    IvraTextEncodedCredential raw_;
    std::string end_;  // the line that ends the item (PuTTY: the MAC header)
    SecretText pass_phrase_;
    bool complete_ = false;
};

namespace pki {

// The subject's distinguished name of a certificate.
std::wstring get_subject_name(const IvraX509Certificate& certificate);
// Bits of an EC key's named curve, of an RSA key's modulus; 0 for another key.
int get_ecurve_size(const IvraKey& key);
int get_rsa_modulus_bits(const IvraKey& key);
// PEM of `der` as the kind (public key, RSA public key, certificate, CRL, private keys). For the RSA public key kind
// `der` is a SubjectPublicKeyInfo and is written as PKCS #1. Without armour and breaks: the Base64 body alone.
std::string to_text_encoded(CredentialKind kind, bool keep_armour, bool keep_line_breaks, ByteView der);

}  // namespace pki
}  // namespace ivra
