// Challenge-response tokens (kind 5): the server sends a nonce, the client proves the password without sending it.
//   4 sub-kind   5 zero   6-7 u16 n   8.. n bytes: the nonce (challenge) or the response digest (response)
// Sub-kind 1, the simple kind digest, answers
//   SHA-256(nonce ‖ ':' ‖ SHA-256(user ‖ ':' ‖ SHA-256(password)))
// with user and password as host-character-set bytes.
#pragma once

#include "auth/auth_token.h"

namespace kyv::auth::token {

class KyvsaChallengeResponseToken : public KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaChallengeResponseToken";
    static constexpr std::uint8_t simple_kind_digest = 1;

    // The empty token of the sub-kind in byte 4 (the caller checked that there are 8 bytes).
    static std::unique_ptr<KyvsaChallengeResponseToken> create(ivra::ByteView bytes);

    std::uint8_t sub_kind() const noexcept { return sub_kind_; }
    const ivra::Bytes& data() const noexcept { return data_; }

  protected:
    KyvsaChallengeResponseToken(std::uint8_t sub_kind, TokenMethod method, std::uint8_t direction)
        : KyvsaAuthToken(TokenKind::challenge_response, method, direction), sub_kind_(sub_kind) {}
    KyvsaChallengeResponseToken(const KyvsaChallengeResponseToken& other)
        : KyvsaAuthToken(other), sub_kind_(other.sub_kind_), data_(other.data_) {}

    void write_challenge_payload(ivra::WireWriter& out) const override { write_data(out); }
    void write_response_payload(ivra::WireWriter& out) const override { write_data(out); }
    std::size_t read_payload(ivra::ByteView token) override;
    void write_data(ivra::WireWriter& out) const;
    virtual void take_nonce(ivra::Bytes nonce) = 0;

    std::uint8_t sub_kind_;
    ivra::Bytes data_;
};

class KyvsaSimpleKindDigestToken final : public KyvsaChallengeResponseToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaSimpleKindDigestToken";
    explicit KyvsaSimpleKindDigestToken(TokenMethod method = TokenMethod::local_password,
                                        std::uint8_t direction = challenge_form)
        : KyvsaChallengeResponseToken(simple_kind_digest, method, direction) {}

    std::unique_ptr<KyvsaAuthToken> clone() const override;
    void clear_secret() override { password_digest_.clear(); }
    void make_resp(const ivra::SecretText& secret) override;
    bool verify_resp() override;
    std::wstring get_type_name() const override { return L"KIND_DIGEST"; }

    void set_user_name(ivra::ByteView user) { user_.assign(user.begin(), user.end()); }
    // Server role: the stored digest of the password.
    void set_password_digest(ivra::ByteView digest) { password_digest_.assign(digest.begin(), digest.end()); }
    // Server role: the nonce this challenge was sent with.
    void set_nonce(ivra::ByteView nonce) { nonce_.assign(nonce.begin(), nonce.end()); }
    const ivra::Bytes& nonce() const noexcept { return nonce_; }

  protected:
    void take_nonce(ivra::Bytes nonce) override { nonce_ = std::move(nonce); }

  private:
    ivra::SecureBytes inner_digest() const;

    ivra::Bytes user_;
    ivra::SecureBytes password_digest_;
    ivra::Bytes nonce_;
};

}  // namespace kyv::auth::token
