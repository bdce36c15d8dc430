// The session a client offers: the node's lists in order with their codes, the compression and cipher words, the
// first refused name reported; the transport word; and a session built over a real TCP connection.
#include <gtest/gtest.h>

#include "auth/client_security.h"
#include "base/exception.h"
#include "base/system.h"
#include "driver/negotiation_tables.h"
#include "node/session_creation.h"
#include "platform/socket.h"
#include "proto/session/given_key_security.h"
#include "proto/session/session_handler.h"

namespace kyv::test {
namespace {

TEST(SessionProperties, ListsKeepOrderAndDuplicates) {
    KyvnInitiatorProperties node;
    node.transport_encodings = {L"UTF16", L"UTF8", L"UTF16"};
    node.digest_methods = {L"SHA256", L"NONE"};
    node.crypt_methods = {L"AES256/GCM", L"PLAIN"};
    node.disable_integrity_check = true;
    node.accept_integrity_check_on_rejection = true;
    node.credentials.password_prompts = 3;
    node.secondary_channel_start_interval = 250;
    node.mcd = 1;
    auto p = KyvnInitiatorSessionProperties::create(node, nullptr);
    EXPECT_EQ(p->encodings, (std::vector<std::uint16_t>{1200, 65001, 1200}));
    EXPECT_EQ(p->digest_algs, (std::vector<std::uint8_t>{7, 1}));
    EXPECT_EQ(p->ciphers, (std::vector<std::uint8_t>{51, 1}));
    EXPECT_EQ(p->cipher_flags, 0xC0);
    EXPECT_EQ(p->cipher_flags2, 0x80);
    EXPECT_EQ(p->accept_integrity_rejection, 1);
    EXPECT_EQ(p->num_pw_prompts, 3U);
    EXPECT_EQ(p->compress_alg, 0);
    // The secondary channels' start interval and the single connection of --mcd=1.
    EXPECT_EQ(p->cluster_start_interval_ms, 250U);
    EXPECT_EQ(p->single_connection, 1);
}

TEST(SessionProperties, WordsStayZeroWithoutCipherOrCompression) {
    KyvnInitiatorProperties node;
    node.disable_integrity_check = true;
    node.compression.deflate_level = 9;
    node.compression.header = true;
    auto p = KyvnInitiatorSessionProperties::create(node, nullptr);
    EXPECT_EQ(p->cipher_flags, 0);
    EXPECT_EQ(p->cipher_flags2, 0);
    EXPECT_EQ(p->compress_alg, 0);
    EXPECT_EQ(p->compress_level, 0);
    EXPECT_EQ(p->compress_flags, 0);
    node.compression.enabled = true;
    p = KyvnInitiatorSessionProperties::create(node, nullptr);
    EXPECT_EQ(p->compress_alg, 0x80);
    EXPECT_EQ(p->compress_level, negotiation::deflate_flag_from_level(9));
    EXPECT_EQ(p->compress_flags, 0x80);
}

TEST(SessionProperties, FirstRefusedNameIsReported) {
    struct Case {
        std::vector<std::wstring> encodings, digests, ciphers;
        std::string refused;  // a part of the cause's message
    };
    const Case cases[] = {
        {{L"EBCDIC"}, {L"BOGUS"}, {L"ROT13"}, "encoding"},
        {{L"UTF8"}, {L"BOGUS"}, {L"ROT13"}, "digest"},
        {{L"UTF8"}, {L"MD5"}, {L"ROT13"}, "crypt"},
    };
    for (const auto& c : cases) {
        KyvnInitiatorProperties node;
        node.transport_encodings = c.encodings;
        node.digest_methods = c.digests;
        node.crypt_methods = c.ciphers;
        try {
            KyvnInitiatorSessionProperties::create(node, nullptr);
            ADD_FAILURE() << "accepted " << c.refused;
        } catch (const KyvnException& e) {
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
        }
    }
}

TEST(SessionProperties, CongestionCodesIgnoreCase) {
    EXPECT_EQ(KyvnInitiatorSessionProperties::congestion_code(L"target"), 16);
    EXPECT_EQ(KyvnInitiatorSessionProperties::congestion_code(L"Fair_Fast_Start"), 2);
    EXPECT_EQ(KyvnInitiatorSessionProperties::congestion_code(L"MODEST"), 8);
    EXPECT_EQ(KyvnInitiatorSessionProperties::congestion_code(L""), 0);
    EXPECT_EQ(KyvnInitiatorSessionProperties::congestion_code(L"BBR"), 0);
}

std::unique_ptr<proto::KyvpSessionSecurity> security() {
    return std::make_unique<proto::KyvpGivenKeySecurity>(ivra::SecureBytes(32, 1));
}

TEST(SessionFactory, TcpSessionOverALoopbackListener) {
    KyvSystem::create_instance(false);
    namespace platform = ivra::platform;
    int error = 0;
    platform::Socket listener = platform::listen_on("127.0.0.1", 0, 4, error);
    platform::SocketAddress bound;
    platform::local_address(listener.fd(), bound);
    KyvnInitiatorProperties node;
    node.transport = TransportKind::tcp;
    node.transport_timeout = 5;
    auto made =
        KyvnEndPointSessionFactory::create(L"127.0.0.1", bound.port(), node, nullptr, nullptr,
                                           std::make_unique<proto::KyvpSessionProperties>(), security(), nullptr);
    ASSERT_NE(made.session, nullptr);
    EXPECT_EQ(made.session->handler().properties().host, L"127.0.0.1");
    EXPECT_FALSE(made.endpoint->is_loopback());
}

}  // namespace
}  // namespace kyv::test
