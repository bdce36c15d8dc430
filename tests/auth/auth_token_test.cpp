/*
 * Pins down the byte form of the authentication tokens and how they are answered and checked. A
 * challenge written as hex is parsed into token objects, make_resp puts the password into such an
 * object, and write_response or response_bytes turns it back into bytes. For the digest and
 * encrypted kinds those bytes are parsed again as a server would do it and judged by verify_resp,
 * which first has to be given what the wire does not carry, such as the nonce, the user name or
 * the data key. Other tests feed in input that must be refused and compare the message or the
 * exception type.
 */
#include <gtest/gtest.h>

#include "auth/auth_exception.h"
#include "auth/challenge_response_token.h"
#include "auth/password_tokens.h"
#include "auth/public_key_token.h"
#include "runtime/security/digest.h"

using namespace kyv::auth;
using namespace kyv::auth::token;
using ivra::Bytes;

namespace {
// Spaces may stand between byte pairs, so that a case can show its fields in groups; they are
// skipped before each pair is read.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        while (text[i] == ' ') ++i;
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}
std::string to_hex(ivra::ByteView b) {
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char buf[3];
    for (auto c : b) std::snprintf(buf, sizeof buf, "%02x", c), s += buf;
    return s;
}
// Gives the message of the refusal, or "(none)" when the list parses, so an accepted input shows
// up as a mismatch. An exception of another type passes through and fails the calling test.
std::wstring failure_of(ivra::ByteView bytes) {
    try {
        KyvsaAuthToken::parse_list(bytes);
    } catch (const KyvsaAuthException& e) {
        return e.message();
    }
    return L"(none)";
}
}  // namespace

TEST(AuthToken, PlainAndHashedChallengeAnsweredWithPassword) {
    auto tokens = KyvsaAuthToken::parse_list(hex("01010080 02020080 01000000"));
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0]->get_type_name(), L"PLAIN");
    EXPECT_EQ(tokens[1]->get_type_name(), L"HASHED");
    EXPECT_EQ(tokens[1]->method(), TokenMethod::pam);
    Bytes response;
    // Both tokens append to one buffer in the order of the challenge: 4 + 2 + 3 = 9 bytes for the
    // plain one, then 4 + 4 + 32 = 40 for the hashed one, 49 in all.
    for (auto& t : tokens) {
        t->clear_secret();
        t->make_resp(ivra::SecretText(L"abc"));
        t->write_response(response);
    }
    const Bytes expected_head = hex("01010040 0003 616263 02020040 01000020");
    ASSERT_EQ(response.size(), expected_head.size() + 32);
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), response.begin()));
    EXPECT_EQ(to_hex(ivra::ByteView(response).last(32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AuthToken, SimpleKindDigestResponse) {
    Bytes challenge = hex("05010080 01000010 000102030405060708090a0b0c0d0e0f");
    std::size_t used = 0;
    auto token = KyvsaAuthToken::parse(challenge, used);
    // Four header bytes, four of trailing header and the 16 nonce bytes that its length 0x0010
    // announces.
    EXPECT_EQ(used, 24u);
    auto& digest = dynamic_cast<KyvsaSimpleKindDigestToken&>(*token);
    EXPECT_TRUE(digest.data().empty());
    EXPECT_EQ(digest.nonce().size(), 16u);
    digest.clear_secret();
    // The digest covers the user name as well as the nonce and the password, so the name must be
    // set before make_resp.
    digest.set_user_name(ivra::as_bytes("alice"));
    digest.make_resp(ivra::SecretText(L"abc"));
    Bytes response = digest.response_bytes();
    ASSERT_EQ(response.size(), 40u);
    EXPECT_EQ(to_hex(ivra::ByteView(response).first(8)), "0501004001000020");
    EXPECT_EQ(to_hex(ivra::ByteView(response).subspan(8)),
              "ddca05c6eec06c60b3b09c5a987e380d50fb20a7332eaecac73251b876f6e86d");

    // The server side checks it against the stored password digest.
    std::size_t n = 0;
    auto received = KyvsaAuthToken::parse(response, n);
    auto& server = dynamic_cast<KyvsaSimpleKindDigestToken&>(*received);
    // The response holds 8 header bytes and the 32-byte digest and nothing else, so the nonce and
    // the user name must be supplied again before verify_resp can recompute the digest.
    server.set_nonce(digest.nonce());
    server.set_user_name(ivra::as_bytes("alice"));
    server.set_password_digest(ivra::compute_message_digest(L"SHA-256", ivra::as_bytes("abc")));
    EXPECT_TRUE(server.verify_resp());
    server.set_password_digest(ivra::compute_message_digest(L"SHA-256", ivra::as_bytes("abd")));
    EXPECT_FALSE(server.verify_resp());
}

TEST(AuthToken, MalformedInputIsRefusedWithItsMessage) {
    // The inputs are cut short or malformed at one point, so that a given check is reached. In the
    // last four, two bytes are followed by three 16-bit lengths, for certificate, message and
    // signature: setting one of them to 1 with no data behind it yields that field's message, and
    // 7 instead of 8 bytes yields the general one.
    struct Case {
        const char* bytes;
        const wchar_t* message;
    } cases[] = {
        {"010100", L"Insufficient buffer to parse authentication token."},
        {"06010080", L"Unexpected type of authentication token was found."},
        {"05010080 02000000", L"Unexpected type of challenge response token was found."},
        {"05010080 0100", L"Insufficient buffer length to read trailing header of authentication token."},
        {"05010080 01000004 0102", L"Insufficient buffer length to read trailing payload of authentication token."},
        {"0101004000", L"Insufficient length of password token."},
        {"01010040 0004 6162", L"Insufficient length of password token."},
        {"02010080 01", L"Insufficient buffer length to read trailing header of authentication token."},
        {"02010040 01000021"
         "00",
         L"Insufficient buffer length to read trailing payload of authentication token."},
        {"03010040 0101", L"Insufficient buffer length to read trailing header of authentication token."},
        // An encrypted response without its digest.
        {"03010040 01010001 00000001 aa bb",
         L"Insufficient buffer length to read trailing payload of authentication token."},
        {"03010040 01020000 00000000", L"Unknown digest algorithm for token."},
        {"04030040 01000000 00010000", L"Insufficient length of PKA token in message."},
        {"04030040 01000001 00000000", L"Insufficient length of PKA token in encoded certificate."},
        {"04030040 01000000 00000001", L"Insufficient length of PKA token in signature."},
        {"04030040 01000000 000000", L"Insufficient length of PKA token."},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(hex(c.bytes)), c.message) << c.bytes;
}

TEST(AuthToken, PlainResponseReadStopsAtZeroAndHeaderByteTwoIsIgnored) {
    std::size_t used = 0;
    // The length 0004 covers 61 00 62 63. The password ends at the zero byte and is just "a", yet
    // all four bytes count as used: 4 + 2 + 4 = 10, with 99 left unread.
    auto token = KyvsaAuthToken::parse(hex("0101ff00 0004 61006263 99"), used);
    EXPECT_EQ(used, 10u);
    EXPECT_FALSE(token->is_challenge());
    auto& plain = dynamic_cast<KyvsaPasswordToken&>(*token);
    EXPECT_EQ(plain.password(), ivra::SecureBytes({'a'}));
    EXPECT_TRUE(KyvsaAuthToken::parse_list({}).empty());
}

TEST(AuthToken, HashedWithUnknownAlgorithmRefusesToAnswer) {
    auto tokens = KyvsaAuthToken::parse_list(hex("02010080 02000000"));
    // Parsing lets algorithm 2 through in a challenge; the refusal comes when an answer is asked
    // for.
    EXPECT_THROW(tokens[0]->make_resp(ivra::SecretText(L"x")), ivra::IvraIllegalStateException);
}

TEST(AuthToken, EncryptedResponseDecryptsUnderTheDataKey) {
    struct Resolver : KyvsaTokenDecryptionKeyResolver {
        ivra::SecureBytes key;
        ivra::SecureBytes get_decryption_key() const override { return key; }
    } resolver;
    resolver.key.assign(256, 0x5a);
    auto tokens = KyvsaAuthToken::parse_list(hex("03010080 01010000"));
    auto& token = dynamic_cast<KyvsaEncryptedToken&>(*tokens[0]);
    token.set_key(ivra::SecureBytes(31, 1));
    try {
        token.make_resp(ivra::SecretText(L"x"));
        ADD_FAILURE();
    } catch (const KyvsaAuthException& e) {
        EXPECT_EQ(e.message(), L"Key length is insufficient for an encrypted token.");
    }
    // The refused key does not spoil the token: a longer one can be set on the same object and
    // answered with.
    token.set_key(resolver.key);
    token.make_resp(ivra::SecretText(L"0123456789abcdef"));
    Bytes response = token.response_bytes();
    ASSERT_EQ(response.size(), 124u);
    // The head declares lengths of 0x0020 = 32 and 0x00000030 = 48. With the 12 bytes of the head
    // and a closing digest of 32 bytes, whose length is not declared, this makes 124.
    EXPECT_EQ(to_hex(ivra::ByteView(response).first(12)), "030100400101002000000030");

    std::size_t used = 0;
    auto received = KyvsaAuthToken::parse(response, used);
    EXPECT_EQ(used, 124u);
    auto& server = dynamic_cast<KyvsaEncryptedToken&>(*received);
    server.set_key_resolver(&resolver);
    ASSERT_TRUE(server.verify_resp());
    EXPECT_EQ(server.verified_password().view(), L"0123456789abcdef");
    response[20] ^= 1;  // ciphertext changed
    auto damaged = KyvsaAuthToken::parse(response, used);
    auto& bad = dynamic_cast<KyvsaEncryptedToken&>(*damaged);
    bad.set_key_resolver(&resolver);
    // The changed byte may be noticed in two ways, by an exception or by a false result. Both
    // count as a refusal, and just a true result fails the test.
    bool accepted = true;
    try {
        accepted = bad.verify_resp();
    } catch (const KyvsaAuthException&) {
        accepted = false;  // the padding broke
    }
    EXPECT_FALSE(accepted);
}

TEST(AuthToken, ResponseOverItsLimitIsRefused) {
    KyvsaPasswordToken token(TokenMethod::local_password, challenge_form);
    // One byte per letter gives 70000, more than the two-byte length field can express (65535).
    // Making the response succeeds; writing it is what throws.
    token.make_resp(ivra::SecretText(std::wstring(70000, L'a')));
    Bytes out;
    EXPECT_THROW(token.write_response(out), ivra::IvraIllegalStateException);
}

TEST(AuthToken, CloneAfterClearCopiesNoPassword) {
    KyvsaPasswordToken token;
    token.make_resp(ivra::SecretText(L"abc"));
    token.clear_secret();
    auto copy = token.clone();
    // The copy is still a well-formed response, with a password length of zero.
    EXPECT_EQ(to_hex(copy->response_bytes()), "010100400000");
}
