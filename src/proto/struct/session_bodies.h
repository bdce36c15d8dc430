// Bodies that open and end a session: Abort, Error, Fin, ProtocolVersion, NoApplicationIO, SecondaryChannelRequest,
// the session-properties structure of the Hello and Welcome with its environment-modifier records, and the
// server's SessionPropertiesResponse, SessionEnvironmentModifier and SecondaryChannelOption.
#pragma once

#include <optional>
#include <vector>

#include "proto/struct/body.h"

namespace kyv::proto {

// A 16-bit code and two zero bytes: Abort (126) carries an abort reason, Error (127) an error code.
template <BodyType Type>
struct CodeBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(Type);
    std::uint16_t code = 0;
    // An Abort's line after reading ends in a line feed.
    static constexpr TraceForm trace_form{.write = TraceEnd::none,
                                          .read = Type == BodyType::abort ? TraceEnd::newline : TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%04x]", unsigned{code}); }

    void write(WireWriter& out) const { out.u16(code).u16(0); }
    static CodeBody read(WireReader& in) {
        CodeBody body{.code = in.u16()};
        in.u16();
        return body;
    }
    bool operator==(const CodeBody&) const = default;
};
using AbortBody = CodeBody<BodyType::abort>;
using ErrorBody = CodeBody<BodyType::error>;

struct FinBody {
    static constexpr BodyType type = BodyType::fin;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr bool log_internal_error = true;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_exit_code = 0x80;  // value16 is the exit code of the operation's command
    std::uint8_t value8 = 0;
    std::uint16_t value16 = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::omit};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%04x]", unsigned{value8}, unsigned{value16});
    }

    void write(WireWriter& out) const { out.u8(value8).u8(0).u16(value16); }
    static FinBody read(WireReader& in) {
        FinBody body{.value8 = in.u8()};
        in.u8();
        body.value16 = in.u16();
        return body;
    }
    bool operator==(const FinBody&) const = default;
};

struct ProtocolVersionBody {
    static constexpr BodyType type = BodyType::protocol_version;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_given = 0x80;
    static constexpr std::uint8_t flag_alternative = 0x40;
    std::uint8_t flags = 0;
    std::uint8_t version = 0;
    std::uint8_t reserved = 0;

    void set_version(std::uint8_t v) {
        version = v;
        flags |= flag_given;
    }
    void write(WireWriter& out) const { out.u8(flags).u8(0).u8(version).u8(reserved); }
    static ProtocolVersionBody read(WireReader& in) {
        ProtocolVersionBody body{.flags = in.u8()};
        in.u8();
        body.version = in.u8();
        body.reserved = in.u8();
        return body;
    }
    bool operator==(const ProtocolVersionBody&) const = default;
};

// Two units, or three with the extended part (option flags and a 32-bit value).
struct NoApplicationIOBody {
    static constexpr BodyType type = BodyType::no_application_io;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    struct Extended {
        std::uint8_t flags = 0;
        std::uint32_t value = 0;
        bool operator==(const Extended&) const = default;
    };
    std::uint32_t value32 = 0;
    std::uint64_t value64 = 0;
    std::optional<Extended> extended;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::omit};
    std::wstring trace_fields() const;

    void write(WireWriter& out) const;
    static NoApplicationIOBody read(WireReader& in, const BodyPrefix& prefix);
    bool operator==(const NoApplicationIOBody&) const = default;
};

struct SecondaryChannelRequestBody {
    static constexpr BodyType type = BodyType::secondary_channel_request;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_token = 0x40;
    static constexpr std::uint8_t flag_mac = 0x80;
    std::uint8_t flags = 0;
    std::uint16_t channel = 0;
    Bytes session_id;  // 8 << n bytes, n from 0 to 7
    Bytes token;
    Bytes mac;
    static constexpr TraceForm trace_form{};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%04x]", unsigned{flags}, unsigned{channel});
    }

    // Token and MAC go together: a body with one and not the other is refused on writing.
    void set_token(Bytes value) {
        token = std::move(value);
        flags |= flag_token;
    }
    void set_mac(Bytes value) {
        mac = std::move(value);
        flags |= flag_mac;
    }
    void write(WireWriter& out) const;
    static SecondaryChannelRequestBody read(WireReader& in);
    bool operator==(const SecondaryChannelRequestBody&) const = default;
};

// One environment-modifier record: 8 + N + V bytes, no padding of its own.
struct EnvironmentModifierRecord {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructEnvironmentModifier";
    static constexpr std::uint8_t flag_overwrite = 0x01;
    static constexpr std::uint8_t flag_last = 0x40;
    static constexpr std::uint8_t flag_response = 0x80;
    std::uint8_t flags = 0;
    std::uint8_t command = 0;  // 1 to 3
    std::uint16_t error_code = 0;
    Bytes name;
    Bytes value;

    // Only 1, 2 and 3; else IvraIllegalArgumentException.
    void set_command(std::uint8_t value);
    void write(WireWriter& out) const;
    static EnvironmentModifierRecord read(WireReader& in);
    bool operator==(const EnvironmentModifierRecord&) const = default;
};

// Part of the fixed part of the Hello and the Welcome; not a body.
struct SessionProperties {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructSessionProperties";
    static constexpr std::uint8_t flag_modifiers = 0x80;
    static constexpr std::uint8_t flag_secondary_a = 0x08;
    static constexpr std::uint8_t flag_wait_secondary = 0x04;
    static constexpr std::uint8_t flag_single_connection = 0x02;
    std::uint16_t transport_setting = 0;
    std::uint8_t flags = 0;
    std::uint64_t session_buffer_size = 0;
    std::vector<EnvironmentModifierRecord> modifiers;

    // Writes flag 0x80 when there are modifiers and marks the last record with 0x40.
    void write(WireWriter& out) const;
    // Reads records until one carries 0x40; the reader's end bounds the list.
    static SessionProperties read(WireReader& in);
    bool operator==(const SessionProperties&) const = default;
};

struct SessionEnvironmentModifierBody {
    static constexpr BodyType type = BodyType::session_environment_modifier;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    EnvironmentModifierRecord record;

    void write(WireWriter& out) const { record.write(out); }
    static SessionEnvironmentModifierBody read(WireReader& in) { return {EnvironmentModifierRecord::read(in)}; }
    bool operator==(const SessionEnvironmentModifierBody&) const = default;
};

// One secondary-channel offer: 4, 8, 6 + H or 10 + H bytes.
struct SecondaryChannelOptionRecord {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructSecondaryChannelOption";
    static constexpr std::uint8_t flag_tcp = 0x01;
    static constexpr std::uint8_t flag_websocket = 0x02;
    static constexpr std::uint8_t flag_secure_websocket = 0x04;
    static constexpr std::uint8_t flag_zulk = 0x08;
    static constexpr std::uint8_t flag_more = 0x10;
    static constexpr std::uint8_t flag_host = 0x80;
    std::uint8_t flags = 0;
    std::uint16_t port = 0;
    std::uint16_t zulk_port = 0;
    Bytes host;

    std::size_t size() const noexcept {
        return 4 + ((flags & flag_zulk) != 0 ? 4 : 0) + ((flags & flag_host) != 0 ? 2 + host.size() : 0);
    }
    // `more` is written in place of the record's own 0x10 bit.
    void write(WireWriter& out, bool more) const;
    static SecondaryChannelOptionRecord read(WireReader& in);
    bool operator==(const SecondaryChannelOptionRecord&) const = default;
};

struct SecondaryChannelOptionBody {
    static constexpr BodyType type = BodyType::secondary_channel_option;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    SecondaryChannelOptionRecord record;

    void write(WireWriter& out) const {
        record.write(out, (record.flags & SecondaryChannelOptionRecord::flag_more) != 0);
    }
    static SecondaryChannelOptionBody read(WireReader& in) { return {SecondaryChannelOptionRecord::read(in)}; }
    bool operator==(const SecondaryChannelOptionBody&) const = default;
};

struct SessionPropertiesResponseBody {
    static constexpr BodyType type = BodyType::session_properties_response;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_secondary = 0x08;
    std::uint16_t transport_word = 0;
    std::uint8_t flags = 0;
    std::uint64_t session_buffer_size = 0;
    Bytes session_id;  // with flag 0x08: 8 << n bytes
    std::vector<SecondaryChannelOptionRecord> options;

    std::size_t raw_length() const noexcept;
    // Appends an offer and sets flag 0x08; refused with KyvpStructException when the body would pass 0xFFFE bytes.
    void add_option(SecondaryChannelOptionRecord option);
    // Index at or past the number of offers: KyvpStructException.
    const SecondaryChannelOptionRecord& get_option(std::size_t index) const;
    // Every record but the last carries 0x10.
    void write(WireWriter& out) const;
    static SessionPropertiesResponseBody read(WireReader& in);
    bool operator==(const SessionPropertiesResponseBody&) const = default;
};

}  // namespace kyv::proto
