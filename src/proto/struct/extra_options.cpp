#include "proto/struct/extra_options.h"

#include "runtime/exception.h"

namespace kyv::proto {

void ChangeAttributesExtraOptions::set_owner_name(Bytes name) {
    owner_name = std::move(name);
    flags2 = static_cast<std::uint8_t>(owner_name.empty() ? flags2 & ~flag_owner_name : flags2 | flag_owner_name);
}

void ChangeAttributesExtraOptions::set_group_name(Bytes name) {
    group_name = std::move(name);
    flags2 = static_cast<std::uint8_t>(group_name.empty() ? flags2 & ~flag_group_name : flags2 | flag_group_name);
}

void ChangeAttributesExtraOptions::write(WireWriter& out) const {
    if (owner_name.size() > 0xFFFF || group_name.size() > 0xFFFF) out.fail(L"An owner or group name is too long.");
    out.u8(flags1).u8(flags2).u16(0);
    out.u16(static_cast<std::uint16_t>(owner_name.size())).u16(static_cast<std::uint16_t>(group_name.size()));
    out.u32(mode_set).u32(mode_add).u32(mode_remove).u32(owner_id).u32(group_id);
    out.bytes(owner_name).bytes(group_name);
    if ((flags1 & flag_modifier) != 0) modifier.write(out);
    ivra::log_investigation(owner, L"%ls", trace_fields());
}

ChangeAttributesExtraOptions ChangeAttributesExtraOptions::read(WireReader& in) {
    ChangeAttributesExtraOptions options{.flags1 = in.u8(), .flags2 = in.u8()};
    in.u16();
    const std::uint16_t owner_length = in.u16();
    const std::uint16_t group_length = in.u16();
    options.mode_set = in.u32();
    options.mode_add = in.u32();
    options.mode_remove = in.u32();
    options.owner_id = in.u32();
    options.group_id = in.u32();
    options.owner_name = take(in, owner_length);
    options.group_name = take(in, group_length);
    if ((options.flags1 & flag_modifier) != 0) options.modifier = ModeModifierWire::read(in);
    ivra::log_investigation(owner, L"%ls...", options.trace_fields());
    return options;
}

std::wstring ChangeAttributesExtraOptions::trace_fields() const {
    return ivra::format_printf(L"[%02x][%02x][%04x][%04x][%08x][%08x][%08x][%08x][%08x][%04x][%08x][%08x][%02x%02x...]",
                               unsigned{flags1}, unsigned{flags2}, owner_name.size(), group_name.size(), mode_set,
                               mode_add, mode_remove, owner_id, group_id, unsigned{modifier.first}, modifier.second,
                               modifier.fourth, unsigned{modifier.raw[0]}, unsigned{modifier.raw[1]});
}

std::wstring OperationExtraOptionsBody::trace_fields() const {
    const void* change = std::get_if<ChangeAttributesExtraOptions>(&options);
    const void* remote = std::get_if<RemoteOperationExtraOptions>(&options);
    const void* transfer = std::get_if<TransferExtraOptions>(&options);
    return ivra::format_printf(L"[%02x][%p][%p][%p]", unsigned{static_cast<std::uint8_t>(kind())}, change, remote,
                               transfer);
}

ExtraOptionsKind OperationExtraOptionsBody::kind() const noexcept {
    switch (options.index()) {
        case 0:
            return ExtraOptionsKind::transfer;
        case 1:
            return ExtraOptionsKind::change_attributes;
        default:
            return ExtraOptionsKind::remote_operation;
    }
}

void OperationExtraOptionsBody::write(WireWriter& out) const {
    out.u8(static_cast<std::uint8_t>(kind())).u8(0).u16(0);
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, RemoteOperationExtraOptions>) {
                out.u8(o.option).u8(0).u16(0);
                ivra::log_investigation(T::owner, L"[%02x]", unsigned{o.option});
            } else {
                o.write(out);
            }
        },
        options);
}

OperationExtraOptionsBody OperationExtraOptionsBody::read(WireReader& in) {
    const std::uint8_t kind = in.u8();
    in.skip(3);
    OperationExtraOptionsBody body;
    switch (static_cast<ExtraOptionsKind>(kind)) {
        case ExtraOptionsKind::transfer:
            body.options = TransferExtraOptions::read(in);
            return body;
        case ExtraOptionsKind::change_attributes:
            body.options = ChangeAttributesExtraOptions::read(in);
            break;
        case ExtraOptionsKind::remote_operation: {
            RemoteOperationExtraOptions remote{.option = in.u8()};
            in.skip(3);
            ivra::log_investigation(RemoteOperationExtraOptions::owner, L"[%02x]", unsigned{remote.option});
            body.options = remote;
            break;
        }
        default:
            throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    }
    if (in.remaining() > 7) {
        ivra::log_info(owner, L"Unexpected size to read (%zu < %zu).", in.remaining(), std::size_t{8});
        structure_error(owner);
    }
    in.skip(in.remaining());
    return body;
}

}  // namespace kyv::proto
