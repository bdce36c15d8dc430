// Readers of the text files that hold keys, certificates and revocation lists, item by item: PEM blocks, OpenSSH
// and PuTTY key files, one-line OpenSSH public keys. Text outside recognised items is skipped; lines of any length
// are read whole; a missing file reads as an empty one. An item whose file ends before its last line stays pending
// and fails when it is converted. One thread uses a reader at a time.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "runtime/bytes.h"
#include "runtime/security/text_credential.h"

namespace ivra {
class IvraKey;
class IvraX509Certificate;
class IvraX509CRL;
}  // namespace ivra

namespace kyv::security {

// One item of a text file, read on demand.
class KyvsTextItemReader {
  public:
    explicit KyvsTextItemReader(std::wstring path) : path_(std::move(path)) {}
    const std::wstring& path() const noexcept { return path_; }
    // An item is pending, or the next one can be read.
    bool has_next();
    // The pending raw item, handed over unconverted; none when nothing is left.
    std::optional<ivra::IvraTextEncodedCredential> take_next();

  protected:
    const ivra::IvraTextEncodedCredential* pending() const noexcept { return pending_ ? &*pending_ : nullptr; }
    void drop() noexcept { pending_.reset(); }

  private:
    bool read_line(std::string& line);

    std::wstring path_;
    std::ifstream in_;
    bool opened_ = false;
    std::optional<ivra::IvraTextEncodedCredential> pending_;
};

// Certificates and CRLs (the CA and revocation files, the certificate beside a key file).
class KyvsX509File final : public KyvsTextItemReader {
  public:
    static constexpr const wchar_t* owner = L"_kyv::security::KyvsX509File";
    static std::unique_ptr<KyvsX509File> create(std::wstring path) {
        return std::make_unique<KyvsX509File>(std::move(path));
    }
    using KyvsTextItemReader::KyvsTextItemReader;

    bool next_is_certificate();
    bool next_is_crl();
    // The pending item converted, and dropped; null when it is of another kind. A failed conversion leaves the item
    // pending and raises IvraIOException.
    std::unique_ptr<ivra::IvraX509Certificate> next_certificate();
    std::unique_ptr<ivra::IvraX509CRL> next_crl();
};

// Private keys, public keys and the public keys of certificates (the identity files).
class KyvsKeyFile final : public KyvsTextItemReader {
  public:
    static constexpr const wchar_t* owner = L"_kyv::security::KyvsKeyFile";
    static std::unique_ptr<KyvsKeyFile> create(std::wstring path, ivra::SecretText pass_phrase) {
        return std::make_unique<KyvsKeyFile>(std::move(path), std::move(pass_phrase));
    }
    KyvsKeyFile(std::wstring path, ivra::SecretText pass_phrase)
        : KyvsTextItemReader(std::move(path)), pass_phrase_(std::move(pass_phrase)) {}

    // Whether the pending item gives a key; it stays pending when it does. A load failure drops it and raises
    // IvraIOException, so that the next item can be tried.
    bool verify_next_key_loadable();
    // The key of the pending item (null for another kind or when none is left); the item is dropped in any case.
    std::unique_ptr<ivra::IvraKey> create_next_key();

  private:
    std::unique_ptr<ivra::IvraKey> load(const ivra::IvraTextEncodedCredential& item);
    ivra::SecretText pass_phrase_;
};

// The six private-key forms: PKCS #8, PKCS #1 RSA, SEC 1 EC, OpenSSH, PuTTY 2 and 3.
bool is_private_key_item(const ivra::IvraTextEncodedCredential& item);
// Whether a private-key item is protected by a pass phrase (encrypted PEM, an OpenSSH cipher other than "none", a
// PuTTY encryption other than "none").
bool is_encrypted_private_key_item(const ivra::IvraTextEncodedCredential& item);

}  // namespace kyv::security
