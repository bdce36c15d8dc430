// The public-key token (kind 4): the client signs 512 random bytes with its private key (a key file or a key held
// by the SSH agent) and sends them with the signature, optionally with its certificate.
//   4 algorithm   5 zero   6-7 u16 c   8-9 u16 m   10-11 u16 s   then c certificate, m message, s signature bytes
// The challenge form is the bare header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "auth/auth_token.h"

namespace ivra {
class IvraPrivateKey;
class IvraPublicKey;
class IvraX509Certificate;
}  // namespace ivra

namespace kyv::auth::token {

enum class PkaAlgorithm : std::uint8_t {
    none = 0,
    sha256_rsa = 1,
    sha1_rsa = 2,
    sha256_ecdsa = 3,
    eddsa = 4,
    ed25519 = 5,
    sha384_ecdsa = 6,
    sha512_ecdsa = 7,
    agent = 8,
};

class KyvsaPKAToken final : public KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaPKAToken";
    static constexpr std::size_t message_size = 512;

    explicit KyvsaPKAToken(TokenMethod method = TokenMethod::public_key, std::uint8_t direction = challenge_form);
    ~KyvsaPKAToken() override;

    std::unique_ptr<KyvsaAuthToken> clone() const override;
    void clear_secret() override;
    // Signs a fresh message with the agent key, else with the private key text opened with `pass_phrase`.
    void make_resp(const ivra::SecretText& pass_phrase) override;
    // Server role: the signature over the message, checked with the certificate carried in the response once
    // `certificate_validator` accepts its path (no certificate, or no validator: false).
    bool verify_resp() override;
    // Server role: the signature checked with a key the server holds for the user. Failures give false.
    bool verify_resp_by_pubkey(const ivra::IvraPublicKey& key);
    std::function<bool(const ivra::IvraX509Certificate&)> certificate_validator;
    std::wstring get_type_name() const override { return L"PKA"; }
    std::wstring get_description() const override;

    void set_ecurve_keys_accepted(bool accepted) { ecurve_accepted_ = accepted; }
    void set_private_key_text(std::wstring_view text) { key_text_ = ivra::SecretText(text); }
    // Proves that the agent signs with the key (a test message), then keeps its blob; failures leave the token as
    // it was.
    void set_rfc4253_pubkey_to_sign(ivra::ByteView blob);
    void set_certificate(ivra::ByteView der) { certificate_.assign(der.begin(), der.end()); }
    // The private key loaded by the last make_resp; the token no longer holds it.
    std::unique_ptr<ivra::IvraPrivateKey> release_private_key();

    // ---- the SSH agent ------------------------------------------------------------------------------------------
    struct AgentKeys {
        bool agent_present = false;
        std::uint32_t count = 0;  // identities that the answer announces
        ivra::Bytes list;  // the answer after the count: per identity a string with the blob, one with the comment
    };
    // The agent's identities as it answered them; no agent: none present and no keys. An answer that is no
    // identities answer, or none at all, raises KyvsaAuthException; a stop signal during the wait KyvpException.
    static AgentKeys key_agent_list_keys();
    // The next SSH string of `rest` (a 32-bit big-endian length, then the bytes), which moves past it; none when it
    // runs past the end.
    static std::optional<ivra::ByteView> take_agent_string(ivra::ByteView& rest);
    // The agent's signature as its reply carries it (a 32-bit length, then the signature blob). An elliptic-curve
    // key that the server does not accept raises KyvsaUnsupportedAuthKeyException before the agent is asked; no
    // agent, a key it does not hold and a refusal raise KyvsaAuthException.
    static ivra::Bytes sign_by_key_agent(ivra::ByteView blob, ivra::ByteView data, bool ecurve_accepted);
    // 2 (an "rsa-sha2-256" signature) for "ssh-rsa" keys, else 0.
    static std::uint32_t get_flags_to_sign(ivra::ByteView blob);
    // Whether the blob is an elliptic-curve key, with the curve word of the messages ("ed25519", "ed448",
    // "ecdsa-sha2").
    static bool is_ecurve_key(ivra::ByteView blob, std::wstring& curve_word);
    PkaAlgorithm algorithm() const noexcept { return algorithm_; }
    const ivra::Bytes& message() const noexcept { return message_; }
    const ivra::Bytes& signature() const noexcept { return signature_; }
    const ivra::Bytes& certificate() const noexcept { return certificate_; }

    // The signature algorithm name of a key: RSA "SHA256WithRSA", EC by curve size, Ed25519. A key of another
    // kind, or an elliptic-curve key that the server does not accept, raises KyvsaUnsupportedAuthKeyException.
    static PkaAlgorithm algorithm_for(const ivra::IvraPrivateKey& key, bool ecurve_accepted);
    static const wchar_t* signature_name(PkaAlgorithm algorithm);

  protected:
    void write_challenge_payload(ivra::WireWriter&) const override {}
    void write_response_payload(ivra::WireWriter& out) const override;
    std::size_t read_payload(ivra::ByteView token) override;

  private:
    bool verify_agent_signature(const ivra::IvraPublicKey& key);
    void generate_message();
    void sign(const ivra::SecretText& pass_phrase);
    void sign_with_agent_key();

    PkaAlgorithm algorithm_ = PkaAlgorithm::none;
    ivra::Bytes certificate_;
    ivra::Bytes message_;
    ivra::Bytes signature_;
    ivra::SecretText key_text_;
    ivra::SecureBytes agent_blob_;
    std::unique_ptr<ivra::IvraPrivateKey> private_key_;
    bool ecurve_accepted_ = false;
};

}  // namespace kyv::auth::token
