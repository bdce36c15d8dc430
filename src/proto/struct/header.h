// The framing of every message: the 4-byte protocol header, the 8-byte message header and its chain of extension
// headers.
//
//   protocol header   13 | version (major << 3 | minor) | 00 | flags (0x80 session layer)
//   message header    type | 00 | length low 16 bits | 00 00 00 | first extension-header type
//   extension header  flag << 7 | next type | length in 4-byte words | payload
//
// The length counts every byte of the message; from 0x10000 on a JumboFrame header carries its high half, and the
// length includes that header's own 4 bytes. The extension headers are always written in the fixed order
// JumboFrame, Session, Reset, BodyEncoding, OperationIndicator, MessageSequence.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/struct/exception.h"

namespace kyv::proto {

enum class ExtensionHeaderType : std::uint8_t {
    none = 0,
    jumbo_frame = 1,
    session = 2,
    body_encoding = 6,
    operation_indicator = 7,
    message_sequence = 8,
    reset = 127,
};

constexpr std::uint8_t protocol_magic = 0x13;
constexpr std::uint8_t protocol_version_current = 0x19;  // 3.1
constexpr std::uint8_t protocol_flag_session = 0x80;
constexpr std::uint8_t message_type_signal = 0x01;
constexpr std::uint8_t message_type_normal = 0x80;
constexpr std::uint8_t body_encoding_encrypted = 0x40;
constexpr std::uint8_t body_encoding_compressed = 0x80;
// The largest length a message may be given before the JumboFrame header's 4 bytes are added.
constexpr std::uint32_t message_length_max = 0xFFFFFFFA;

struct SessionExtension {
    std::uint16_t value16 = 0;
    std::uint32_t value32 = 0;
    bool flag = false;
};
struct BodyEncodingExtension {
    std::uint8_t flags = 0;
    std::uint8_t inner_kind = 0;
    std::uint32_t counter = 0;
    bool flag = false;
};
struct MessageSequenceExtension {
    std::uint32_t sequence = 0;
    std::uint32_t ack = 0;
    bool flag = false;
};
// A header that carries one 16-bit value (JumboFrame, Reset, OperationIndicator).
struct ValueExtension {
    std::uint16_t value = 0;
    bool flag = false;
};

// The protocol header, the message header and the extension headers of one message.
class MessageHeader {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpMessageHeader";

    // A new header: version 3.1, flags 0x80 when session_level, no type, length or extension headers.
    static MessageHeader create(bool session_level);

    std::uint8_t version = protocol_version_current;
    std::uint8_t flags = 0;
    std::uint8_t type = 0;
    // The kind of the message that the header finally stands for (the wrapped one for a wrapper); not on the wire.
    std::uint8_t inner_kind = 0;

    std::optional<ValueExtension> jumbo_frame;
    std::optional<SessionExtension> session;
    std::optional<ValueExtension> reset;
    std::optional<BodyEncodingExtension> body_encoding;
    std::optional<ValueExtension> operation_indicator;
    std::optional<MessageSequenceExtension> message_sequence;

    // type & 0x7F when bit 7 of the type byte is set, else 0 (the signal message).
    std::uint8_t kind() const noexcept { return (type & message_type_normal) != 0 ? type & 0x7F : 0; }
    bool session_level() const noexcept { return (flags & protocol_flag_session) != 0; }
    // (JumboFrame << 16) | the low 16 bits.
    std::uint32_t length() const noexcept;
    // 4 + 8 + the size of every present extension header.
    std::size_t header_length() const noexcept;

    // Stores a message length and returns the length stored: from 0x10000 on it grows by the JumboFrame header.
    // A length above 0xFFFFFFFA is refused with KyvpStructException.
    std::uint32_t set_length(std::uint32_t length);
    // Turns the header into a signal header carrying the code.
    void set_reset_code(std::uint16_t code);
    void set_body_encoding_flags(std::uint8_t bits);
    void set_inner_kind(std::uint8_t kind);
    void set_encryption_counter(std::uint32_t count);
    // An operation id of 0 is refused with IvraIllegalArgumentException.
    void set_operation_id(std::uint16_t id);
    void set_sequence(std::uint32_t sequence);
    void set_ack(std::uint32_t ack);

    void write(WireWriter& out) const;
    // Reads a header from the start of a message. An empty reader is the end of the stream between messages:
    // nullopt. A reader that ends inside the header raises KyvtIOException; a wrong magic byte, an unknown
    // extension header or a chain that runs past the message's declared length raise KyvpStructException.
    static std::optional<MessageHeader> read(WireReader& in);

  private:
    std::uint16_t length_low_ = 0;
};

}  // namespace kyv::proto
