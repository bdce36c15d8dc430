/*
 * Drives the body codec in both directions: bodies are built in memory, written through a
 * WireWriter into a Bytes buffer, then read back by read_chain or compared with literal hex. The
 * bytes name only a body's successor, so the type of the first body has to travel beside the
 * buffer from writer to reader. Table-driven tests pin exact layouts, unit counts and padding,
 * while others feed cut, mutated, inconsistent or oversized bodies and expect a refusal by
 * exception. The tests share no state; what they have in common is the small encode and decode
 * helpers.
 */
#include <gtest/gtest.h>

#include <set>

#include "proto/struct/body_chain.h"
#include "runtime/exception.h"
#include "samples.h"
#include "wire_bytes.h"

namespace kyv::proto {
namespace {

using testing::hex;
using testing::sample_bodies;
using testing::text_bytes;

// Writes the bodies in span order into a fresh buffer. The type of the first body is not part of
// the result, so a caller that wants to decode it must keep that type.
Bytes encode(std::span<const Body> chain) {
    Bytes out;
    WireWriter w = struct_writer(out);
    write_chain(w, chain);
    return out;
}

// Views the body as a span of length one, without building a chain. Being the last of its chain,
// the body gets 00 as the next-type byte of its prefix.
Bytes encode_one(const Body& body) {
    return encode(std::span<const Body>(&body, 1));
}

// Reads a whole chain and also requires that nothing is left in the reader, so a body that
// consumes too little fails here even if its fields look right. The check is non-fatal and the
// chain is still returned for comparison; a refusal propagates and fails the calling test.
BodyChain decode(const Bytes& bytes, BodyType first) {
    WireReader r = struct_reader(bytes);
    BodyChain chain = read_chain(r, first);
    EXPECT_TRUE(r.empty());
    return chain;
}

// Decodes or refuses with the codec's exception; anything else (or a crash under ASan) is a fault. The kind byte
// of the extra-options bodies is refused with IvraIllegalArgumentException, as its readers specify.
enum class Outcome { decoded, refused };
// Maps the two accepted exception types to one outcome. Another exception type is not caught, so
// it escapes and fails the test instead of passing as a refusal. Leftover bytes are not checked,
// unlike in decode.
Outcome decode_or_refuse(ByteView bytes, BodyType first) {
    try {
        WireReader r = struct_reader(bytes);
        // The chain is dropped because only the way the call ends matters.
        read_chain(r, first);
        return Outcome::decoded;
    } catch (const KyvpStructException&) {
        return Outcome::refused;
    } catch (const ivra::IvraIllegalArgumentException&) {
        return Outcome::refused;
    }
}

// Writes all samples as one chain, so next-type links between different kinds are exercised along
// with the bodies themselves.
TEST(BodyCodec, RoundTripsEveryBodyKind) {
    const BodyChain samples = sample_bodies();
    // Collects variant indexes in a set, so two samples of one kind count once. Adding an
    // alternative to Body without extending the samples makes the sizes differ and fails the test.
    std::set<std::size_t> kinds;
    for (const Body& body : samples) kinds.insert(body.index());
    EXPECT_EQ(kinds.size(), std::variant_size_v<Body>) << "every body kind has a sample";

    const Bytes bytes = encode(samples);
    EXPECT_EQ(bytes.size() % 8, 0u);
    // chain_length computes the size without writing, so it must agree with the writer, padding
    // included.
    EXPECT_EQ(bytes.size(), chain_length(samples));
    // The type of the first sample is passed separately; the types of the later ones come from the
    // prefixes before them.
    const BodyChain back = decode(bytes, first_type(samples));
    // Fatal on purpose: the loop below indexes both chains with the same i and would run past the
    // end of a shorter result.
    ASSERT_EQ(back.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(back[i], samples[i]) << "body " << unsigned{code(type_of(samples[i]))};
    }
}

// Takes each sample alone, so a failure names one body type and no following body can hide a wrong
// length.
TEST(BodyCodec, EveryKindCutOrMutatedDecodesOrIsRefused) {
    for (const Body& body : sample_bodies()) {
        const BodyType type = type_of(body);
        const Bytes bytes = encode_one(body);
        // Runs from 0, the empty input, to one byte short of the whole. From a cut of 4 on, the
        // prefix is intact and its unit count promises more bytes than remain, so the reader has
        // to refuse.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_EQ(decode_or_refuse(ByteView(bytes).first(cut), type), Outcome::refused)
                << "body " << unsigned{code(type)} << " cut at " << cut;
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Five replacements per position: all bits flipped, lowest bit flipped, highest bit
            // flipped, zero and 7. For a byte 0x01 these are 0xFE, 0x00, 0x81, 0x00 and 0x07.
            for (std::uint8_t value : {std::uint8_t(bytes[i] ^ 0xFF), std::uint8_t(bytes[i] ^ 0x01),
                                       std::uint8_t(bytes[i] ^ 0x80), std::uint8_t{0x00}, std::uint8_t{0x07}}) {
                // A fresh copy per value keeps the damage to a single byte.
                Bytes mutated = bytes;
                mutated[i] = value;
                // The outcome is ignored, since a changed content byte may still form a valid
                // body, such as another abort code. What counts is that no other exception or
                // crash occurs.
                decode_or_refuse(mutated, type);
            }
        }
    }
}

// A file stat body is measured without being written: the prefix, its flags word, four bytes for each item present,
// the items' bytes and the value.
TEST(BodyCodec, AFileStatBodyMeasuresWhatItWrites) {
    // No item and no value: 4 bytes of prefix and 4 of flags, the smallest raw length at 8.
    FileStatBody none;
    FileStatBody value;
    value.set_value(3);
    FileStatBody two;
    two.set_file_attribute(0x80, {1, 2, 3});
    two.set_analysis_info(0x01, {4, 5, 6, 7, 8});
    two.set_value(7);
    FileStatBody all;
    // The first two items are filled in directly, so their presence flags have to be set by hand
    // as well.
    all.items[0] = {.type = 1, .bytes = Bytes(9, 1)};
    all.items[1] = {.type = 2, .bytes = Bytes(1, 2)};
    // This assigns the flags instead of adding to them, so it must come before the two setters
    // below; placed after them, it would erase the flags they set.
    all.flags = FileStatBody::item_flags[0] | FileStatBody::item_flags[1];
    all.set_file_attribute(0x80, Bytes(60, 3));
    all.set_analysis_info(0x01, Bytes(21, 4));
    // With two items and a value, the sum is 26 bytes, which pads to 32. With all four items and
    // no value it is 115, which pads to 120.
    const std::pair<FileStatBody, std::size_t> cases[] = {
        {none, 8}, {value, 10}, {two, 4 + 4 + 8 + 3 + 5 + 2}, {all, 4 + 4 + 16 + 9 + 1 + 60 + 21}};
    for (const auto& [body, raw] : cases) {
        // raw_length stops before the padding, while the encoded size is that length rounded up to
        // a multiple of 8: 10 becomes 16.
        EXPECT_EQ(body.raw_length(), raw);
        EXPECT_EQ(encode_one(body).size(), padded(raw));
    }
}

// Bodies written as the last of their chain, byte for byte.
TEST(BodyCodec, WritesKnownBodies) {
    // Setting one field still writes the whole block of option words. The raw length is 52 bytes,
    // so 4 bytes of padding complete the 7 units, and 1024 appears as the 8-byte value 0x400.
    TransferExtraOptions bandwidth;
    bandwidth.set(TransferField::bwlimit, 1024);
    FileStatBody stat;
    // The two bytes differ so that their order shows: this value is written low byte first, as 02
    // 01, whereas the 16-bit attribute 0x1234 below is written as 12 34.
    stat.set_value(0x0102);
    ApplicationAttributeBody number{.id = 70};
    number.set_value_as_uint16(0x1234);
    ApplicationAttributeBody name{.id = 1};
    name.set_value_as_string(text_bytes("abc"));
    KeyExchangeResponseBody short_key{.kind = 0x40, .key = {1, 2}};
    struct Case {
        const char* name;
        Body body;
        std::string expected;
    };
    // Each expected string starts with the prefix: next type, pad count, units. For the string
    // attribute, 4 + 4 + 3 = 11 raw bytes need 5 of padding to fill 2 units, hence 00 05 0002.
    const Case cases[] = {
        {"abort", AbortBody{.code = 0x9FFD}, "00000001 9FFD0000"},
        {"operation options", OperationOptionsBody{.options = 1}, "00000001 01000000"},
        {"file stat value", stat, "00060002 08000000 0201 000000000000"},
        {"transfer bandwidth", OperationExtraOptionsBody{bandwidth},
         "00040007 01000000 00020000 00000004" + std::string(48, '0') + "00008000 0000000000000400 00000000"},
        {"attribute 16-bit", number, "00060002 03460002 1234 000000000000"},
        {"attribute string", name, "00050002 01010003 616263 0000000000"},
        {"remote options", OperationExtraOptionsBody{RemoteOperationExtraOptions{.option = 5}},
         "00040002 4F000000 05000000 00000000"},
        {"no application io", NoApplicationIOBody{.value32 = 1, .value64 = 2}, "00000002 00000001 0000000000000002"},
        {"key of 2 bytes", short_key, "00020002 40000002 00000000 0102 0000"},
        // The Response's challenge: flag 0x02 of the second round, L1 = 3, no second block; raw 15, one pad byte.
        {"response challenge", ChallengeOfferBody{.flags = 0x02, .first = {0xAA, 0xBB, 0xCC}},
         "00010002 02000000 00030000 AABBCC00"},
        // Raw length 4 (the prefix alone), pad count 4, one unit.
        {"file operation", FileOperationBody{}, "00040001 00000000"},
        {"file sync response", FileSyncResponseBody{}, "00040001 00000000"},
        {"file response", FileResponseBody{{.flags = 1, .value = 0x100000002}},
         "00040003 00010000 00000000 00000001 00000002 00000000"},
        {"source without paths", SourceBody{}, "00000001 00000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_one(c.body), hex(c.expected)) << c.name;
}

// The negotiation and data-chunk bodies, each written as the last of its chain and read back. The bytes follow
// the layouts: prefix (next type, pad count, units), content, zero padding.
TEST(BodyCodec, WritesAndReadsNegotiationAndChunkBodies) {
    CompressorOfferBody compressor{.flags = 0xC0};
    compressor.set_compressor(0x80, 0x0400);
    MessageDigestResponseBody chosen;
    chosen.set(9, 512);
    KeyExchangeResponseBody data_key{.kind = 0x40, .parameter = 0x1234, .key = {1, 2}};
    // The hash has no length field of its own. A reader gets it by subtraction: 2 units are 16
    // bytes, less 0 padding, 12 fixed bytes and a 2-byte key, which leaves 2.
    data_key.set_hash({0xAA, 0xBB});
    X509CredentialBody credential{.flags = 0x80, .encoded = text_bytes("ab")};
    credential.set_signature({1, 2, 3}, {4, 5});
    DataChunkExtraInfoBody info;
    info.info.set(5);
    DataChunkExtraInfoBody bare_info;
    // A zero is expressed by absence: the flags become 0x80 and no value word follows, so the body
    // shrinks from 2 units to 1.
    bare_info.info.set(0);
    // A value above 32 bits shows that both halves are written, high word first.
    FileFinBody fin{.fin = 0x100000002};
    FileFinBody fin_digest{.fin = 0x100000002};
    const Bytes digest = hex("DEADBEEF");
    fin_digest.set_digest(7, 4, digest);
    struct Case {
        const char* name;
        Body body;
        std::string expected;
    };
    const Case cases[] = {
        {"compressor offer", compressor, "00000001 C0800400"},
        {"compressor choice", CompressorResponseBody{.algorithm = 0x80, .level = 0x0002}, "00000001 00800002"},
        // Raw length 8 + 3, pad count 5.
        {"cipher offer", BlockCipherBody{.flags1 = 1, .flags2 = 2, .suites = {49, 50, 51}},
         "00050002 01020003 31323300 00000000"},
        {"cipher choice", BlockCipherResponseBody{.flags1 = 1, .suite = 51}, "00000001 01000033"},
        // Raw length 6 + 2.
        {"digest offer", MessageDigestBody{.ids = {9, 18}}, "00000001 00020912"},
        // SHA-512: 512 bits, length code 64 - 1.
        {"digest choice", chosen, "00000001 0000093F"},
        {"key exchange", KeyExchangeBody{}, "00000001 00000000"},
        // Kind, hash kind 9, K = 2, zero, parameter, key, hash: raw length 12 + 2 + 2.
        {"data-encryption key", data_key, "00000002 40090002 00001234 0102AABB"},
        // The Welcome's opening round: flag 0x01, word bit 0; raw length 12, pad count 4.
        {"welcome challenge", ChallengeOfferBody{.flags = 0x01, .word = 1}, "00040002 01000001 00000000 00000000"},
        // The Hello's user name, protected, in the second block: raw length 12 + 2.
        {"hello user name", ChallengeResponseBody{.flags = 0x81, .second = text_bytes("ab")},
         "00020002 81000000 00000002 61620000"},
        // Flags gain 0x01; E = 2, then the signature: kind 1, zero, zero, S1 = 3, S2 = 2; raw length 8 + 2 + 8 + 5.
        {"signed certificate", credential, "00010003 81000002 61620100 00000003 00020102 03040500"},
        {"source value", DataChunkSourceInfoBody{.value = 0x01020304}, "00000001 01020304"},
        // Flag 0xC0 and the value: raw length 12.
        {"extra info with value", info, "00040002 C0000000 00000005 00000000"},
        {"extra info without value", bare_info, "00000001 80000000"},
        // Fin value, then two zero bytes without a digest: raw length 14.
        {"file fin", fin, "00020002 00000001 00000002 00000000"},
        // Algorithm 7, length byte 4 - 1, the digest: raw length 18.
        {"file fin with digest", fin_digest, "00060003 00000001 00000002 0703DEAD BEEF0000 00000000"},
        // Flag 0x40, zero, second byte, error-text byte 0x80, sequence 9, T = 2: raw length 14.
        {"text block", TextBlockBody{{.flags = 0x40, .line_end = 0x80, .sequence = 9, .text = text_bytes("hi")}},
         "00020002 40000080 00090002 68690000"},
        // The Response's modifier: flags 0x40, command 3, error code, N = 2, V = 1: raw length 12 + 3.
        {"environment modifier",
         SessionEnvironmentModifierBody{
             {.flags = 0x40, .command = 3, .error_code = 0x0102, .name = text_bytes("AB"), .value = text_bytes("c")}},
         "00010002 40030102 00020001 41426300"},
    };
    for (const Case& c : cases) {
        // The literal bytes serve as the reference for both directions, so a writer and a reader
        // that share the same mistake cannot cancel each other out.
        const Bytes expected = hex(c.expected);
        EXPECT_EQ(encode_one(c.body), expected) << c.name;
        EXPECT_EQ(decode(expected, type_of(c.body)).front(), c.body) << c.name;
    }

    // A chain names each body's successor in its prefix: a KeyExchange followed by the Welcome's Challenge.
    const Body welcome[] = {KeyExchangeBody{}, ChallengeOfferBody{.flags = 0x01}};
    // The leading 08 is the type of the challenge, held in the prefix of the key exchange. The key
    // exchange's own type appears nowhere in the bytes.
    EXPECT_EQ(encode(welcome), hex("08000001 00000000 00040002 01000000 00000000 00000000"));

    // The descriptor of a data chunk: header-block type, H, file sequence number, offset (high word first).
    DataChunk chunk{.file_sequence = 42, .offset = 0x100000003};
    const Bytes block = {0x11, 0x22};
    chunk.set_header_block(7, block);
    Bytes descriptor;
    WireWriter w = struct_writer(descriptor);
    chunk.write(w);
    // The descriptor is packed without alignment or padding: 1 + 2 + 4 + 8 = 15 bytes. H is the
    // header block's length, 2 here, and the block itself is not part of the descriptor.
    EXPECT_EQ(descriptor, hex("07 0002 0000002A 00000001 00000003"));

    // The code pages of a Welcome or Hello: N, then one 16-bit code page each (UTF-16LE, UTF-8), no padding.
    const EncodingList encodings{.code_pages = {1200, 65001}};
    Bytes pages;
    WireWriter pw = struct_writer(pages);
    encodings.write(pw);
    // 1200 is 0x04B0 and 65001 is 0xFDE9.
    EXPECT_EQ(pages, hex("0002 04B0 FDE9"));
    WireReader pr = struct_reader(pages);
    EXPECT_EQ(EncodingList::read(pr), encodings);
    try {
        // With two encodings the valid indexes are 0 and 1, so 2 is the first one out of range.
        // The try block is used instead of EXPECT_THROW because the message is compared too.
        encodings.get_encoding_at(2);
        ADD_FAILURE() << "an index equal to the count";
    } catch (const KyvpStructException& e) {
        EXPECT_EQ(e.message(), L"The given index for finding an encoding is over the number of encodings saved.");
    }
}

// The Hello's session properties: setting, zero, flags with 0x80, buffer size, then each modifier record (flags,
// command, error code, N, V, name, value) with 0x40 on the last alone.
TEST(BodyCodec, WritesTheHellosEnvironmentModifiers) {
    SessionProperties properties{.transport_setting = 1, .session_buffer_size = 0x100000};
    // Neither record sets 0x40 itself; the writer adds it to the last one. The bytes hold no
    // record count, so that flag is what marks the end of the list.
    properties.modifiers.push_back({.flags = 0x01, .command = 1, .name = text_bytes("A"), .value = text_bytes("1")});
    properties.modifiers.push_back({.command = 2, .name = text_bytes("B")});
    Bytes out;
    WireWriter w = struct_writer(out);
    properties.write(w);
    EXPECT_EQ(out, hex("00010080 00000000 00100000 01010000 00010001 4131 40020000 00010000 42"));
}

// Checks the arithmetic of units and padding through the prefix alone, then reads each body back,
// so the sizes can be pinned without spelling out long hex strings.
TEST(BodyCodec, SizesBodiesByTheirContent) {
    SourceBody source;
    source.add_path(text_bytes("abc"));
    source.add_path(text_bytes("defgh"));
    FileRequestBody bare{.request_type = 1, .flags = FileRequestBody::flag_not_directory};
    FileRequestBody full = bare;
    full.set_file_size(1);
    full.set_mtime(2);
    full.attribute = Bytes(10, 1);
    full.path = Bytes(20, 'p');
    const Bytes digest(256, 3);
    // Here the length argument is one less than the digest's size: 63 stands for 64 bytes. That
    // gives 16 + 8 + 8 + 10 + 20 + 64 = 126 raw bytes, hence 16 units with 2 of padding.
    full.set_digest(7, 63, digest);
    FileRequestBody longest = bare;
    // 255 is the largest length code and stands for 256 bytes: 16 + 256 = 272, exactly 34 units.
    longest.set_digest(7, 255, digest);
    ChangeAttributesExtraOptions change;
    ChangeAttributesExtraOptions change_named = change;
    change_named.set_owner_name(text_bytes("abc"));
    // Even an empty modifier takes its full 18 bytes: 36 + 3 + 18 = 57, padded by 7 to 8 units.
    change_named.set_modifier({});
    KeyExchangeResponseBody key{.kind = 0x80, .key = Bytes(256, 1)};
    key.set_hash(Bytes(64, 2));
    SecondaryChannelRequestBody secondary{.session_id = Bytes(16, 1)};
    secondary.set_token(Bytes(48, 2));
    secondary.set_mac(Bytes(32, 3));
    FileFinBody fin;
    FileFinBody fin_digest;
    // Unlike the file request's setter, this one takes the digest's real size: 14 + 32 = 46 raw
    // bytes, so 6 units and 2 of padding.
    fin_digest.set_digest(7, 32, digest);
    DataChunkExtraInfoBody info;
    info.info.set(5);
    struct Case {
        const char* name;
        Body body;
        std::size_t units;
        std::uint8_t pad;
    };
    const Case cases[] = {
        {"source 3 + 5", source, 3, 0},
        {"bare file request", bare, 2, 0},
        {"full file request", full, 16, 2},
        {"256-byte digest", longest, 34, 0},
        {"change attributes", OperationExtraOptionsBody{change}, 5, 4},
        {"change attributes with name and modifier", OperationExtraOptionsBody{change_named}, 8, 7},
        {"transfer options with all words zero", OperationExtraOptionsBody{TransferExtraOptions{}}, 5, 0},
        {"key exchange response", key, 42, 4},
        {"secondary channel request", secondary, 14, 4},
        {"file sync request of 11", FileSyncRequestBody{.path = Bytes(11, 'x')}, 3, 5},
        {"text block of 5", TextBlockBody{{.text = Bytes(5, 't')}}, 3, 7},
        {"remove request of 13", RemoveFileRequestBody{.path = Bytes(13, 'r')}, 4, 7},
        {"file fin", fin, 2, 2},
        {"file fin with digest", fin_digest, 6, 2},
        {"extra info with value", info, 2, 4},
        {"block cipher of 3", BlockCipherBody{.suites = {1, 2, 3}}, 2, 5},
        {"credential", X509CredentialBody{.encoded = Bytes(4, 1)}, 2, 4},
    };
    for (const Case& c : cases) {
        const Bytes bytes = encode_one(c.body);
        // Fatal, because the next lines index bytes 1 to 3.
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[1], c.pad) << c.name;
        // The unit count is a 16-bit number with its high byte first and covers the prefix and the
        // padding as well as the content.
        EXPECT_EQ(bytes[2] << 8 | bytes[3], c.units) << c.name;
        EXPECT_EQ(bytes.size(), c.units * 8) << c.name;
        EXPECT_EQ(decode(bytes, type_of(c.body)).front(), c.body) << c.name;
    }
}

// Feeds hand-made bytes whose fields contradict each other or their limits; the writer could not
// be used to produce them.
TEST(BodyCodec, RefusesInconsistentBodies) {
    struct Case {
        const char* name;
        BodyType type;
        std::string bytes;
    };
    // Worked examples: the negative hash has 2 units less 7 of padding, so 9 bytes, from which 12
    // fixed and 4 key bytes are taken. The text block holds 12 + 5 = 17 bytes in 3 units, so its
    // pad count must be 7, not 0. The cut transfer options differ from the accepted all-zero ones
    // by a single bit in the first word, which announces data that does not follow.
    const Case cases[] = {
        {"file request of 0 units", BodyType::file_request, "00000000 01800000"},
        {"file request path past its body", BodyType::file_request, "00000002 01800000 0000 0000 0010 0000"},
        {"next type with bit 7", BodyType::abort, "95000001 9FFD0000"},
        {"fin of 2 units", BodyType::fin, "00000002 01000002 00000000 00000000"},
        {"destination with 15 bytes left", BodyType::destination,
         "00070003 00000001 41000000 00000000 00000000 00000000"},
        {"destination path past its body", BodyType::destination, "00000001 00000001"},
        {"module control values in one unit", BodyType::operation_module_control, "00000001 80020000"},
        {"module control with padding", BodyType::operation_module_control, "00000002 40020000 00000000 00000000"},
        {"session id size code 8", BodyType::session_properties_response,
         "00000003 00000008 00000000 00000000 08000000 00000000"},
        {"compressor offer with algorithm 1", BodyType::compressor, "00000001 00010000"},
        {"compressor offer with level 2048", BodyType::compressor, "00000001 00000800"},
        {"text block pad count wrong", BodyType::text_block, "00000003 00000000 00000005 68656c6c 6f000000 00000000"},
        {"transfer options cut after the words", BodyType::operation_extra_options,
         "00000005 01000000 00000001" + std::string(56, '0')},
        {"key hash of negative length", BodyType::key_exchange_response, "00070002 80000004 00000000 01020304"},
        {"source paths past its body", BodyType::source, "00000002 01000000 00000010 00000000"},
        {"slice blocks past its body", BodyType::data_chunk_slice,
         "00000003 00000100 00000000 00000000 00000000 00000000"},
        {"unknown body type", static_cast<BodyType>(3), "00000001 00000000"},
        {"file indicator of 2 units", BodyType::file_indicator, "00000002 00000001 00000000"},
        {"extra info with 8 bytes left", BodyType::data_chunk_extra_info, "00000002 80000000 00000000 00000000"},
        // Bodies of one fixed unit claiming two.
        {"compressor offer of 2 units", BodyType::compressor, "00000002 00800001 00000000 00000000"},
        {"compressor choice of 2 units", BodyType::compressor_response, "00000002 00800001 00000000 00000000"},
        {"cipher choice of 2 units", BodyType::block_cipher_response, "00000002 01000033 00000000 00000000"},
        {"digest choice of 2 units", BodyType::message_digest_response, "00000002 0000093F 00000000 00000000"},
        {"key exchange of 2 units", BodyType::key_exchange, "00000002 00000000 00000000 00000000"},
        {"source value of 2 units", BodyType::data_chunk_source_info, "00000002 01020304 00000000 00000000"},
        {"file operation of 2 units", BodyType::file_operation, "00040002 00000000 00000000 00000000"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = hex(c.bytes);
        WireReader r = struct_reader(bytes);
        EXPECT_THROW(read_chain(r, c.type), KyvpStructException) << c.name;
    }
    // Two units, as an accepted body of this type has, but the kind byte after the prefix is 2.
    // That byte is refused with the argument exception, so this case stands outside the table.
    const Bytes kind2 = hex("00000002 02000000 80000000 00000000");
    WireReader r = struct_reader(kind2);
    EXPECT_THROW(read_chain(r, BodyType::file_request_extra_options), ivra::IvraIllegalArgumentException);
}

// Separates limits enforced while a body is being built from those enforced only when it is
// written or measured.
TEST(BodyCodec, KeepsBodiesWithinTheirSizeLimits) {
    SourceBody source;
    // The body has 8 fixed bytes and each path a 4-byte length, so this path brings the raw length
    // to exactly 65000.
    source.add_path(Bytes(65000 - 8 - 4, 'a'));
    ASSERT_EQ(source.raw_length(), 65000u);
    // 65000 + 4 + 531 = 65535 is refused here, while 530 gives 65534 and is accepted. The second
    // call also shows that a refused path leaves the body unchanged, since otherwise it would
    // exceed the limit too.
    EXPECT_THROW(source.add_path(Bytes(531, 'b')), KyvpStructException);
    source.add_path(Bytes(530, 'b'));

    DestinationListBody list;
    // Filling the vector directly involves no size check, so about 90000 bytes accumulate and
    // write_body has to refuse them.
    for (int i = 0; i < 3; ++i) list.paths.push_back(Bytes(30000, 'c'));
    Bytes out;
    WireWriter w = struct_writer(out);
    EXPECT_THROW(write_body(w, list, BodyType::end), KyvpStructException);

    DestinationListBody at_limit;
    // The longest raw length that can be written: 65535 bytes, padded by one to 65536, which is
    // 8192 units.
    at_limit.paths.push_back(Bytes(65535 - 12, 'd'));
    Bytes limit_out;
    WireWriter lw = struct_writer(limit_out);
    write_body(lw, at_limit, BodyType::end);
    EXPECT_EQ(limit_out.size(), 65536u);
    EXPECT_EQ(decode(limit_out, BodyType::destination_list).front(), Body(at_limit));

    FileStatBody empty_item;
    // An item marked as present but without bytes is refused by the writer and by the measurement
    // alike.
    empty_item.set_file_attribute(0x80, {});
    EXPECT_THROW(encode_one(empty_item), KyvpStructException);
    EXPECT_THROW(static_cast<void>(empty_item.raw_length()), KyvpStructException);
    SecondaryChannelRequestBody token_only{.session_id = Bytes(8, 0)};
    // A token without a mac is refused; the size table above encodes the same body with both.
    token_only.set_token(Bytes(4, 1));
    EXPECT_THROW(encode_one(token_only), KyvpStructException);
    DataChunkSliceBody slice;
    slice.chunk.header_length = 5;  // but no header block
    EXPECT_THROW(encode_one(slice), KyvpStructException);
    FileFinBody fin;
    // The length byte stores the size minus one, so 1 to 256 can be expressed and both 0 and 257
    // fall outside.
    EXPECT_THROW(fin.set_digest(7, 0, {}), KyvpStructException);
    EXPECT_THROW(fin.set_digest(7, 257, Bytes(257, 0)), KyvpStructException);
}

// The exponent counts doublings from 8 bytes: 64 is 8 shifted left by 3, and 1024 by 7, the top of
// the range.
TEST(BodyCodec, TranslatesSessionIdentifierSizes) {
    EXPECT_EQ(size_to_exponent(8), 0);
    EXPECT_EQ(size_to_exponent(64), 3);
    EXPECT_EQ(size_to_exponent(1024), 7);
    // One value per reason: 7 is below the range, 1032 is above it, 24 lies within it but is no
    // power of two, and 0 is empty.
    for (std::uint16_t refused : {7, 1032, 24, 0}) {
        EXPECT_THROW(size_to_exponent(refused), ivra::IvraIllegalArgumentException) << refused;
    }
}

}  // namespace
}  // namespace kyv::proto
