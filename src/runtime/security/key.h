// Key objects and their specifications. A secret key holds raw bytes (format "RAW"); a public key encodes as the DER
// SubjectPublicKeyInfo (format "X.509"), a private key as PKCS #8 DER (format "PKCS#8"). Algorithm names: "AES",
// "RSA", "EC", "Ed25519". Every key's bytes are wiped when it is released. Parsing never prompts: a pass phrase is
// given or the encrypted text fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

struct evp_pkey_st;

namespace ivra {

class IvraKey {
  public:
    IvraKey(const IvraKey&) = delete;
    IvraKey& operator=(const IvraKey&) = delete;
    virtual ~IvraKey();

    const std::wstring& get_algorithm() const noexcept { return algorithm_; }
    const std::wstring& get_format() const noexcept { return format_; }
    ByteView encoded() const noexcept { return encoded_; }
    // Copies the encoding; a null or short buffer throws IvraInsufficientBufferException with the needed length.
    std::size_t get_encoded(MutableByteView out) const;
    virtual std::unique_ptr<IvraKey> clone() const = 0;

  protected:
    IvraKey(std::wstring algorithm, std::wstring format, SecureBytes encoded);

  private:
    std::wstring algorithm_;
    std::wstring format_;
    SecureBytes encoded_;
};

class IvraSecretKey final : public IvraKey {
  public:
    explicit IvraSecretKey(ByteView bytes, std::wstring algorithm = L"AES");
    std::unique_ptr<IvraKey> clone() const override;
};

// An RSA, EC or Ed25519 key over a library handle.
class IvraAsymmetricKey : public IvraKey {
  public:
    ~IvraAsymmetricKey() override;
    evp_pkey_st* handle() const noexcept { return key_; }
    virtual bool is_private() const noexcept = 0;
    // The RFC 4253 public key blob ("ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519", ...).
    Bytes rfc4253_blob() const;

  protected:
    // Takes one reference to `key`.
    IvraAsymmetricKey(evp_pkey_st* key, std::wstring format, SecureBytes encoded);

  private:
    evp_pkey_st* key_;
};

class IvraPublicKey final : public IvraAsymmetricKey {
  public:
    // Takes one reference; throws IvraInvalidKeyException for an unsupported type.
    static std::unique_ptr<IvraPublicKey> adopt(evp_pkey_st* key);
    bool is_private() const noexcept override { return false; }
    std::unique_ptr<IvraKey> clone() const override;

  private:
    using IvraAsymmetricKey::IvraAsymmetricKey;
};

class IvraPrivateKey final : public IvraAsymmetricKey {
  public:
    static std::unique_ptr<IvraPrivateKey> adopt(evp_pkey_st* key);
    bool is_private() const noexcept override { return true; }
    std::unique_ptr<IvraKey> clone() const override;
    std::unique_ptr<IvraPublicKey> public_key() const;

  private:
    using IvraAsymmetricKey::IvraAsymmetricKey;
};

// A public key as DER SubjectPublicKeyInfo.
struct IvraX509EncodedKeySpec {
    Bytes der;
    static IvraX509EncodedKeySpec from_der(ByteView der);
    // PEM "PUBLIC KEY" or "RSA PUBLIC KEY", a one-line OpenSSH key, or an RFC 4716 "SSH2 PUBLIC KEY".
    static IvraX509EncodedKeySpec from_text_encoded(std::string_view text);
    ByteView get_encoded() const noexcept { return der; }
};

// A private key as PKCS #8 DER.
struct IvraPKCS8EncodedKeySpec {
    SecureBytes der;
    static IvraPKCS8EncodedKeySpec from_der(ByteView der);
    // PEM PKCS #8, PKCS #1 RSA and SEC 1 EC keys (these two also traditionally encrypted), OpenSSH private keys (clear
    // or encrypted) and PuTTY key files of formats 2 and 3. Another kind: IvraIllegalArgumentException; a wrong pass
    // phrase or damaged text: IvraInvalidKeySpecException.
    static IvraPKCS8EncodedKeySpec from_text_encoded(std::string_view text, const SecretText& pass_phrase);
    ByteView get_encoded() const noexcept { return der; }
};

// A public key as an RFC 4253 blob.
struct IvraRFC4253EncodedKeySpec {
    Bytes blob;
    // From the text of a public key or of a private key (whose public half is taken; OpenSSH and PuTTY files give it
    // without the pass phrase).
    static IvraRFC4253EncodedKeySpec from_text_encoded(std::string_view text, const SecretText& pass_phrase = {});
    // "RSA", "EC" or "Ed25519" by the blob's leading type name, else empty.
    static std::wstring get_algorithm_of_blob(ByteView blob);
    ByteView get_encoded() const noexcept { return blob; }
};

class IvraKeyFactory {
  public:
    // "RSA", "EC", "EdDSA", "Ed25519", "XDH", "X25519"; another name throws IvraNoSuchAlgorithmException.
    static std::unique_ptr<IvraKeyFactory> get_instance(std::wstring_view algorithm);
    // The key must be of the factory's algorithm, else IvraInvalidKeySpecException.
    std::unique_ptr<IvraPublicKey> generate_public(const IvraX509EncodedKeySpec& spec) const;
    std::unique_ptr<IvraPrivateKey> generate_private(const IvraPKCS8EncodedKeySpec& spec) const;
    std::unique_ptr<IvraPublicKey> generate_public(const IvraRFC4253EncodedKeySpec& spec) const;
    const std::wstring& get_algorithm() const noexcept { return algorithm_; }

  private:
    explicit IvraKeyFactory(std::wstring algorithm) : algorithm_(std::move(algorithm)) {}
    std::wstring algorithm_;
};

// The UTF-8 bytes of a pass phrase, in wiping storage.
SecureBytes pass_phrase_bytes(const SecretText& pass_phrase);

}  // namespace ivra
