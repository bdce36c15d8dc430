/*
 * Parses, computes and checks the nonce-based password proof. On the client the order is parse,
 * which stores the nonce, then set_user_name, then make_resp, which leaves the digest in data_ for
 * writing. On the server set_nonce, set_user_name and set_password_digest must come before
 * verify_resp, which rebuilds the digest and compares it with the received data_.
 */
#include "auth/challenge_response_token.h"

#include "auth/auth_exception.h"
#include "runtime/security/digest.h"

namespace kyv::auth::token {

std::unique_ptr<KyvsaChallengeResponseToken> KyvsaChallengeResponseToken::create(ivra::ByteView bytes) {
    if (bytes.size() < 8) token_failure(owner, short_header);
    if (bytes[4] != simple_kind_digest) token_failure(owner, L"Unexpected type of challenge response token was found.");
    return std::make_unique<KyvsaSimpleKindDigestToken>();
}

void KyvsaChallengeResponseToken::write_data(ivra::WireWriter& out) const {
    out.u8(sub_kind_).u8(0).sized16(data_);
}

std::size_t KyvsaChallengeResponseToken::read_payload(ivra::ByteView token) {
    if (token.size() < 8) token_failure(owner, short_header);
    sub_kind_ = token[4];
    const std::size_t n = static_cast<std::size_t>(token[6] << 8 | token[7]);
    // The size check above keeps token.size() - 8 from wrapping. Length bytes 0x01 0x20 give n =
    // 288, which needs at least 296 bytes; what follows belongs to the next token.
    if (n > token.size() - 8) token_failure(owner, short_payload);
    ivra::Bytes data(token.begin() + 8, token.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    // A challenge fills the nonce and leaves data_ empty for make_resp; a response fills data_ and
    // leaves the nonce to set_nonce.
    if (is_challenge()) {
        take_nonce(std::move(data));
        data_.clear();
    } else {
        data_ = std::move(data);
    }
    return 8 + n;
}

// The attachment stays behind, since the base copy constructor does not take it over.
std::unique_ptr<KyvsaAuthToken> KyvsaSimpleKindDigestToken::clone() const {
    return std::make_unique<KyvsaSimpleKindDigestToken>(*this);
}

ivra::SecureBytes KyvsaSimpleKindDigestToken::inner_digest() const {
    if (user_.empty())
        token_failure(owner, L"User name is empty in calculating hash for making response or validating it.");
    if (password_digest_.empty())
        token_failure(owner, L"Password digest is empty in calculating hash for making response or validating it.");
    static constexpr std::uint8_t colon = ':';
    return sha256({user_, ivra::ByteView(&colon, 1), password_digest_});
}

void KyvsaSimpleKindDigestToken::make_resp(const ivra::SecretText& secret) {
    password_digest_ = sha256({secret_host_bytes(secret.view())});
    if (nonce_.empty())
        token_failure(owner, L"Nonce is null or zero-length on a simple digest token in making response.");
    static constexpr std::uint8_t colon = ':';
    ivra::SecureBytes response = sha256({nonce_, ivra::ByteView(&colon, 1), inner_digest()});
    data_.assign(response.begin(), response.end());
}

bool KyvsaSimpleKindDigestToken::verify_resp() {
    if (nonce_.empty())
        token_failure(owner, L"Nonce is null or zero-length on a simple digest token in validation for response.");
    if (data_.empty())
        token_failure(owner, L"Data is null or zero-length on a simple digest token in validation for response.");
    static constexpr std::uint8_t colon = ':';
    // The comparison takes constant time, so its duration does not tell how many leading bytes
    // matched.
    return ivra::constant_time_equals(sha256({nonce_, ivra::ByteView(&colon, 1), inner_digest()}), data_);
}

}  // namespace kyv::auth::token
