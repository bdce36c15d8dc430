/*
 * Follows the session keys from the side that makes them to the side that opens them, and does the
 * same for a protected string. A client manager generates keys for a server's public key, the
 * handler writes them as two bodies, and a second manager loads these with the private key and
 * must end up with the same data key. Damaged, incomplete or unwanted bodies have to leave a
 * manager without new keys. The last test covers the form of a protected user name, which depends
 * on a shared key being held by both sides.
 */
#include <gtest/gtest.h>

#include "auth/protected_key_manager.h"
#include "auth/protected_string.h"
#include "base/exception.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::proto;

namespace {
// Hex digits of the first n bytes, or of all of them when there are fewer.
std::string head(ivra::ByteView b, std::size_t n) {
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n && i < b.size(); ++i) std::snprintf(buf, sizeof buf, "%02x", b[i]), s += buf;
    return s;
}
ivra::Bytes wire_of(const Body& body) {
    ivra::Bytes out;
    ivra::WireWriter w(out);
    write_body(w, body, BodyType::end);
    return out;
}
}  // namespace

TEST(KeyExchange, HelloBodiesForA2048BitKeyAndTheServerOpensThem) {
    auto server = test::rsa_private(2048, 1);
    KyvpProtectedKeyManager client;
    client.generate_keys(*server->public_key());
    ASSERT_TRUE(client.has_all_keys());
    BodyChain hello;
    KyvpKeyExchangeHandler(client).write_key_exchange(hello);
    ASSERT_EQ(hello.size(), 2u);
    const auto& master = std::get<KeyExchangeResponseBody>(hello[0]);
    const auto& data = std::get<KeyExchangeResponseBody>(hello[1]);
    // RSA output is as long as the modulus: 2048 / 8 = 256 bytes, or 0x0100 on the wire. The
    // protected data key takes 288 bytes, which is 0x0120.
    EXPECT_EQ(master.key.size(), 256u);
    EXPECT_EQ(data.key.size(), 288u);
    EXPECT_EQ(master.hash.size(), 64u);
    // The body payloads, after the framing.
    ivra::Bytes m = wire_of(hello[0]), d = wire_of(hello[1]);
    // Searched for and not compared at a fixed offset, because the framing comes first. The last
    // two bytes of each pattern are the key length.
    EXPECT_NE(head(m, 16).find("80090100"), std::string::npos) << head(m, 16);
    EXPECT_NE(head(d, 16).find("40090120"), std::string::npos) << head(d, 16);

    // The same bodies open on the other side with the private key, into the same data key.
    KyvpProtectedKeyManager peer;
    EXPECT_TRUE(KyvpKeyExchangeHandler(peer).load_key_exchange(hello, server.get()));
    EXPECT_EQ(peer.get_data_encryption_key(), client.get_data_encryption_key());
    // A client holding its own keys ignores a second set sent for the key it logged in with, and refuses one when it
    // logged in by password, its own keys kept either way.
    EXPECT_FALSE(KyvpKeyExchangeHandler(peer).load_key_exchange(hello, server.get()));
    EXPECT_EQ(peer.get_data_encryption_key(), client.get_data_encryption_key());
    EXPECT_THROW(KyvpKeyExchangeHandler(peer).load_key_exchange(hello, nullptr), KyvpException);
    EXPECT_EQ(peer.get_data_encryption_key(), client.get_data_encryption_key());
}

TEST(KeyExchange, LargerExchangeKeysFit) {
    auto server = test::rsa_private(4096, 1);
    KyvpProtectedKeyManager client;
    client.generate_keys(*server->public_key());
    // 4096 / 8 = 512 bytes, twice the size of the first test, and both bodies must still load.
    EXPECT_EQ(client.get_protected_master_key().size(), 512u);
    BodyChain hello;
    KyvpKeyExchangeHandler(client).write_key_exchange(hello);
    KyvpProtectedKeyManager peer;
    EXPECT_TRUE(KyvpKeyExchangeHandler(peer).load_key_exchange(hello, server.get()));
}

TEST(KeyExchange, RefusedResponses) {
    auto server = test::rsa_private(2048, 1);
    KyvpProtectedKeyManager maker;
    maker.generate_keys(*server->public_key());
    BodyChain hello;
    KyvpKeyExchangeHandler(maker).write_key_exchange(hello);

    // This manager goes through three refusals in a row. Had an earlier one left keys behind, the
    // later loads would meet a manager that already has its own, and the final has_all_keys check
    // would fail.
    KyvpProtectedKeyManager none;
    BodyChain only_master{hello[0]};
    // A lone master key gives false without an exception.
    EXPECT_FALSE(KyvpKeyExchangeHandler(none).load_key_exchange(only_master, server.get()));
    EXPECT_THROW(KyvpKeyExchangeHandler(none).load_key_exchange(hello, nullptr), KyvpException);  // password login

    BodyChain bad = hello;
    // One flipped bit in the hash of the second body. The master key body stays intact, so the
    // message has to be the one about the data key.
    std::get<KeyExchangeResponseBody>(bad[1]).hash[0] ^= 1;
    try {
        KyvpKeyExchangeHandler(none).load_key_exchange(bad, server.get());
        ADD_FAILURE();
    } catch (const KyvpException& e) {
        EXPECT_EQ(e.message(), L"Validation of protected key bytes for data encryption was failed.");
    }
    EXPECT_FALSE(none.has_all_keys());
    // A new manager for a second change to the same chain, which still carries the flipped hash.
    KyvpProtectedKeyManager other;
    std::get<KeyExchangeResponseBody>(bad[1]).parameter = 1;
    EXPECT_THROW(KyvpKeyExchangeHandler(other).load_key_exchange(bad, server.get()), ivra::IvraStdException);
}

TEST(ProtectedString, UserNameWireForm) {
    ivra::SecureBytes key(256, 7);
    KyvpProtectedString text(key);
    text.encrypt(ivra::as_bytes("alice"));
    ivra::Bytes wire = text.write();
    ASSERT_EQ(wire.size(), 104u);
    // The head gives 0x0020 = 32 and 0x00000020 = 32. With the 8 header bytes and a 32-byte digest
    // that makes 104.
    EXPECT_EQ(head(wire, 8), "0101002000000020");
    KyvpProtectedString again(key);
    again.encrypt(ivra::as_bytes("alice"));
    // Two encryptions of the same text under the same key must differ, so equal names cannot be
    // recognised from their bytes.
    EXPECT_NE(again.write(), wire);  // fresh IV and nonce

    ivra::SecureBytes opened = KyvpProtectedString::create_from(key, wire).decrypt();
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "alice");

    ivra::SecureBytes other = key;
    // A single different bit in the key is enough for opening to fail.
    other[0] ^= 1;
    EXPECT_THROW(KyvpProtectedString::create_from(other, wire).decrypt(), KyvpException);
    try {
        // One byte short is noticed by create_from itself, before any decryption. The message
        // names the digest because that is the last part of the wire form.
        KyvpProtectedString::create_from(key, ivra::ByteView(wire).first(wire.size() - 1));
        ADD_FAILURE();
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"Insufficient length to read a digest data.");
    }
    KyvpProtectedString sixteen(key);
    sixteen.encrypt(ivra::as_bytes("0123456789abcdef"));
    // Sixteen characters no longer fit the 32 bytes that were enough for "alice", so the
    // ciphertext grows by one block to 0x30 = 48.
    EXPECT_EQ(head(sixteen.write(), 8), "0101002000000030");
    // A key of 31 bytes is refused by the constructor, before there is any text to encrypt.
    EXPECT_THROW(KyvpProtectedString(ivra::SecureBytes(31, 1)), ivra::IvraIllegalArgumentException);
}
