// Extension bodies: small typed records after a message's fixed part, each opening with a 4-byte prefix
//
//   next type (bit 7 always 0) | pad count (0-7) | length in 8-byte units, big-endian, prefix and padding included
//
// then its content and pad-count zero bytes. A body kind is a plain struct:
//
//   struct Abort {
//       static constexpr BodyType type = BodyType::abort;      // its code
//       static constexpr Tail tail = Tail::any;                // what may follow its content inside the body
//       static constexpr std::wstring_view owner = L"...";     // the class name its errors carry
//       void write(WireWriter& out) const;                     // the content alone
//       static Abort read(WireReader& in);                     // the content alone, from a reader of the payload
//   };
//
// A kind that needs the prefix to read (a length derived from the pad count) declares
// `static T read(WireReader& in, const BodyPrefix& prefix)` instead. write_body and read_body add the frame: the
// writer pads and refuses a body longer than 65535 bytes before padding; the reader takes exactly the declared
// length from its reader, refuses a length of 0 units, and hands the body a reader that ends with the body.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/struct/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

enum class BodyType : std::uint8_t {
    end = 0,
    session_properties_response = 2,
    destination = 5,
    source = 6,
    no_application_io = 7,
    challenge = 8,
    challenge_response = 9,
    block_cipher = 10,
    block_cipher_response = 11,
    compressor = 12,
    compressor_response = 13,
    message_digest = 14,
    message_digest_response = 15,
    key_exchange = 16,
    key_exchange_response = 17,
    x509_credential = 18,
    protocol_version = 19,
    operation_indicator = 20,
    fin = 21,
    operation_options = 22,
    operation_extra_options = 23,
    application_attribute = 25,
    session_environment_modifier = 26,
    operation_module_control = 27,
    secondary_channel_option = 28,
    secondary_channel_request = 29,
    mode = 65,
    file_request = 66,
    file_fin = 67,
    file_indicator = 68,
    file_response = 69,
    directory_request = 70,
    data_chunk_slice = 71,
    data_chunk_source_info = 72,
    file_sync_request = 73,
    file_sync_response = 74,
    file_resume_request = 75,
    file_resume_spec = 76,
    remove_file_request = 77,
    source_indicator = 78,
    file_operation = 79,
    text_block = 80,
    destination_list = 81,
    make_directory_request = 82,
    path = 83,
    rename_file_request = 84,
    link_file_request = 85,
    change_file_attributes_request = 86,
    file_stat = 87,
    file_request_extra_options = 88,
    data_chunk_extra_info = 89,
    abort = 126,
    error = 127,
};

constexpr std::uint8_t code(BodyType type) noexcept {
    return static_cast<std::uint8_t>(type);
}

// The class name that the errors and traces of a body kind carry.
constexpr std::wstring_view owner_of(BodyType type) noexcept {
    switch (type) {
        case BodyType::session_properties_response:
            return L"_kyv::proto::msg::_struct::body::KyvStructSessionPropertiesResponseExtensionBody";
        case BodyType::destination:
            return L"_kyv::proto::msg::_struct::body::KyvpStructTransferDestinationExtensionBody";
        case BodyType::source:
            return L"_kyv::proto::msg::_struct::body::KyvpStructTransferSourceExtensionBody";
        case BodyType::no_application_io:
            return L"_kyv::proto::msg::_struct::body::KyvpStructNoApplicationIOExtensionBody";
        case BodyType::challenge:
            return L"_kyv::proto::msg::_struct::body::KyvpStructChallengeExtensionBody";
        case BodyType::challenge_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructChallengeResponseExtensionBody";
        case BodyType::block_cipher:
            return L"_kyv::proto::msg::_struct::body::KyvpStructBlockCipherExtensionBody";
        case BodyType::block_cipher_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructBlockCipherResponseExtensionBody";
        case BodyType::compressor:
            return L"_kyv::proto:msg::_struct::body::KyvpStructCompressorExtensionBody";
        case BodyType::compressor_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructCompressorResponseExtensionBody";
        case BodyType::message_digest:
            return L"_kyv::proto::msg::_struct::body::KyvpStructExtensionBody";
        case BodyType::message_digest_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructMessageDigestResponseExtensionBody";
        case BodyType::key_exchange:
            return L"_kyv::proto::msg::_struct::body::KyvpStructKeyExchangeSetupExtensionBody";
        case BodyType::key_exchange_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructKeyExchangeRequestExtensionBody";
        case BodyType::x509_credential:
            return L"_kyv::proto::msg::_struct::body::KyvpStructX509CerdentialExtensionBody";
        case BodyType::protocol_version:
            return L"_kyv::proto::msg::_struct::body::KyvpStructProtocolVersionExtensionBody";
        case BodyType::operation_indicator:
            return L"_kyv::proto::msg::_struct::body::KyvpStructOperationIndicatorExtensionBody";
        case BodyType::fin:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFinExtensionBody";
        case BodyType::operation_options:
            return L"_kyv::proto::msg::_struct::body::KyvpStructOperationOptionsExtensionBody";
        case BodyType::operation_extra_options:
            return L"_kyv::proto::msg::_struct::body::KyvpStructOperationExtraOptionsExtensionBody";
        case BodyType::application_attribute:
            return L"_kyv::proto::msg::_struct::body::KyvpStructApplicationAttributeExtensionBody";
        case BodyType::session_environment_modifier:
            return L"_kyv::proto::msg::_struct::body::KyvpStructSessionEnvironmentModifierExtensionBody";
        case BodyType::operation_module_control:
            return L"_kyv::proto::msg::_struct::body::KyvpStructOperationModuleControlExtensionBody";
        case BodyType::secondary_channel_option:
            return L"_kyv::proto::msg::_struct::body::KyvpStructSecondaryChannelOptionExtensionBody";
        case BodyType::secondary_channel_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructSecondaryChannelRequestExtensionBody";
        case BodyType::mode:
            return L"_kyv::proto::msg::_struct::body::KyvpStructModeExtensionBody";
        case BodyType::file_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileRequestExtensionBody";
        case BodyType::file_fin:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileFinExtensionBody";
        case BodyType::file_indicator:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileIndicatorExtensionBody";
        case BodyType::file_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileResponseExtensionBody";
        case BodyType::directory_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructDirectoryRequestExtensionBody";
        case BodyType::data_chunk_slice:
            return L"_kyv::proto::msg::_struct::body::KyvpStructDataChunkSliceExtensionBody";
        case BodyType::data_chunk_source_info:
            return L"_kyv::proto::msg::_struct::body::KyvpStructDataChunkSourceInfoExtensionBody";
        case BodyType::file_sync_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileSyncRequestExtensionBody";
        case BodyType::file_sync_response:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileSyncResponseExtensionBody";
        case BodyType::file_resume_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileResumeRequestExtensionBody";
        case BodyType::file_resume_spec:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileResumeSpecExtensionBody";
        case BodyType::remove_file_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructRemoveFileRequestExtensionBody";
        case BodyType::source_indicator:
            return L"_kyv::proto::msg::_struct::body::KyvpStructSourceIndicatorExtensionBody";
        case BodyType::file_operation:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileOperationExtensionBody";
        case BodyType::text_block:
            return L"_kyv::proto::msg::_struct::body::KyvpStructTextBlockExtensionBody";
        case BodyType::destination_list:
            return L"_kyv::proto::msg::_struct::body::KyvpStructDestinationListExtensionBody";
        case BodyType::make_directory_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructMakeDirectoryRequestExtensionBody";
        case BodyType::path:
            return L"_kyv::proto::msg::_struct::body::KyvpStructPathExtensionBody";
        case BodyType::rename_file_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructRenameFileRequestExtensionBody";
        case BodyType::link_file_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructLinkFileRequestExtensionBody";
        case BodyType::change_file_attributes_request:
            return L"_kyv::proto::msg::_struct::body::KyvpStructChangeFileAttributesRequestExtensionBody";
        case BodyType::file_stat:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileStatExtensionBody";
        case BodyType::file_request_extra_options:
            return L"_kyv::proto::msg::_struct::body::KyvpStructFileRequestExtraOptionsExtensionBody";
        case BodyType::data_chunk_extra_info:
            return L"_kyv::proto::msg::_struct::body::KyvpStructDataChunkExtraInfoExtensionBody";
        case BodyType::abort:
            return L"_kyv::proto::msg::_struct::body::KyvpStructAbortExtensionBody";
        case BodyType::error:
            return L"_kyv::proto::msg::_struct::body::KyvpStructErrorExtensionBody";
        case BodyType::end:
            break;
    }
    return L"_kyv::proto::msg::_struct::body::KyvpStructExtensionBody";
}

// What a reader accepts between the end of a body's content and the end of the body.
enum class Tail : std::uint8_t {
    padding,     // exactly the pad count, below 8
    short_rest,  // fewer than 8 bytes
    any,         // not examined
    none,        // nothing: the body is never padded
    one_unit,    // the body is exactly one unit long
};

struct BodyPrefix {
    BodyType next = BodyType::end;
    std::uint8_t pad_count = 0;
    std::uint16_t units = 0;

    std::size_t size() const noexcept { return std::size_t{units} * 8; }
    // Reads a prefix: a next type with bit 7 set, or a length of 0 units, raises KyvpStructException.
    static BodyPrefix read(WireReader& in);
};

constexpr std::size_t body_raw_length_max = 0xFFFF;

constexpr std::size_t padded(std::size_t raw_length) noexcept {
    return (raw_length + 7) / 8 * 8;
}

// How a body's investigation line ends after its fields: nothing, "...", "...[PAD(n)]" or a line feed; `omit`
// writes no line at all. A body that traces its own fields gives `trace_fields()` (the bracketed fields after the
// next type and the units) and `trace_form`, and `trace_fields_read()` when a read shows them otherwise.
enum class TraceEnd : std::uint8_t { none, dots, dots_pad, newline, omit };
struct TraceForm {
    TraceEnd write = TraceEnd::dots_pad;
    TraceEnd read = TraceEnd::dots;
};

namespace detail {
[[noreturn]] void body_too_long(std::wstring_view owner, std::size_t raw_length);
void trace_fields(std::wstring_view owner, std::uint8_t next, std::uint16_t units, std::uint8_t pad,
                  const std::wstring& fields, TraceEnd end);
// The body's own line when it has one, else "[next][units]...", with "[PAD(n)]" after a write.
template <class T>
void trace(const T& body, std::uint8_t next, std::uint16_t units, std::uint8_t pad, bool writing) {
    if (!ivra::investigation_enabled()) return;
    if constexpr (requires { body.trace_fields_read(); }) {
        trace_fields(T::owner, next, units, pad, writing ? body.trace_fields() : body.trace_fields_read(),
                     writing ? T::trace_form.write : T::trace_form.read);
    } else if constexpr (requires { body.trace_fields(); }) {
        trace_fields(T::owner, next, units, pad, body.trace_fields(),
                     writing ? T::trace_form.write : T::trace_form.read);
    } else {
        trace_fields(T::owner, next, units, pad, std::wstring(), writing ? TraceEnd::dots_pad : TraceEnd::dots);
    }
}
[[noreturn]] void bad_tail(std::wstring_view owner, std::size_t rest, const BodyPrefix& prefix);
}  // namespace detail

// Writes prefix, content and padding; `next` is the type of the following body.
template <class T>
void write_body(WireWriter& out, const T& body, BodyType next) {
    const std::size_t start = out.size();
    out.u8(code(next)).u8(0).u16(0);
    body.write(out);
    const std::size_t raw = out.size() - start;
    if (raw > body_raw_length_max) detail::body_too_long(T::owner, raw);
    const auto pad = static_cast<std::uint8_t>(padded(raw) - raw);
    out.zeros(pad);
    out.buffer()[start + 1] = pad;
    const auto units = static_cast<std::uint16_t>(padded(raw) / 8);
    out.put_u16_at(start + 2, units);
    detail::trace(body, code(next), units, pad, true);
}

// Reads the content of a body whose prefix was read; `in` moves past the whole body.
template <class T>
T read_body(WireReader& in, const BodyPrefix& prefix) {
    if constexpr (T::tail == Tail::one_unit) {
        if (prefix.units != 1) {
            if constexpr (requires { T::log_internal_error; }) ivra::log_info_always(T::owner, L"Internal error.");
            structure_error(T::owner);
        }
    }
    WireReader payload = in.sub(prefix.size() - 4);
    T body = [&] {
        if constexpr (requires { T::read(payload, prefix); }) {
            return T::read(payload, prefix);
        } else {
            return T::read(payload);
        }
    }();
    const std::size_t rest = payload.remaining();
    bool sound = true;
    switch (T::tail) {
        case Tail::padding:
            sound = rest == prefix.pad_count && rest < 8;
            break;
        case Tail::short_rest:
            sound = rest < 8;
            break;
        case Tail::none:
            sound = rest == 0;
            break;
        case Tail::any:
        case Tail::one_unit:
            break;
    }
    if (!sound) {
        if constexpr (requires { T::log_tail; }) ivra::log_info(T::owner, T::tail_text);
        if constexpr (requires { T::tail_text; }) {
            structure_error(T::owner, std::wstring(T::tail_text));
        } else {
            detail::bad_tail(T::owner, rest, prefix);
        }
    }
    detail::trace(body, code(prefix.next), prefix.units, prefix.pad_count, false);
    return body;
}

// The size of a body on the wire, padding included, found by writing it.
template <class T>
std::size_t padded_length(const T& body) {
    if constexpr (requires { body.raw_length(); }) return padded(body.raw_length());
    const ivra::InvestigationPause measuring;
    Bytes scratch;
    WireWriter out = struct_writer(scratch);
    write_body(out, body, BodyType::end);
    return scratch.size();
}

// Reads `n` bytes as an owned copy; a helper for the texts and blocks of bodies.
inline Bytes take(WireReader& in, std::size_t n) {
    return in.bytes(n);
}

}  // namespace kyv::proto

namespace kyv::proto {

// The size code of a session identifier: 8 << code bytes, code 0 to 7. Any other size raises
// IvraIllegalArgumentException.
std::uint8_t size_to_exponent(std::uint16_t size);
// The size that a received code stands for; a code above 7 raises KyvpStructException before any shift.
std::size_t exponent_to_size(std::uint8_t code, std::wstring_view owner);

}  // namespace kyv::proto
