#include "proto/struct/session_bodies.h"

#include "runtime/exception.h"

namespace kyv::proto {

void NoApplicationIOBody::write(WireWriter& out) const {
    out.u32(value32).u64(value64);
    if (extended) out.u8(extended->flags).u8(0).u16(0).u32(extended->value);
}

std::wstring NoApplicationIOBody::trace_fields() const {
    std::wstring fields = ivra::format_printf(L"[%08x][%016lx]", value32, static_cast<unsigned long>(value64));
    if (extended) fields += ivra::format_printf(L"[%02x][%08x]", unsigned{extended->flags}, extended->value);
    return fields;
}

NoApplicationIOBody NoApplicationIOBody::read(WireReader& in, const BodyPrefix& prefix) {
    NoApplicationIOBody body{.value32 = in.u32(), .value64 = in.u64()};
    if (prefix.units == 3) {
        Extended extended{.flags = in.u8()};
        in.skip(3);
        extended.value = in.u32();
        body.extended = extended;
    }
    return body;
}

void SecondaryChannelRequestBody::write(WireWriter& out) const {
    const bool has_token = (flags & flag_token) != 0;
    const bool has_mac = (flags & flag_mac) != 0;
    if (has_token != has_mac) structure_error(owner, L"A channel token and its MAC go together.");
    const std::uint8_t size_code = size_to_exponent(static_cast<std::uint16_t>(session_id.size()));
    if (token.size() > 0xFFFF || mac.size() > 0xFFFF) out.fail(L"A channel token or MAC is over 65535 bytes.");
    out.u8(flags).u8(size_code).u16(channel);
    out.u16(has_token ? static_cast<std::uint16_t>(token.size()) : 0);
    out.u16(has_mac ? static_cast<std::uint16_t>(mac.size()) : 0);
    out.bytes(session_id);
    if (has_token) out.bytes(token);
    if (has_mac) out.bytes(mac);
}

SecondaryChannelRequestBody SecondaryChannelRequestBody::read(WireReader& in) {
    SecondaryChannelRequestBody body{.flags = in.u8()};
    const std::uint8_t size_code = in.u8();
    body.channel = in.u16();
    const std::uint16_t token_length = in.u16();
    const std::uint16_t mac_length = in.u16();
    body.session_id = take(in, exponent_to_size(size_code, owner));
    if ((body.flags & flag_token) != 0) body.token = take(in, token_length);
    if ((body.flags & flag_mac) != 0) body.mac = take(in, mac_length);
    return body;
}

void EnvironmentModifierRecord::set_command(std::uint8_t value) {
    if (value < 1 || value > 3) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    command = value;
}

void EnvironmentModifierRecord::write(WireWriter& out) const {
    if (name.size() > 0xFFFF || value.size() > 0xFFFF) out.fail(L"An environment variable is over 65535 bytes.");
    out.u8(flags).u8(command).u16(error_code);
    out.u16(static_cast<std::uint16_t>(name.size())).u16(static_cast<std::uint16_t>(value.size()));
    out.bytes(name).bytes(value);
}

EnvironmentModifierRecord EnvironmentModifierRecord::read(WireReader& in) {
    EnvironmentModifierRecord record{.flags = in.u8(), .command = in.u8(), .error_code = in.u16()};
    const std::uint16_t name_length = in.u16();
    const std::uint16_t value_length = in.u16();
    record.name = take(in, name_length);
    record.value = take(in, value_length);
    return record;
}

void SessionProperties::write(WireWriter& out) const {
    const std::uint8_t wire_flags =
        modifiers.empty() ? flags & ~flag_modifiers : static_cast<std::uint8_t>(flags | flag_modifiers);
    out.u16(transport_setting).u8(0).u8(wire_flags).u64(session_buffer_size);
    for (std::size_t i = 0; i < modifiers.size(); ++i) {
        EnvironmentModifierRecord record = modifiers[i];
        if (i + 1 == modifiers.size()) {
            record.flags |= EnvironmentModifierRecord::flag_last;
        } else {
            record.flags &= ~EnvironmentModifierRecord::flag_last;
        }
        record.write(out);
    }
}

SessionProperties SessionProperties::read(WireReader& in) {
    SessionProperties properties{.transport_setting = in.u16()};
    in.u8();
    properties.flags = in.u8();
    properties.session_buffer_size = in.u64();
    if ((properties.flags & flag_modifiers) != 0) {
        // Every record takes at least 8 bytes of the reader, so the list ends with the message.
        do {
            properties.modifiers.push_back(EnvironmentModifierRecord::read(in));
        } while ((properties.modifiers.back().flags & EnvironmentModifierRecord::flag_last) == 0);
    }
    return properties;
}

void SecondaryChannelOptionRecord::write(WireWriter& out, bool more) const {
    const auto wire_flags = static_cast<std::uint8_t>(more ? flags | flag_more : flags & ~flag_more);
    out.u8(wire_flags).u8(0).u16(port);
    if ((flags & flag_zulk) != 0) out.u16(zulk_port).u16(0);
    if ((flags & flag_host) != 0) out.sized16(host);
    ivra::log_investigation(owner, L"[%02x][%04x][%04x][%04x]...", unsigned{wire_flags}, unsigned{port},
                            unsigned{zulk_port}, host.size());
}

SecondaryChannelOptionRecord SecondaryChannelOptionRecord::read(WireReader& in) {
    SecondaryChannelOptionRecord record{.flags = in.u8()};
    in.u8();
    record.port = in.u16();
    if ((record.flags & flag_zulk) != 0) {
        record.zulk_port = in.u16();
        in.u16();
    }
    if ((record.flags & flag_host) != 0) record.host = in.sized16();
    return record;
}

std::size_t SessionPropertiesResponseBody::raw_length() const noexcept {
    std::size_t length = 16;
    if ((flags & flag_secondary) == 0) return length;
    length += 1 + session_id.size();
    for (const auto& option : options) length += option.size();
    return length;
}

void SessionPropertiesResponseBody::add_option(SecondaryChannelOptionRecord option) {
    if (raw_length() + option.size() > 0xFFFE) {
        structure_error(owner, L"The length of secondary channel options is over the limit each container.");
    }
    options.push_back(std::move(option));
    flags |= flag_secondary;
}

const SecondaryChannelOptionRecord& SessionPropertiesResponseBody::get_option(std::size_t index) const {
    if (index >= options.size()) {
        structure_error(owner, L"The given index of a secondary channel option is over the number of paths saved.");
    }
    return options[index];
}

void SessionPropertiesResponseBody::write(WireWriter& out) const {
    out.u16(transport_word).u8(0).u8(flags).u64(session_buffer_size);
    if ((flags & flag_secondary) == 0) return;
    out.u8(size_to_exponent(static_cast<std::uint16_t>(session_id.size()))).bytes(session_id);
    for (std::size_t i = 0; i < options.size(); ++i) options[i].write(out, i + 1 < options.size());
}

SessionPropertiesResponseBody SessionPropertiesResponseBody::read(WireReader& in) {
    SessionPropertiesResponseBody body{.transport_word = in.u16()};
    in.u8();
    body.flags = in.u8();
    body.session_buffer_size = in.u64();
    if ((body.flags & flag_secondary) != 0) {
        body.session_id = take(in, exponent_to_size(in.u8(), owner));
        // Bit 0x10 links the records, which `options` holds in order.
        bool more = true;
        while (more) {
            body.options.push_back(SecondaryChannelOptionRecord::read(in));
            more = (body.options.back().flags & SecondaryChannelOptionRecord::flag_more) != 0;
            body.options.back().flags &= ~SecondaryChannelOptionRecord::flag_more;
        }
    }
    return body;
}

}  // namespace kyv::proto
