/*
 * Encodes and decodes the bodies of plain, hashed and encrypted password tokens. Readers take the
 * whole token, start after its first four bytes, check lengths before copying and return the
 * number of bytes used. Challenges name the algorithms, and responses carry the password, its
 * digest or its sealed form. For encrypted tokens, make_resp seals with the token's own key, while
 * verify_resp opens with a key from the resolver and keeps the recovered password.
 */
#include "auth/password_tokens.h"

#include <algorithm>

#include "auth/auth_exception.h"
#include "auth/sealed_blob.h"
#include "runtime/charset.h"
#include "runtime/security/cipher.h"
#include "runtime/security/digest.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/random.h"

namespace kyv::auth::token {

namespace {
// Reads high byte first: 01 02 gives 258. There is no bounds check, so callers must ensure that
// `at + 1` lies inside the view.
std::uint16_t be16(ivra::ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// The encrypted response sends its digest without a length, so the reader relies on this SHA-256
// size.
constexpr std::size_t digest_size = 32;
}  // namespace

// Plain

void KyvsaPasswordToken::write_response_payload(ivra::WireWriter& out) const {
    out.sized16(password_);
}

std::size_t KyvsaPasswordToken::read_payload(ivra::ByteView token) {
    if (is_challenge()) return 4;
    if (token.size() < 6) token_failure(owner, L"Insufficient length of password token.");
    std::size_t n = be16(token, 4);
    // The size is at least 6 here, so the subtraction can't wrap.
    if (n > token.size() - 6) token_failure(owner, L"Insufficient length of password token.");
    ivra::ByteView text = token.subspan(6, n);
    // The password ends at the first zero byte, but the full length is consumed: for n = 5 and
    // "abc" plus two zeros, the password is "abc" and 11 is returned.
    auto end = std::find(text.begin(), text.end(), 0);
    password_.assign(text.begin(), end);
    return 6 + n;
}

// Hashed

std::unique_ptr<KyvsaAuthToken> KyvsaHashedToken::clone() const {
    return std::make_unique<KyvsaHashedToken>(*this);
}

void KyvsaHashedToken::make_resp(const ivra::SecretText& secret) {
    // read_payload stores the algorithm number unchecked, so an unknown one is refused here.
    if (algorithm_ != sha256_algorithm)
        throw ivra::IvraIllegalStateException(owner, L"Unknown digest algorithm is set.");
    // The digest covers the password's host-character-set bytes, so a password with different
    // bytes in another character set gives another digest.
    digest_ = sha256({secret_host_bytes(secret.view())});
}

void KyvsaHashedToken::write_challenge_payload(ivra::WireWriter& out) const {
    out.u8(algorithm_).zeros(3);
}
void KyvsaHashedToken::write_response_payload(ivra::WireWriter& out) const {
    // The zero byte puts the length at offset 6 and the digest at 8, where read_payload expects
    // them.
    out.u8(algorithm_).u8(0).sized16(digest_);
}

std::size_t KyvsaHashedToken::read_payload(ivra::ByteView token) {
    if (token.size() < 8) token_failure(owner, short_header);
    algorithm_ = token[4];
    if (is_challenge()) return 8;
    std::size_t d = be16(token, 6);
    if (d > token.size() - 8) token_failure(owner, short_payload);
    digest_.assign(token.begin() + 8, token.begin() + 8 + static_cast<std::ptrdiff_t>(d));
    return 8 + d;
}

// Encrypted

std::unique_ptr<KyvsaAuthToken> KyvsaEncryptedToken::clone() const {
    // Copies the wire fields one by one; key_, resolver_ and verified_ are not carried over, so
    // the copy needs its own key or resolver before use.
    auto copy = std::make_unique<KyvsaEncryptedToken>(method(), direction());
    copy->cipher_ = cipher_;
    copy->digest_algorithm_ = digest_algorithm_;
    copy->encrypted_ = encrypted_;
    copy->nonce_ = nonce_;
    copy->digest_ = digest_;
    return copy;
}

void KyvsaEncryptedToken::clear_secret() {
    // Wiped before clear(), which alone would leave the old bytes in the buffer.
    ivra::wipe(encrypted_);
    encrypted_.clear();
    nonce_.clear();
    digest_.clear();
}

void KyvsaEncryptedToken::check_algorithms() const {
    if (cipher_ != aes256_cbc || digest_algorithm_ != sha256_algorithm)
        token_failure(owner,
                      L"Encryption algorithm is not AES256/CBC/PKCS5Padding or the digest algorithm is not "
                      L"SHA256 for an encrypted token.");
}

void KyvsaEncryptedToken::make_resp(const ivra::SecretText& secret) {
    check_algorithms();
    ivra::SecureBytes password = secret_host_bytes(secret.view());
    if (key_.size() < sealing_key_size) token_failure(owner, L"Key length is insufficient for an encrypted token.");
    try {
        SealedBlob blob = seal(key_, password);
        encrypted_ = std::move(blob.encrypted);
        nonce_ = std::move(blob.nonce);
        digest_ = std::move(blob.digest);
    } catch (const ivra::IvraGeneralSecurityException& e) {
        throw KyvsaAuthException(owner, L"", e);
    }
}

// False means that the sealed data did not open; a missing resolver, a short key or a cipher error
// throws instead. verified_ changes on success alone.
bool KyvsaEncryptedToken::verify_resp() {
    check_algorithms();
    if (!resolver_) throw KyvsaAuthException(owner);
    ivra::SecureBytes key = resolver_->get_decryption_key();
    if (key.size() < sealing_key_size) token_failure(owner, L"Key length is insufficient for an encrypted token.");
    std::optional<ivra::SecureBytes> plain;
    try {
        plain = open_sealed(key, {.encrypted = encrypted_, .nonce = nonce_, .digest = digest_});
    } catch (const ivra::IvraGeneralSecurityException& e) {
        throw KyvsaAuthException(owner, L"", e);
    }
    if (!plain) return false;
    verified_ = ivra::SecretText(ivra::string::from_host_bytes(ivra::ByteView(*plain)));
    return true;
}

void KyvsaEncryptedToken::write_challenge_payload(ivra::WireWriter& out) const {
    out.u8(cipher_).u8(digest_algorithm_).zeros(2);
}

void KyvsaEncryptedToken::write_response_payload(ivra::WireWriter& out) const {
    // Checked before the cast below, which would turn a nonce size of 65536 into 0.
    if (encrypted_.size() > 0xFFFF || nonce_.size() > 0xFFFF) out.fail(L"response");
    // The nonce length precedes the encrypted length, although the encrypted bytes come first in
    // the body.
    out.u8(cipher_).u8(digest_algorithm_).u16(static_cast<std::uint16_t>(nonce_.size())).zeros(2);
    out.sized16(encrypted_).bytes(nonce_).bytes(digest_);
}

std::size_t KyvsaEncryptedToken::read_payload(ivra::ByteView token) {
    if (token.size() < 8) token_failure(owner, short_header);
    cipher_ = token[4];
    digest_algorithm_ = token[5];
    if (is_challenge()) return 8;
    if (token.size() < 12) token_failure(owner, short_header);
    const std::size_t k = be16(token, 6), e = be16(token, 10);
    // Testing `e` first keeps the second subtraction from wrapping. With 100 bytes, e = 32 and k =
    // 16, 40 bytes remain for the 32-byte digest, and 92 is returned.
    if (e > token.size() - 12 || k > token.size() - 12 - e) token_failure(owner, short_payload);
    // The fixed digest size holds for SHA-256, so the algorithm is settled before that size is
    // used; the cipher is left to check_algorithms.
    if (digest_algorithm_ != sha256_algorithm) token_failure(owner, L"Unknown digest algorithm for token.");
    if (token.size() - 12 - e - k < digest_size) token_failure(owner, short_payload);
    ivra::ByteView p = token.subspan(12);
    encrypted_.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(e));
    p = p.subspan(e);
    nonce_.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
    p = p.subspan(k);
    digest_.assign(p.begin(), p.begin() + digest_size);
    return 12 + e + k + digest_size;
}

}  // namespace kyv::auth::token
