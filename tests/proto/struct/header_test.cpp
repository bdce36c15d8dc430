#include "proto/struct/header.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "wire_bytes.h"

namespace kyv::proto {
namespace {

using testing::hex;

Bytes encode(const MessageHeader& header) {
    Bytes out;
    WireWriter w = struct_writer(out);
    header.write(w);
    return out;
}

MessageHeader decode(const Bytes& bytes) {
    WireReader r = struct_reader(bytes);
    auto header = MessageHeader::read(r);
    EXPECT_TRUE(header.has_value());
    return *header;
}

// The header of messages whose whole 16 bytes are known: the last 4 are the message's own fixed part.
TEST(MessageHeader, WritesTheFramingOfKnownMessages) {
    struct Case {
        const char* name;
        bool session;
        std::uint8_t type;
        std::optional<std::uint16_t> reset;
        const char* fixed;
        const char* expected;
    };
    const Case cases[] = {
        {"pause nop", false, 0xF1, {}, "00800000", "13190000 F1000010 00000000 00800000"},
        {"session abort", true, 0, 0x9FFD, "", "13190080 01000010 0000007F 00019FFD"},
        {"fin request", true, 0x83, {}, "00010000", "13190080 83000010 00000000 00010000"},
        {"fin response", true, 0xA1, {}, "00010000", "13190080 A1000010 00000000 00010000"},
    };
    for (const Case& c : cases) {
        MessageHeader header = MessageHeader::create(c.session);
        header.type = c.type;
        if (c.reset) header.set_reset_code(*c.reset);
        header.set_length(16);
        Bytes out = encode(header);
        const Bytes fixed = hex(c.fixed);
        out.insert(out.end(), fixed.begin(), fixed.end());
        EXPECT_EQ(out, hex(c.expected)) << c.name;
        EXPECT_EQ(header.header_length() + fixed.size(), 16u) << c.name;
    }
}

TEST(MessageHeader, GivesLongMessagesAJumboFrame) {
    MessageHeader header = MessageHeader::create(false);
    header.type = 0xD1;
    // A data chunk without bodies or header block: header, first body type and descriptor (16), content.
    EXPECT_EQ(header.set_length(12 + 16 + 65508), 65540u);
    Bytes out = encode(header);
    EXPECT_EQ(out, hex("13190000 D1000004 00000001 00010001"));
    EXPECT_EQ(header.length(), 65540u);
    EXPECT_EQ(header.header_length(), 16u);

    MessageHeader shorter = MessageHeader::create(false);
    EXPECT_EQ(shorter.set_length(12 + 16 + 65507), 65535u);
    EXPECT_FALSE(shorter.jumbo_frame);
    EXPECT_EQ(encode(shorter).size(), 12u);

    MessageHeader at_limit = MessageHeader::create(false);
    EXPECT_EQ(at_limit.set_length(0xFFFF), 0xFFFFu);
    EXPECT_FALSE(at_limit.jumbo_frame);
    EXPECT_EQ(at_limit.set_length(0x10000), 0x10004u);
    const Bytes jumbo = encode(at_limit);
    EXPECT_EQ(Bytes(jumbo.begin() + 6, jumbo.end()), hex("0004 000000 01 00010001"));
    EXPECT_EQ(decode(jumbo).length(), 0x10004u);

    MessageHeader largest = MessageHeader::create(false);
    EXPECT_EQ(largest.set_length(0xFFFFFFFA), 0xFFFFFFFEu);
    EXPECT_THROW(largest.set_length(0xFFFFFFFB), KyvpMessageException);
    EXPECT_THROW(largest.set_operation_id(0), ivra::IvraIllegalArgumentException);
}

TEST(MessageHeader, LinksItsExtensionHeadersInTheFixedOrder) {
    MessageHeader header = MessageHeader::create(false);
    header.set_sequence(5);
    header.set_ack(3);
    header.set_operation_id(0x1234);
    header.set_reset_code(0x9FFD);
    header.set_length(40);
    const Bytes out = encode(header);
    EXPECT_EQ(out, hex("13190000 01000028 0000007F 07019FFD 08011234 0003 0000 00000005 00000003"));

    const MessageHeader back = decode(out);
    EXPECT_EQ(back.kind(), 0);
    ASSERT_TRUE(back.reset && back.operation_indicator && back.message_sequence);
    EXPECT_EQ(back.reset->value, 0x9FFD);
    EXPECT_EQ(back.operation_indicator->value, 0x1234);
    EXPECT_EQ(back.message_sequence->sequence, 5u);
    EXPECT_EQ(back.message_sequence->ack, 3u);
    EXPECT_EQ(back.header_length(), 32u);
}

TEST(MessageHeader, ReadsProtocolFlagsBodyEncodingAndAFlaggedExtension) {
    const MessageHeader back = decode(hex("13190080 FF000020 00000006 88020000 00000007 00030000 00000002 00000009"));
    EXPECT_EQ(back.version, 0x19);
    EXPECT_TRUE(back.session_level());
    EXPECT_EQ(back.kind(), 0x7F);
    ASSERT_TRUE(back.body_encoding);
    EXPECT_TRUE(back.body_encoding->flag);
    EXPECT_EQ(back.body_encoding->counter, 7u);
    ASSERT_TRUE(back.message_sequence);
    EXPECT_EQ(back.message_sequence->sequence, 2u);
}

TEST(MessageHeader, RefusesBrokenFraming) {
    const Bytes empty;
    WireReader at_end = struct_reader(empty);
    EXPECT_FALSE(MessageHeader::read(at_end).has_value());

    struct Case {
        const char* name;
        const char* bytes;
        bool io;
    };
    const Case cases[] = {
        {"two bytes", "1319", true},
        {"short message header", "13190000 F10000", true},
        {"short extension header", "13190000 FF000020 00000006 0002", true},
        {"wrong magic", "14190000 F1000010 00000000", false},
        {"unknown extension", "13190000 F1000010 00000003 00010000", false},
        {"reset with two words", "13190000 01000010 0000007F 00029FFD 00000000", false},
        {"chain past the message", "13190000 01000010 0000007F 7F01 9FFD 7F01 9FFD 7F01 9FFD 0001 9FFD", false},
    };
    for (const Case& c : cases) {
        const Bytes bytes = hex(c.bytes);
        WireReader r = struct_reader(bytes);
        if (c.io) {
            EXPECT_THROW(MessageHeader::read(r), KyvtIOException) << c.name;
            continue;
        }
        try {
            MessageHeader::read(r);
            ADD_FAILURE() << c.name;
        } catch (const KyvpMessageException& e) {
            ASSERT_NE(e.cause(), nullptr) << c.name;
            EXPECT_EQ(e.cause()->type_name(), KyvpStructException::type) << c.name;
        }
    }
}

}  // namespace
}  // namespace kyv::proto
