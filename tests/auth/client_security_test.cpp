/*
 * Takes a client's security through a login as seen from outside. A host key signs the public key
 * meant for the exchange; once the client accepts that credential it holds its own keys, which
 * put_key_exchange hands over and which protect the user name and the encrypted password token. A
 * key manager standing in for the server opens the exchange with the private key and must arrive
 * at the same data key. The order is fixed by this: credentials first, then the exchange and the
 * protected name, then the challenge and its answer. A second test breaks the signature and
 * expects no keys.
 */
#include "auth/client_security.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "proto/session/session_properties.h"
#include "runtime/security/signature.h"
#include "runtime/text.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::auth;

namespace {
// Answers yes to every confirmation, so no test waits for a user and an unknown host does not stop
// the login.
struct Yes final : KyvpKnownHostsKeyConfirmationEventHandler {
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(KyvpKnownHostsKeyConfirmationEvent&) override {
        return KyvpKnownHostsKeyConfirmationEventResponse::create(true);
    }
};

// A client's security, with a host-key handler that trusts every host, keeping its known hosts below `home`.
KyvpClientSecurity trusting_security(Yes& yes, const std::filesystem::path& home) {
    // The handler is passed by pointer, so `yes` has to outlive the returned object; both tests
    // declare it first. The local password is the one method switched on here.
    return KyvpClientSecurity({.host = L"server.test",
                               .switches = {.local_password_auth = true},
                               .host_key_handler = &yes,
                               .home = ivra::text::from_utf8(home.string())});
}

// The server's host-key credential for `host_key`: it carries the public key of `exchange`, signed by `signer`.
proto::X509CredentialBody host_key_credential(const ivra::IvraPrivateKey& host_key,
                                              const ivra::IvraPrivateKey& exchange,
                                              const ivra::IvraPrivateKey& signer) {
    const ivra::Bytes signed_key = test::encoded(*exchange.public_key());
    auto signature = ivra::IvraSignature::get_instance(L"SHA256WithRSA");
    signature->init_sign(signer);
    // The signature covers the same encoded bytes that are stored beside it in the credential.
    // Signing any other form of the key would make the check fail.
    signature->update(signed_key);
    proto::X509CredentialBody credential{.flags = proto::X509CredentialBody::flag_host_key,
                                         .encoded = test::encoded(*host_key.public_key())};
    credential.set_signature({signed_key.begin(), signed_key.end()}, signature->sign());
    return credential;
}
}  // namespace

TEST(ClientSecurity, HostKeyWelcomeKeyExchangeUserNameAndPasswordAnswer) {
    auto dir = test::fresh_directory("client-security");
    auto host_key = test::rsa_private(2048, 20);
    auto exchange = test::rsa_private(2048, 21);
    Yes yes;
    KyvpClientSecurity security = trusting_security(yes, dir);

    const proto::X509CredentialBody credential = host_key_credential(*host_key, *exchange, *host_key);
    // The list holds pointers, so the credential must stay alive during the call.
    const proto::X509CredentialBody* list[] = {&credential};
    ASSERT_TRUE(security.accept_server_credentials(list));
    // The keys exist as soon as the credential is accepted, before anything is sent.
    EXPECT_TRUE(security.has_all_keys());

    proto::BodyChain hello;
    security.put_key_exchange(hello);
    // One body for the master key and one for the data key.
    ASSERT_EQ(hello.size(), 2u);
    ivra::Bytes user = security.protect_username(ivra::as_bytes("alice"));
    // 8 header bytes and three parts of 32 bytes each, which makes 104 for a name as short as this
    // one.
    ASSERT_EQ(user.size(), 104u);
    EXPECT_EQ(user[0], 1);
    EXPECT_EQ(user[3], 0x20);

    // The server opens the exchanged keys with its private key and finds the same data key.
    proto::KyvpProtectedKeyManager server;
    // The private key of the exchange pair opens the bodies. The host key signs and takes no part
    // in the encryption.
    ASSERT_TRUE(proto::KyvpKeyExchangeHandler(server).load_key_exchange(hello, exchange.get()));
    EXPECT_EQ(server.get_data_encryption_key(), security.get_data_key());

    // A given password answers every token the client may serve; the encrypted one opens under the data key.
    proto::KyvpSessionProperties properties;
    properties.username = L"alice";
    properties.passphrase = ivra::SecretText(L"abc");
    properties.num_pw_prompts = 1;
    // A plain token, then an encrypted one with four bytes of trailing header. The answers come
    // back in the same order, so tokens[1] is the encrypted one.
    ivra::Bytes challenge = {0x01, 0x01, 0, 0x80, 0x03, 0x01, 0, 0x80, 1, 1, 0, 0};
    security.load_challenge(challenge, properties);
    ivra::SecureBytes response = security.make_response(properties);
    auto tokens = token::KyvsaAuthToken::parse_list(response);
    ASSERT_EQ(tokens.size(), 2u);
    auto& encrypted = dynamic_cast<token::KyvsaEncryptedToken&>(*tokens[1]);
    // The key manager doubles as the resolver and hands the exchanged data key to the token.
    encrypted.set_key_resolver(&server);
    EXPECT_TRUE(encrypted.verify_resp());
    EXPECT_EQ(encrypted.verified_password().view(), L"abc");
    EXPECT_EQ(properties.passphrase.view(), L"abc");  // kept until the login ends

    // A full four-byte header whose type, 9, is not a known token type.
    EXPECT_THROW(security.load_challenge(ivra::Bytes{9, 1, 0, 0x80}, properties), KyvpException);
}

TEST(ClientSecurity, CredentialWithAForeignSignatureIsRefused) {
    auto host_key = test::rsa_private(2048, 20);
    auto exchange = test::rsa_private(2048, 21);
    Yes yes;
    auto dir = test::fresh_directory("client-security");
    KyvpClientSecurity security = trusting_security(yes, dir);
    // Signed by the exchanged key instead of the host key.
    const proto::X509CredentialBody credential = host_key_credential(*host_key, *exchange, *exchange);
    const proto::X509CredentialBody* list[] = {&credential};
    testing::internal::CaptureStderr();
    // The refusal is a false result and not an exception. No keys are made and, although the
    // handler would say yes, the host is not recorded. That last check relies on the directory
    // starting out without a known_hosts file.
    EXPECT_FALSE(security.accept_server_credentials(list));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(security.has_all_keys());
    EXPECT_FALSE(std::filesystem::exists(dir / "_kyv" / "known_hosts"));
}
