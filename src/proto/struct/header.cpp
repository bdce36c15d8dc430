#include "proto/struct/header.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {
namespace {

constexpr std::wstring_view struct_owner = L"_kyv::proto::msg::_struct::header::KyvpStructMessageHeader";
constexpr std::wstring_view protocol_owner = L"_kyv::proto::msg::_struct::header::KyvpStructProtocolHeader";

// The class that writes, reads and traces each extension header.
constexpr std::wstring_view owner_of(ExtensionHeaderType type) {
    switch (type) {
        case ExtensionHeaderType::jumbo_frame:
            return L"_kyv::proto::msg::_struct::header::KyvpStructJumboFrameExtensionHeader";
        case ExtensionHeaderType::session:
            return L"_kyv::proto::msg::_struct::header::KyvpStructSessionExtensionHeader";
        case ExtensionHeaderType::reset:
            return L"_kyv::proto::msg::_struct::header::KyvpStructResetExtensionHeader";
        case ExtensionHeaderType::body_encoding:
            return L"_kyv::proto::msg::_struct::header::KyvpStructBodyEncodingExtensionHeader";
        case ExtensionHeaderType::operation_indicator:
            return L"_kyv::proto::msg::_struct::header::KyvpStructOperationIndicatorExtensionHeader";
        default:
            return L"_kyv::proto::msg::_struct::header::KyvpStructMessageSequenceExtensionHeader";
    }
}

constexpr std::uint8_t words_of(ExtensionHeaderType type) {
    switch (type) {
        case ExtensionHeaderType::session:
        case ExtensionHeaderType::body_encoding:
            return 2;
        case ExtensionHeaderType::message_sequence:
            return 3;
        default:
            return 1;
    }
}

// Runs `step`, turning a structure exception into the message layer's, with the original as its cause.
template <class Step>
auto as_message_error(Step&& step) {
    try {
        return step();
    } catch (const KyvpStructException& e) {
        throw KyvpMessageException(std::wstring(MessageHeader::owner), std::wstring{}, e);
    }
}

// The INFO line for an extension header whose length byte is not its type's.
const wchar_t* length_error_of(ExtensionHeaderType type) {
    switch (type) {
        case ExtensionHeaderType::jumbo_frame:
            return L"Unexpected length of JMB_FRM (%u).";
        case ExtensionHeaderType::session:
            return L"Unexpected length of SESS (%u).";
        case ExtensionHeaderType::reset:
            return L"Unexpected length of RST_EXT (%u).";
        case ExtensionHeaderType::body_encoding:
            return L"Unexpected length of body encoding (%u).";
        case ExtensionHeaderType::operation_indicator:
            return L"Unexpected length of OP_IND (%u).";
        default:
            return L"Unexpected length of MSG_SEQ_EXT (%u).";
    }
}

std::uint8_t first_byte(ExtensionHeaderType next, bool flag) {
    return static_cast<std::uint8_t>((flag ? 0x80 : 0) | static_cast<std::uint8_t>(next));
}

// The line of the message header, after writing or reading it: its bytes, the two words and where each of the six
// extension headers is held (null when absent).
void trace_message_header(const MessageHeader& h, std::size_t bytes, std::uint32_t word0, std::uint32_t word1,
                          bool writing) {
    if (!ivra::investigation_enabled()) return;
    const auto at = [](const auto& slot) -> const void* { return slot ? &*slot : nullptr; };
    ivra::log_investigation(
        struct_owner, writing ? L"%u[%08x][%08x][%p][%p][%p][%p][%p][%p]" : L"%zu[%08x][%08x][%p][%p][%p][%p][%p][%p]",
        bytes, word0, word1, at(h.jumbo_frame), at(h.session), at(h.reset), at(h.body_encoding),
        at(h.operation_indicator), at(h.message_sequence));
}

}  // namespace

MessageHeader MessageHeader::create(bool session_level) {
    MessageHeader header;
    header.flags = session_level ? protocol_flag_session : 0;
    return header;
}

std::uint32_t MessageHeader::length() const noexcept {
    return jumbo_frame ? std::uint32_t{jumbo_frame->value} << 16 | length_low_ : length_low_;
}

std::size_t MessageHeader::header_length() const noexcept {
    return 12 + (jumbo_frame ? 4 : 0) + (session ? 8 : 0) + (reset ? 4 : 0) + (body_encoding ? 8 : 0) +
           (operation_indicator ? 4 : 0) + (message_sequence ? 12 : 0);
}

std::uint32_t MessageHeader::set_length(std::uint32_t length) {
    return as_message_error([&] {
        if (length > message_length_max) {
            ivra::log_info(struct_owner, L"The given length of message is over the maximum being available (%u).",
                           length);
            structure_error(struct_owner);
        }
        if (length < 0x10000) {
            length_low_ = static_cast<std::uint16_t>(length);
            return length;
        }
        length += 4;
        jumbo_frame = ValueExtension{.value = static_cast<std::uint16_t>(length >> 16)};
        length_low_ = static_cast<std::uint16_t>(length);
        return length;
    });
}

void MessageHeader::set_reset_code(std::uint16_t code) {
    type = message_type_signal;
    if (!reset) reset.emplace();
    reset->value = code;
}

void MessageHeader::set_body_encoding_flags(std::uint8_t bits) {
    if (!body_encoding) body_encoding.emplace();
    body_encoding->flags |= bits;
}

void MessageHeader::set_inner_kind(std::uint8_t kind) {
    if (!body_encoding) body_encoding.emplace();
    body_encoding->inner_kind = kind;
}

void MessageHeader::set_encryption_counter(std::uint32_t count) {
    if (!body_encoding) body_encoding.emplace();
    body_encoding->counter = count;
}

void MessageHeader::set_operation_id(std::uint16_t id) {
    if (id == 0) {
        throw ivra::IvraIllegalArgumentException(
            L"_kyv::proto::msg::_struct::header::KyvpStructOperationIndicatorExtensionHeader");
    }
    if (!operation_indicator) operation_indicator.emplace();
    operation_indicator->value = id;
}

void MessageHeader::set_sequence(std::uint32_t sequence) {
    if (!message_sequence) message_sequence.emplace();
    message_sequence->sequence = sequence;
}

void MessageHeader::set_ack(std::uint32_t ack) {
    if (!message_sequence) message_sequence.emplace();
    message_sequence->ack = ack;
}

void MessageHeader::write(WireWriter& out) const {
    out.u8(protocol_magic).u8(version).u8(0).u8(flags);
    ivra::log_investigation(protocol_owner, L"[%02x][%02x][%02x]", protocol_magic, version, flags);

    // The present extension headers in the fixed order; each names the type of the next one.
    ExtensionHeaderType chain[6];
    std::size_t count = 0;
    if (jumbo_frame) chain[count++] = ExtensionHeaderType::jumbo_frame;
    if (session) chain[count++] = ExtensionHeaderType::session;
    if (reset) chain[count++] = ExtensionHeaderType::reset;
    if (body_encoding) chain[count++] = ExtensionHeaderType::body_encoding;
    if (operation_indicator) chain[count++] = ExtensionHeaderType::operation_indicator;
    if (message_sequence) chain[count++] = ExtensionHeaderType::message_sequence;

    const std::uint32_t word0 = std::uint32_t{type} << 24 | length_low_;
    const std::uint32_t word1 = count == 0 ? 0 : static_cast<std::uint8_t>(chain[0]);
    out.u32(word0).u32(word1);
    std::size_t bytes = 8;
    for (std::size_t i = 0; i < count; ++i) {
        const ExtensionHeaderType next = i + 1 < count ? chain[i + 1] : ExtensionHeaderType::none;
        const ExtensionHeaderType self = chain[i];
        const std::wstring_view owner = owner_of(self);
        std::uint8_t first = 0;
        const std::uint8_t words = words_of(self);
        const auto start = [&](bool flag) {
            first = first_byte(next, flag);
            out.u8(first).u8(words);
        };
        switch (self) {
            case ExtensionHeaderType::jumbo_frame:
                start(jumbo_frame->flag);
                out.u16(jumbo_frame->value);
                ivra::log_investigation(owner, L"JMB_FRM:send:[%02x][%02x][%04x]", first, words, jumbo_frame->value);
                break;
            case ExtensionHeaderType::session:
                start(session->flag);
                out.u16(session->value16).u32(session->value32);
                ivra::log_investigation(owner, L"[%02x][%02x][%04x][%08x]", first, words, session->value16,
                                        session->value32);
                break;
            case ExtensionHeaderType::reset:
                start(reset->flag);
                out.u16(reset->value);
                ivra::log_investigation(owner, L"[%02x][%02x][%04x]", first, words, reset->value);
                break;
            case ExtensionHeaderType::body_encoding:
                start(body_encoding->flag);
                out.u8(body_encoding->flags).u8(body_encoding->inner_kind).u32(body_encoding->counter);
                ivra::log_investigation(owner, L"[%02x][%02x][%02x][%02x][%08x]", first, words, body_encoding->flags,
                                        body_encoding->inner_kind, body_encoding->counter);
                break;
            case ExtensionHeaderType::operation_indicator:
                start(operation_indicator->flag);
                out.u16(operation_indicator->value);
                ivra::log_investigation(owner, L"[%02x][%02x][%04x]", first, words, operation_indicator->value);
                break;
            case ExtensionHeaderType::message_sequence:
                start(message_sequence->flag);
                out.u16(0).u32(message_sequence->sequence).u32(message_sequence->ack);
                ivra::log_investigation(owner, L"[%02x][%02x][%08x][%08x]", first, words, message_sequence->sequence,
                                        message_sequence->ack);
                break;
            case ExtensionHeaderType::none:
                break;
        }
        bytes += std::size_t{words} * 4;
    }
    trace_message_header(*this, bytes, word0, word1, true);
}

std::optional<MessageHeader> MessageHeader::read(WireReader& in) {
    if (in.empty()) return std::nullopt;
    if (in.remaining() < 4) end_of_stream(protocol_owner, in.remaining(), 4);
    return as_message_error([&] {
        MessageHeader header;
        if (in.u8() != protocol_magic) {
            ivra::log_info_always(protocol_owner, L"Internal error.");
            structure_error(protocol_owner, L"The protocol header does not begin with its magic byte.");
        }
        header.version = in.u8();
        in.u8();
        header.flags = in.u8();
        ivra::log_investigation(protocol_owner, L"[%02x][%02x]", header.version, header.flags);

        if (in.remaining() < 8) end_of_stream(struct_owner, in.remaining(), 8);
        const std::uint32_t word0 = in.u32();
        const std::uint32_t word1 = in.u32();
        header.type = static_cast<std::uint8_t>(word0 >> 24);
        header.length_low_ = static_cast<std::uint16_t>(word0);
        std::uint8_t next = static_cast<std::uint8_t>(word1);
        std::size_t read = 12;
        while (next != 0) {
            const auto type = static_cast<ExtensionHeaderType>(next);
            const std::uint8_t words = words_of(type);
            const std::size_t bytes = std::size_t{words} * 4;
            switch (type) {
                case ExtensionHeaderType::jumbo_frame:
                case ExtensionHeaderType::session:
                case ExtensionHeaderType::reset:
                case ExtensionHeaderType::body_encoding:
                case ExtensionHeaderType::operation_indicator:
                case ExtensionHeaderType::message_sequence:
                    break;
                default:
                    ivra::log_info(struct_owner, L"Unexpected extension header : %u", unsigned{next});
                    structure_error(struct_owner);
            }
            if (in.remaining() < bytes) end_of_stream(struct_owner, in.remaining(), bytes);
            const std::uint8_t first = in.u8();
            const std::uint8_t found = in.u8();
            if (found != words) {
                ivra::log_info(struct_owner, std::wstring_view(length_error_of(type)), unsigned{found});
                structure_error(struct_owner);
            }
            const bool flag = (first & 0x80) != 0;
            const std::wstring_view owner = owner_of(type);
            switch (type) {
                case ExtensionHeaderType::jumbo_frame:
                    header.jumbo_frame = ValueExtension{.value = in.u16(), .flag = flag};
                    ivra::log_investigation(owner, L"JMB_FRM:recv:[%02x][%02x][%04x]", first, found,
                                            header.jumbo_frame->value);
                    break;
                case ExtensionHeaderType::session:
                    header.session = SessionExtension{.value16 = in.u16(), .value32 = in.u32(), .flag = flag};
                    ivra::log_investigation(owner, L"[%02x][%02x][%04x][%08x]", first, found, header.session->value16,
                                            header.session->value32);
                    break;
                case ExtensionHeaderType::reset:
                    header.reset = ValueExtension{.value = in.u16(), .flag = flag};
                    ivra::log_investigation(owner, L"[%02x][%02x][%04x]", first, found, header.reset->value);
                    break;
                case ExtensionHeaderType::body_encoding:
                    header.body_encoding = BodyEncodingExtension{
                        .flags = in.u8(), .inner_kind = in.u8(), .counter = in.u32(), .flag = flag};
                    ivra::log_investigation(owner, L"[%02x][%02x][%02x][%02x][%08x]", first, found,
                                            header.body_encoding->flags, header.body_encoding->inner_kind,
                                            header.body_encoding->counter);
                    break;
                case ExtensionHeaderType::operation_indicator:
                    header.operation_indicator = ValueExtension{.value = in.u16(), .flag = flag};
                    ivra::log_investigation(owner, L"[%02x][%02x][%04x]", first, found,
                                            header.operation_indicator->value);
                    break;
                default:
                    in.u16();
                    header.message_sequence =
                        MessageSequenceExtension{.sequence = in.u32(), .ack = in.u32(), .flag = flag};
                    ivra::log_investigation(owner, L"MSG_SEQ_EXT:recv:[%02x][%02x][%08x][%08x]", first, found,
                                            header.message_sequence->sequence, header.message_sequence->ack);
                    break;
            }
            read += bytes;
            // A chain never reaches beyond the message it heads: repeated headers cannot run on without bound.
            if (read > header.length()) {
                ivra::log_info(struct_owner, L"Extension headers exceed the message length (%zu > %u).", read,
                               header.length());
                structure_error(struct_owner);
            }
            next = first & 0x7F;
        }
        trace_message_header(header, read - 4, word0, word1, false);
        return std::optional<MessageHeader>(header);
    });
}

}  // namespace kyv::proto
