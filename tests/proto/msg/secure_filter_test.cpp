/*
 * Checks that messages encrypted into secure messages have the expected bytes, decrypt back to the
 * same plain message, and are refused when repeated, reordered or altered. The vector tests fix
 * the key, the connection binding and the IV so that the output can be compared byte for byte,
 * while the other tests leave the IV to the filter. Filters are stateful: each counts the messages
 * it has handled, so an encrypting and a decrypting filter must see the same messages in the same
 * order. The last tests cover constructor settings, refused arguments and the lookup of
 * compression levels and MAC names.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "hex.h"
#include "proto/msg/filter_utility.h"
#include "proto/msg/message_reader.h"
#include "proto/msg/secure_filter.h"
#include "runtime/security/exception.h"

namespace kyv::proto::msg::filter {
namespace {

using ivra::Bytes;
using test::hex;
using test::to_hex;

Bytes key_00_1f() {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

// The connection record of a TCP session to port 443.
const Bytes binding = hex("13 02 01 00 01BB 00 00");

// Passed to the filter as its IV source in place of the default. For a 16-byte IV it writes A0 to
// AF, the bytes that open the cipher data in the vectors below.
void iv_a0_af(MutableByteView out) {
    std::iota(out.begin(), out.end(), std::uint8_t{0xA0});
}

// Returns a shared pointer because the secure message keeps a pointer to its plain message.
// prepare runs first, as the filter is handed a finished message.
std::shared_ptr<KyvpMessage> pause_nop() {
    auto nop = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpNopMessage{.code = 0x80}, false));
    nop->prepare();
    return nop;
}

// The secure message of the pause NOP as the second message of a direction (sequence 1).
KyvpMessage second_secure(KyvpMessageEncryptionFilter& filter) {
    // The first result is dropped on purpose: encrypting it moves the filter's counter from 0 to
    // 1.
    filter.encrypt(pause_nop());
    return filter.encrypt(pause_nop());
}

TEST(SecureVectors, GcmSuite51) {
    KyvpMessageEncryptionFilter filter(51, key_00_1f(), 0, false, binding, &iv_a0_af);
    const KyvpMessage secure = second_secure(filter);
    // The total length is 28 header bytes, 16 of IV and 32 of cipher text with tag, which is 76 or
    // 0x4C, as seen in the second word. The header ends in a zero trailer length because the GCM
    // tag is part of the cipher data.
    EXPECT_EQ(to_hex(secure.encode()),
              to_hex(hex("13190080 FF00004C 00000006 00024071 00000001 00000000 00000000"
                         "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
                         "39BA23BCE9CDCD66C39E1FB1ED948D90 68F498D590492257AE14484710E79635")));
    EXPECT_EQ(filter.get_mac_algorithm_name(), L"AEAD");
}

TEST(SecureVectors, CtrSuitesWithTheirMacs) {
    struct Case {
        std::uint8_t suite;
        std::uint8_t digest;
        const char* trailer;
        const wchar_t* mac;
    } cases[] = {
        {39, 7, "31E87427FAC1271204D73704AA464F746FCAEFADF8E195C6F20435DD1B7A1F99", L"HmacSHA256"},
        {43, 0, "28902790552316D62B311209CA0CF2DD", L"VmacAES"},
        {47, 0, "3AD62C0CB6A5A4E6", L"VmacAES64"},
    };
    // The three suites give identical cipher data and differ only in the trailer, which is 32, 16
    // or 8 bytes long. Counter mode needs no padding, so 16 plain bytes after the 16-byte IV make
    // 32.
    for (const Case& c : cases) {
        KyvpMessageEncryptionFilter filter(c.suite, key_00_1f(), c.digest, false, binding, &iv_a0_af);
        const KyvpMessage secure = second_secure(filter);
        const auto& content = *secure.get<KyvpSecureMessage>();
        EXPECT_EQ(to_hex(content.cipher_data()), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFCF8601FD87B87C1D0F4BE8850B8BECE0")
            << int{c.suite};
        EXPECT_EQ(to_hex(content.trailer()), c.trailer) << int{c.suite};
        EXPECT_EQ(filter.get_mac_algorithm_name(), c.mac);
        // The preamble names the trailer length.
        const Bytes bytes = secure.encode();
        // The length is big-endian in bytes 26 and 27: a 32-byte trailer is stored as 00 20, and 0
        // << 8 | 32 gives 32.
        EXPECT_EQ(bytes[26] << 8 | bytes[27], static_cast<int>(content.trailer().size()));
    }
}

TEST(SecureFilters, EveryKindOfSuiteRoundTripsAndCountsOnBothSides) {
    for (const std::uint8_t suite : {2, 23, 27, 31, 37, 42, 47, 49, 50, 51}) {
        KyvpMessageEncryptionFilter out(suite, key_00_1f(), 9, false, binding);
        KyvpMessageDecryptionFilter in(suite, key_00_1f(), 9, false, binding);
        // The content sizes are empty, one below a 16-byte block, exactly a block, and many
        // blocks. One filter pair handles all four, so the sequences must stay in step from 0 to
        // 3.
        for (std::size_t size : {0, 15, 16, 300}) {
            KyvpSingleDataChunkMessage chunk;
            const Bytes content(size, 0x42);
            chunk.chunk.content = content;
            auto plain = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(chunk)));
            plain->prepare();
            const Bytes expected = plain->encode();
            KyvpMessage secure = out.encrypt(plain);
            // Compares pointers, not contents: the secure message must hold the very object that
            // was passed in.
            EXPECT_EQ(secure.get<KyvpSecureMessage>()->plain, plain);
            // Through the wire and back.
            const KyvpMessage received = read_message(secure.encode());
            EXPECT_EQ(in.decrypt_msg(received).encode(), expected) << int{suite} << " " << size;
        }
        EXPECT_EQ(out.send_counter(), 4u);
        EXPECT_EQ(in.receive_counter(), 4u);
    }
}

TEST(SecureFilters, CbcPadsAFullBlockAfterSixteenBytes) {
    KyvpMessageEncryptionFilter out(21, key_00_1f(), 0, false, binding);
    const KyvpMessage secure = out.encrypt(pause_nop());
    // The NOP encodes to 16 bytes, and CBC padding adds 1 to 16 bytes so that it can be removed
    // without doubt. Here that is a full block: 16 of IV plus 32 of cipher text.
    EXPECT_EQ(secure.get<KyvpSecureMessage>()->cipher_data().size(), 16u + 32u);
    EXPECT_EQ(secure.get<KyvpSecureMessage>()->trailer().size(), 32u);
}

// Passes only for a KyvpException with exactly this text and no reason code. An exception of
// another type leaves the helper and fails the test.
void expect_refused(KyvpMessageDecryptionFilter& in, const KyvpMessage& secure, const wchar_t* text) {
    try {
        in.decrypt_msg(secure);
        ADD_FAILURE() << "accepted";
    } catch (const KyvpException& e) {
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(e.get_code(), Reason::none);
    }
}

TEST(SecureFilters, ReplaysFlippedBitsAndShortDataAreRefused) {
    KyvpMessageEncryptionFilter out(39, key_00_1f(), 7, false, binding);
    KyvpMessageDecryptionFilter in(39, key_00_1f(), 7, false, binding);
    const KyvpMessage first = read_message(out.encrypt(pause_nop()).encode());
    in.decrypt_msg(first);
    // The message is genuine, but it carries sequence 0 while the filter now waits for 1.
    expect_refused(in, first, L"The received sequence in secure message is invalid.");

    KyvpMessage flipped = read_message(out.encrypt(pause_nop()).encode());
    // Index 20 lies past the 16-byte IV, in the cipher text. The message has the awaited sequence
    // 1, so it gets as far as the MAC check.
    flipped.get<KyvpSecureMessage>()->content[20] ^= 0x01;
    expect_refused(in, flipped, L"MAC in secure message is invalid.");

    KyvpMessage no_mac = flipped;
    no_mac.get<KyvpSecureMessage>()->trailer_length = 0;
    expect_refused(in, no_mac, L"Unexpected MAC data received in decryption filter.");

    KyvpMessage short_data = flipped;
    // 15 bytes cannot hold even the IV. The trailer is missing too, yet the data error is
    // expected, so the length check has to come before the trailer check.
    short_data.get<KyvpSecureMessage>()->content.resize(15);
    short_data.get<KyvpSecureMessage>()->trailer_length = 0;
    expect_refused(in, short_data, L"Unexpected encryption data received in decryption filter.");
    // Nothing was accepted after the first message.
    EXPECT_EQ(in.receive_counter(), 1u);
}

TEST(SecureFilters, GcmRefusesAFlippedBitAndAMessageOutOfOrder) {
    KyvpMessageEncryptionFilter out(51, key_00_1f(), 0, false, binding);
    KyvpMessageDecryptionFilter in(51, key_00_1f(), 0, false, binding);
    out.encrypt(pause_nop());
    const KyvpMessage second = out.encrypt(pause_nop());
    // With GCM a wrong sequence surfaces as a bad tag, not as the sequence error of the MAC
    // suites.
    EXPECT_THROW(in.decrypt_msg(second), ivra::IvraAEADBadTagException);
    // A fresh filter starts again at sequence 0, so this message tests the flipped bit and not the
    // order.
    KyvpMessageEncryptionFilter again(51, key_00_1f(), 0, false, binding);
    KyvpMessage flipped = again.encrypt(pause_nop());
    flipped.get<KyvpSecureMessage>()->content[17] ^= 0x80;
    EXPECT_THROW(in.decrypt_msg(flipped), ivra::IvraAEADBadTagException);
}

TEST(SecureFilters, SettingsAndRefusals) {
    EXPECT_THROW(KyvpMessageEncryptionFilter(23, Bytes(31), 0, false, binding), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvpMessageEncryptionFilter(3, key_00_1f(), 0, false, binding), ivra::IvraIllegalArgumentException);
    // The fourth argument turns the separate MAC off. GCM still has its tag and so keeps an
    // integrity check, while CBC is left with none and sends no trailer.
    KyvpMessageEncryptionFilter gcm_without_mac(49, key_00_1f(), 0, true, binding);
    EXPECT_TRUE(gcm_without_mac.has_integrity_check());
    KyvpMessageEncryptionFilter cbc_without_mac(21, key_00_1f(), 0, true, binding);
    EXPECT_FALSE(cbc_without_mac.has_integrity_check());
    EXPECT_EQ(cbc_without_mac.encrypt(pause_nop()).get<KyvpSecureMessage>()->trailer_length, 0);
    EXPECT_THROW(cbc_without_mac.get_mac_algorithm_name(), ivra::IvraIllegalStateException);
    EXPECT_EQ(KyvpMessageEncryptionFilter(29, key_00_1f(), 0, false, binding).get_mac_algorithm_name(), L"VmacAES64");
    auto secure = std::make_shared<KyvpMessage>(cbc_without_mac.encrypt(pause_nop()));
    // A message that is already secure cannot be encrypted again.
    EXPECT_THROW(cbc_without_mac.encrypt(secure), ivra::IvraIllegalArgumentException);
}

TEST(FilterUtility, CompressionCodes) {
    // The accepted codes are single bits, and the level is the bit's position minus one: 1024 is
    // 2^10 and gives 9. Code 1 gives -1, zlib's default level. 0 and 3 are not single bits, and
    // 2048 would give 10, above zlib's highest level.
    EXPECT_EQ(KyvpMessageFilterUtility::get_compression_level(1), -1);
    EXPECT_EQ(KyvpMessageFilterUtility::get_compression_level(2), 0);
    EXPECT_EQ(KyvpMessageFilterUtility::get_compression_level(1024), 9);
    for (const std::uint16_t bad : {0, 3, 2048}) {
        EXPECT_THROW(KyvpMessageFilterUtility::get_compression_level(bad), ivra::IvraIllegalArgumentException);
    }
    EXPECT_EQ(KyvpMessageFilterUtility::get_mac_algorithm(2, 4), L"HmacMD5");
    // Digest 0 falls back to HmacSHA256 for this suite, which is also why the CBC test above
    // expects a 32-byte trailer.
    EXPECT_EQ(KyvpMessageFilterUtility::get_mac_algorithm(2, 0), L"HmacSHA256");
    EXPECT_THROW(KyvpMessageFilterUtility::get_mac_algorithm(50, 7), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv::proto::msg::filter
