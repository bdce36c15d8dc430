/*
 * Reads and writes the token framing shared by the credential kinds and supplies the hashing and
 * conversion helpers they use. parse picks the concrete class from byte 0, fills its header fields
 * and then hands the same bytes to that class's read_payload, which reports the length used;
 * parse_list repeats this until the input is empty. Writing goes the other way: write_form puts
 * out the header and calls the subclass's payload writer.
 */
#include "auth/auth_token.h"

#include "auth/auth_exception.h"
#include "auth/challenge_response_token.h"
#include "auth/password_tokens.h"
#include "auth/public_key_token.h"
#include "runtime/charset.h"
#include "runtime/security/digest.h"

namespace kyv::auth::token {

void token_failure(const wchar_t* owner, const wchar_t* message, std::source_location where) {
    throw KyvsaAuthException(owner, message, where);
}

namespace {
[[noreturn]] void response_too_long(std::wstring_view, std::source_location where) {
    throw ivra::IvraIllegalStateException(KyvsaAuthToken::owner, L"Unexpected length of response.", where);
}
}  // namespace

// The last header byte comes from the form argument, not from direction_, so a token parsed as a
// challenge can write its response without being changed.
void KyvsaAuthToken::write_form(ivra::Bytes& out, std::uint8_t form) const {
    ivra::WireWriter writer(out, &response_too_long);
    writer.u8(kind_).u8(method_).u8(0).u8(form);
    if (form == challenge_form)
        write_challenge_payload(writer);
    else
        write_response_payload(writer);
}

void KyvsaAuthToken::write_challenge(ivra::Bytes& out) const {
    write_form(out, challenge_form);
}
void KyvsaAuthToken::write_response(ivra::Bytes& out) const {
    write_form(out, response_form);
}

void KyvsaAuthToken::set_attachment(std::unique_ptr<KyvsaTokenAttachment> attachment) {
    if (!attachment) throw ivra::IvraNullPointerException(owner);
    attachment_ = std::move(attachment);
}

void KyvsaAuthToken::read_header(ivra::ByteView token) {
    if (token.size() < 4) token_failure(owner, L"Insufficient buffer to parse authentication token.");
    kind_ = token[0];
    // The method byte is kept as received; a value that no row of is_token_enabled lists leaves
    // the token unanswered.
    method_ = token[1];
    direction_ = token[3];
}

std::unique_ptr<KyvsaAuthToken> KyvsaAuthToken::parse(ivra::ByteView bytes, std::size_t& consumed) {
    if (bytes.size() < 4) token_failure(owner, L"Insufficient buffer to parse authentication token.");
    std::unique_ptr<KyvsaAuthToken> token;
    switch (static_cast<TokenKind>(bytes[0])) {
        case TokenKind::password:
            token = std::make_unique<KyvsaPasswordToken>();
            break;
        case TokenKind::hashed:
            token = std::make_unique<KyvsaHashedToken>();
            break;
        case TokenKind::encrypted:
            token = std::make_unique<KyvsaEncryptedToken>();
            break;
        case TokenKind::public_key:
            token = std::make_unique<KyvsaPKAToken>();
            break;
        case TokenKind::challenge_response:
            if (bytes.size() < 8) token_failure(KyvsaChallengeResponseToken::owner, short_header);
            token = KyvsaChallengeResponseToken::create(bytes);
            break;
        default:
            token_failure(owner, L"Unexpected type of authentication token was found.");
    }
    // The header goes first because read_payload may ask is_challenge, which depends on
    // direction_.
    token->read_header(bytes);
    consumed = token->read_payload(bytes);
    return token;
}

std::vector<std::unique_ptr<KyvsaAuthToken>> KyvsaAuthToken::parse_list(ivra::ByteView bytes) {
    std::vector<std::unique_ptr<KyvsaAuthToken>> tokens;
    while (!bytes.empty()) {
        std::size_t used = 0;
        tokens.push_back(parse(bytes, used));
        // used counts the header too, so the next round starts at the following token: a digest
        // challenge with a 16-byte nonce uses 8 + 16 = 24 bytes.
        bytes = bytes.subspan(used);
    }
    return tokens;
}

ivra::SecureBytes secret_host_bytes(std::wstring_view text) {
    std::string host = ivra::string::to_host_bytes(text);
    ivra::SecureBytes out(host.begin(), host.end());
    ivra::wipe(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(host.data()), host.size()));
    return out;
}

ivra::SecureBytes sha256(std::initializer_list<ivra::ByteView> parts) {
    auto digest = ivra::IvraMessageDigest::get_instance(L"SHA-256");
    // The parts are hashed with no lengths between them, so {ab, c} and {a, bc} give the same
    // digest; callers for whom the border matters pass a separator as a part.
    for (ivra::ByteView part : parts) digest->update(part);
    ivra::SecureBytes out(digest->get_digest_length());
    digest->digest(out);
    return out;
}

}  // namespace kyv::auth::token
