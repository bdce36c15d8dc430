// The client's answers to login challenges: the published vectors of the password and challenge-response tokens,
// and which keys ask for a pass phrase.
#include "auth/client_auth_handler.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <fstream>

#include "auth/auth_exception.h"
#include "auth/protected_key_manager.h"
#include "auth/public_key_token.h"
#include "base/exception.h"
#include "base/terminal_logger.h"
#include "proto/session/session_properties.h"
#include "runtime/text.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::auth;

namespace {

// Takes packed digits without spaces, two for each byte.
ivra::Bytes unhex(const std::string& text) {
    ivra::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// A login set up for one test: every method the tests need is switched on, the key manager starts
// without keys, and pass phrase questions are answered from a queue. The prompts are recorded, so
// a test can check both how often and with which words the user was asked.
struct Session {
    ClientSecuritySettings settings{.switches = {.pubkey_auth = true, .pam_auth = true, .local_password_auth = true}};
    proto::KyvpProtectedKeyManager keys;
    proto::KyvpSessionProperties properties;
    std::vector<std::wstring> prompts;
    std::vector<std::wstring> answers;

    Session() {
        properties.username = L"alice";
        properties.host = L"server.test";
        properties.num_pw_prompts = 3;
        // The handler captures this, so a Session has to stay where it was built; copying or
        // moving it would leave the handler writing to the old object.
        properties.passphrase_handler = [this](const std::wstring&, const std::wstring&, const std::wstring& word,
                                               const std::wstring&) -> std::optional<ivra::SecretText> {
            prompts.push_back(word);
            // The prompt is recorded before this check, so a question nobody expected is still
            // seen by the test. An empty queue gives no pass phrase at all, which differs from an
            // empty one.
            if (answers.empty()) return std::nullopt;
            ivra::SecretText answer(answers.front());
            answers.erase(answers.begin());
            return answer;
        };
    }
    // Each call builds a new handler, so attempts counted there do not carry over. The challenge
    // has to be loaded before make_resp can answer it.
    ivra::SecureBytes answer(const ivra::Bytes& challenge) {
        KyvpSessionClientAuthHandler handler(settings, keys);
        handler.load_challenge(challenge, properties);
        return handler.make_resp(properties);
    }
};

}  // namespace

TEST(ClientAuthHandler, PasswordAndChallengeResponseVectors) {
    struct Case {
        std::string challenge, response;
    } cases[] = {
        // A plain token and a hashed one for PAM: the password, then its SHA-256.
        {"0101008002020080"
         "01000000",
         "01010040000361626302020040010000"
         "20ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // SHA-256(nonce ':' SHA-256("alice" ':' SHA-256("abc"))) for the nonce 00..0f.
        {"0501008001000010000102030405060708090a0b0c0d0e0f",
         "0501004001000020ddca05c6eec06c60b3b09c5a987e380d50fb20a7332eaecac73251b876f6e86d"},
    };
    for (const auto& c : cases) {
        Session s;
        s.properties.passphrase = ivra::SecretText(L"abc");
        const ivra::SecureBytes response = s.answer(unhex(c.challenge));
        EXPECT_EQ(ivra::Bytes(response.begin(), response.end()), unhex(c.response)) << c.challenge;
        // With the pass phrase already in the properties, the handler has no reason to ask.
        EXPECT_TRUE(s.prompts.empty());
    }
}

TEST(ClientAuthHandler, AnswersOnlyWhatTheSettingsAllowAndCountsOneAttempt) {
    Session s;
    s.settings.switches.pam_auth = false;
    s.answers = {L"abc"};
    // Built here and not through answer(), because the attempt count is read from the handler
    // afterwards.
    KyvpSessionClientAuthHandler handler(s.settings, s.keys);
    handler.load_challenge(unhex("010100800101008002020080"
                                 "01000000"),
                           s.properties);
    // Captured just to keep the test output quiet; the text is dropped.
    testing::internal::CaptureStderr();
    const ivra::SecureBytes response = handler.make_resp(s.properties);
    testing::internal::GetCapturedStderr();
    // Each plain response takes 4 + 2 + 3 = 9 bytes. One prompt serves both tokens, and the whole
    // answer counts as one attempt.
    EXPECT_EQ(response.size(), 18u);  // two plain responses for "abc"; the PAM token is left out
    EXPECT_EQ(handler.attempt_count(), 1);
    EXPECT_EQ(s.prompts.size(), 1u);
    EXPECT_THROW(handler.load_challenge(unhex("01010080aa"), s.properties), KyvpException);  // trailing bytes
}

TEST(ClientAuthHandler, EncryptedTokenWithoutADataKeyEndsTheLogin) {
    Session s;  // no key exchange took place
    s.properties.passphrase = ivra::SecretText(L"abc");
    // The pass phrase is given, so the missing data key is what stops the answer. The challenge
    // asks for an encrypted token under the local password method, which the settings allow.
    EXPECT_THROW(s.answer(unhex("0301008001010000")), KyvpException);
}

namespace {

// Writes the private key in the traditional PEM form, encrypted with AES-256-CBC under `pass`, or
// in the clear when `pass` is null. The caller keeps ownership of the key.
std::string pem(EVP_PKEY* key, const char* pass) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (pass)
        PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass),
                                             static_cast<int>(std::strlen(pass)), nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text must be copied out before
    // BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

// With the keys tried first, a clear key that cannot be used is skipped without a question; only the encrypted
// key asks for its pass phrase, and a wrong answer is asked again.
TEST(ClientAuthHandler, OnlyEncryptedKeysAskForAPassPhrase) {
    KyvTerminalLogger::initialize();
    auto dir = test::fresh_directory("auth-handler");
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // handler reads it.
    std::ofstream(dir / "ec.pem") << pem(ec, nullptr);
    EVP_PKEY_free(ec);
    auto rsa = test::rsa_private(2048, 30);
    std::ofstream(dir / "rsa.pem") << pem(rsa->handle(), "secret");
    Session s;
    s.settings.switches.pubkey_auth_prior = true;
    s.settings.home = ivra::text::from_utf8(dir.string());
    // The order matters: the clear key comes first, so the login has to get past it to reach the
    // encrypted one. Both paths resolve against the home set above.
    s.settings.credentials.identity_files = {L"~/ec.pem", L"~/rsa.pem"};
    s.properties.peer_proto_ver = 0;  // a server that accepts no elliptic-curve keys
    // Two answers for one key: the first fails to open it, the second does. The two equal prompts
    // checked below belong to these, which leaves none for the clear key.
    s.answers = {L"wrong", L"secret"};
    testing::internal::CaptureStderr();
    // The challenge is a public key token with nothing after its four header bytes.
    const ivra::SecureBytes response = s.answer(unhex("04030080"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Loading the key or creating response for authentication was failed ("), std::string::npos)
        << err;
    EXPECT_EQ(s.prompts, (std::vector<std::wstring>{L"Passphrase for the key", L"Passphrase for the key"}));
    auto tokens = token::KyvsaAuthToken::parse_list(response);
    ASSERT_EQ(tokens.size(), 1u);
    auto& pka = dynamic_cast<token::KyvsaPKAToken&>(*tokens[0]);
    EXPECT_EQ(pka.algorithm(), token::PkaAlgorithm::sha256_rsa);
    EXPECT_EQ(pka.message().size(), 512u);
    // Checking against the RSA key's public half shows which of the two files made the signature.
    EXPECT_TRUE(pka.verify_resp_by_pubkey(*rsa->public_key()));
}
