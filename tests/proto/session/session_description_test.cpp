// The statistics texts of a session: user, encoding, cipher, integrity and compression.
#include <gtest/gtest.h>

#include "ports.h"
#include "proto/session/client_session.h"
#include "proto/session/session_description.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;

struct Described {
    ScriptPort port;
    KyvpSession session{KyvpSessionHandler::create_local_client(std::make_unique<KyvpSessionProperties>()), port,
                        nullptr, nullptr};
    KyvpSessionProperties& p = session.handler().properties();
};

TEST(SessionDescription, Texts) {
    Described d;
    d.p.account_name = L"svc";
    EXPECT_EQ(describe_user(&d.session), L"anonymous [svc]");
    EXPECT_EQ(describe_user(nullptr), L"");
    d.p.transport_encoding = 65001;
    EXPECT_EQ(describe_encoding(&d.session), L"UTF8");
    d.p.transport_encoding = 1201;
    EXPECT_THROW(describe_encoding(&d.session), ivra::IvraIllegalArgumentException);

    d.p.cipher = 41;
    EXPECT_EQ(describe_cipher(&d.session), L"AES/CTR/NoPadding");
    d.p.cipher = 40;
    EXPECT_THROW(describe_cipher(&d.session), ivra::IvraIllegalArgumentException);
    // A PLAIN transfer is described, not refused, and shows no key size.
    d.p.cipher = 1;
    d.p.digest_alg = 1;
    d.p.session_flag = 1;
    EXPECT_EQ(describe_cipher(&d.session), L"None");
    EXPECT_EQ(describe_integrity(&d.session, true, true), L"None [Chunk File]");
    EXPECT_EQ(describe_integrity(&d.session, false, false), L"None");
    d.p.cipher = 51;
    d.p.digest_alg = 7;
    EXPECT_EQ(describe_integrity(&d.session, false, false), L"SHA256 [B128 K256]");

    struct Case {
        std::uint8_t alg;
        std::uint16_t level;
        std::uint8_t header, content;
        const wchar_t* text;
    } cases[] = {{0x80, 0x0001, 1, 1, L"Default [Header Content]"},
                 {0x80, 0x0080, 0, 1, L"6 [Content]"},
                 {0x80, 0x0080, 0, 0, L"None"},
                 {0, 0x0080, 1, 1, L"None"}};
    for (auto c : cases) {
        d.p.resp_compress_alg = c.alg;
        d.p.resp_compress_level = c.level;
        d.p.header_compression = c.header;
        d.p.content_compression = c.content;
        EXPECT_EQ(describe_compression(&d.session), c.text);
    }
}

TEST(SessionProperties, SecretsAndLists) {
    KyvpSessionProperties p;
    p.ciphers = {49, 2};
    EXPECT_EQ(p.get_cipher_at(1), 2);
    EXPECT_THROW(p.get_cipher_at(2), ivra::IvraIllegalArgumentException);
    p.set_peer_proto_ver(0x1A);
    p.set_peer_proto_ver(0x19);
    EXPECT_EQ(p.peer_proto_ver, 0x1A);
    p.set_shared_key(ivra::ByteView(ivra::Bytes(32, 7)));
    p.passphrase = ivra::SecretText(L"secret");
    p.passphrase_handler = [](auto&&...) { return std::optional<ivra::SecretText>(); };
    p.input_passphrase(L"a", L"b", false);  // no answer: the pass phrase stays
    EXPECT_EQ(p.passphrase.view(), L"secret");
    p.app_type = 6;
    p.clear();
    EXPECT_TRUE(p.shared_key.empty());
    EXPECT_TRUE(p.passphrase.empty());
    EXPECT_EQ(p.app_type, 6);
    KyvpString empty(5, nullptr);
    EXPECT_EQ(empty.get_length(), 0);
}

}  // namespace
}  // namespace kyv::test
