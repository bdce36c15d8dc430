// The server's check of public-key responses signed by an SSH agent: the agent's signature forms are converted
// before verification (RSA left-padded to the modulus, ECDSA integers to the curve size).
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include "auth/public_key_token.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::auth::token;

namespace {

// Writes an SSH string: the length in four bytes, highest first, then the bytes. Five bytes of
// data become 0, 0, 0, 5 and the data.
void put_string(ivra::Bytes& out, ivra::ByteView bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A response token of algorithm 8 as the client sends it: the agent's reply after its type byte.
std::unique_ptr<KyvsaAuthToken> agent_response(const ivra::Bytes& message, const std::string& type,
                                               const ivra::Bytes& signature) {
    // Two layers: the blob holds the type and the signature as strings, and the field is that blob
    // wrapped as one string more. For "rsa-sha2-256" with 255 signature bytes the blob is 4 + 12 +
    // 4 + 255 = 275 bytes and the field 279.
    ivra::Bytes blob;
    put_string(blob, ivra::as_bytes(type));
    put_string(blob, signature);
    ivra::Bytes field;
    put_string(field, blob);
    // The last four header bytes are the two lengths, 16 bits each, highest byte first: a message
    // of 512 gives 2, 0 and a field of 279 gives 1, 23. Neither part may exceed 65535 bytes, or
    // its length would be cut.
    ivra::Bytes token = {4,
                         3,
                         0,
                         0x40,
                         8,
                         0,
                         0,
                         0,
                         std::uint8_t(message.size() >> 8),
                         std::uint8_t(message.size()),
                         std::uint8_t(field.size() >> 8),
                         std::uint8_t(field.size())};
    token.insert(token.end(), message.begin(), message.end());
    token.insert(token.end(), field.begin(), field.end());
    std::size_t used = 0;
    return KyvsaAuthToken::parse(token, used);
}

ivra::Bytes digest_sign(EVP_PKEY* key, const ivra::Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    std::size_t n = 0;
    // With no output buffer the call reports the largest size a signature can take. The second
    // call stores the true size in n, which for ECDSA may be smaller, so the buffer is trimmed
    // afterwards.
    EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size());
    ivra::Bytes out(n);
    EVP_DigestSign(ctx, out.data(), &n, message.data(), message.size());
    out.resize(n);
    EVP_MD_CTX_free(ctx);
    return out;
}

}  // namespace

TEST(AgentSignature, ShortRsaSignatureIsPaddedAndALongOneRefused) {
    auto key = test::rsa_private(2048, 60);
    ivra::Bytes message(512, 0);
    ivra::Bytes signature;
    // Find a signature whose first byte is zero: the agent sends it 255 bytes long.
    for (int i = 0; i < 20000; ++i) {
        // This RSA signature is the same each time for the same message, so the message has to
        // change. About one signature in 256 starts with zero, which makes 20000 tries ample.
        message[0] = static_cast<std::uint8_t>(i);
        message[1] = static_cast<std::uint8_t>(i >> 8);
        signature = digest_sign(key->handle(), message);
        if (signature[0] == 0) break;
    }
    ASSERT_EQ(signature[0], 0);
    // Drops the zero, leaving 255 bytes for a 256-byte modulus; verification passes only if the
    // zero is put back.
    const ivra::Bytes short_form(signature.begin() + 1, signature.end());
    auto token = agent_response(message, "rsa-sha2-256", short_form);
    EXPECT_TRUE(static_cast<KyvsaPKAToken&>(*token).verify_resp_by_pubkey(*key->public_key()));
    ivra::Bytes long_form = signature;
    // One zero too many makes 257 bytes. The number is unchanged, yet the length alone must lead
    // to a refusal.
    long_form.insert(long_form.begin(), 0);
    auto too_long = agent_response(message, "rsa-sha2-256", long_form);
    EXPECT_FALSE(static_cast<KyvsaPKAToken&>(*too_long).verify_resp_by_pubkey(*key->public_key()));
}

TEST(AgentSignature, EcdsaIntegersArePaddedToTheCurveSize) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    auto key = ivra::IvraPrivateKey::adopt(ec);
    ivra::Bytes message(512, 7);
    // An r with its sign byte (33 bytes) and an s one byte short (31 bytes), as SSH integers.
    for (int i = 0; i < 200000; ++i) {
        message[0] = static_cast<std::uint8_t>(i);
        message[1] = static_cast<std::uint8_t>(i >> 8);
        // The counter goes beyond 65535, so a third byte is needed to keep the messages different.
        message[2] = static_cast<std::uint8_t>(i >> 16);
        const ivra::Bytes der = digest_sign(key->handle(), message);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        // r and s still belong to sig, so both paths below free sig only when they are done with
        // them.
        const BIGNUM* r = ECDSA_SIG_get0_r(sig);
        const BIGNUM* s = ECDSA_SIG_get0_s(sig);
        // A set bit 255 would make a signed 32-byte integer negative, so r needs a leading zero.
        // Together the conditions hold for about one signature in 512.
        const bool wanted = BN_num_bytes(r) == 32 && BN_is_bit_set(r, 255) && BN_num_bytes(s) == 31;
        if (!wanted) {
            ECDSA_SIG_free(sig);
            continue;
        }
        ivra::Bytes rb(33, 0), sb(31, 0);
        // Writing from the second byte leaves the sign byte zero.
        BN_bn2bin(r, rb.data() + 1);
        BN_bn2bin(s, sb.data());
        ECDSA_SIG_free(sig);
        ivra::Bytes integers;
        put_string(integers, rb);
        put_string(integers, sb);
        // To verify, r must shrink from 33 bytes to 32 and s must grow from 31 to 32.
        auto token = agent_response(message, "ecdsa-sha2-nistp256", integers);
        EXPECT_TRUE(static_cast<KyvsaPKAToken&>(*token).verify_resp_by_pubkey(*key->public_key()));
        return;
    }
    FAIL() << "no signature of the wanted shape";
}
