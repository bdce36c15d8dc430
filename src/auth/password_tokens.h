// The three password tokens, from weakest to strongest:
//   plain      response: u16 n, n password bytes
//   hashed     challenge: algorithm, 3 zeros; response: algorithm, 0, u16 d, d digest bytes (SHA-256 of the password)
//   encrypted  challenge: cipher, digest, 2 zeros;
//              response: cipher, digest, u16 k, 2 zeros, u16 e, e bytes (IV then AES-256-CBC of the password),
//              k nonce bytes, 32 bytes SHA-256(nonce ‖ key[0..32) ‖ password)
// The password is taken as bytes of the host character set, without a terminator.
#pragma once

#include "auth/auth_token.h"

namespace kyv::auth::token {

class KyvsaPasswordToken final : public KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaPasswordToken";
    explicit KyvsaPasswordToken(TokenMethod method = TokenMethod::local_password,
                                std::uint8_t direction = challenge_form)
        : KyvsaAuthToken(TokenKind::password, method, direction) {}

    std::unique_ptr<KyvsaAuthToken> clone() const override { return std::make_unique<KyvsaPasswordToken>(*this); }
    void clear_secret() override { password_.clear(); }
    void make_resp(const ivra::SecretText& secret) override { password_ = secret_host_bytes(secret.view()); }
    bool verify_resp() override { return true; }
    std::wstring get_type_name() const override { return L"PLAIN"; }
    std::unique_ptr<KyvsaTokenAttachment> release_attachment() override { return nullptr; }
    void set_attachment(std::unique_ptr<KyvsaTokenAttachment>) override {}

    const ivra::SecureBytes& password() const noexcept { return password_; }

  protected:
    void write_challenge_payload(ivra::WireWriter&) const override {}
    void write_response_payload(ivra::WireWriter& out) const override;
    std::size_t read_payload(ivra::ByteView token) override;

  private:
    ivra::SecureBytes password_;
};

class KyvsaHashedToken final : public KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaHashedToken";
    static constexpr std::uint8_t sha256_algorithm = 1;
    explicit KyvsaHashedToken(TokenMethod method = TokenMethod::local_password, std::uint8_t direction = challenge_form)
        : KyvsaAuthToken(TokenKind::hashed, method, direction) {}

    std::unique_ptr<KyvsaAuthToken> clone() const override;
    void clear_secret() override { digest_.clear(); }
    void make_resp(const ivra::SecretText& secret) override;
    bool verify_resp() override { return false; }
    std::wstring get_type_name() const override { return L"HASHED"; }

    std::uint8_t algorithm() const noexcept { return algorithm_; }
    const ivra::SecureBytes& digest() const noexcept { return digest_; }

  protected:
    void write_challenge_payload(ivra::WireWriter& out) const override;
    void write_response_payload(ivra::WireWriter& out) const override;
    std::size_t read_payload(ivra::ByteView token) override;

  private:
    std::uint8_t algorithm_ = sha256_algorithm;
    ivra::SecureBytes digest_;
};

// Gives the server side the data-encryption key that an encrypted token was made under.
class KyvsaTokenDecryptionKeyResolver {
  public:
    virtual ~KyvsaTokenDecryptionKeyResolver() = default;
    virtual ivra::SecureBytes get_decryption_key() const = 0;
};

class KyvsaEncryptedToken final : public KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaEncryptedToken";
    static constexpr std::uint8_t aes256_cbc = 1;
    static constexpr std::uint8_t sha256_algorithm = 1;
    explicit KyvsaEncryptedToken(TokenMethod method = TokenMethod::local_password,
                                 std::uint8_t direction = challenge_form)
        : KyvsaAuthToken(TokenKind::encrypted, method, direction) {}

    std::unique_ptr<KyvsaAuthToken> clone() const override;
    void clear_secret() override;
    void make_resp(const ivra::SecretText& secret) override;
    bool verify_resp() override;
    std::wstring get_type_name() const override { return L"ENCRYPTED"; }

    void set_key(ivra::ByteView key) { key_.assign(key.begin(), key.end()); }
    // Server role; not owned.
    void set_key_resolver(const KyvsaTokenDecryptionKeyResolver* resolver) { resolver_ = resolver; }
    // Server role: the password that verify_resp found.
    const ivra::SecretText& verified_password() const noexcept { return verified_; }

    const ivra::Bytes& nonce() const noexcept { return nonce_; }
    const ivra::SecureBytes& digest() const noexcept { return digest_; }

  protected:
    void write_challenge_payload(ivra::WireWriter& out) const override;
    void write_response_payload(ivra::WireWriter& out) const override;
    std::size_t read_payload(ivra::ByteView token) override;

  private:
    void check_algorithms() const;

    std::uint8_t cipher_ = aes256_cbc;
    std::uint8_t digest_algorithm_ = sha256_algorithm;
    ivra::Bytes encrypted_;
    ivra::Bytes nonce_;
    ivra::SecureBytes digest_;
    ivra::SecureBytes key_;
    const KyvsaTokenDecryptionKeyResolver* resolver_ = nullptr;
    ivra::SecretText verified_;
};

}  // namespace kyv::auth::token
