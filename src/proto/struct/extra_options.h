// The OperationExtraOptions body (23): a kind byte and one options structure. A run of these bodies is the
// operation's extra options; a new body starts whenever an option that a body may hold once is needed again.
#pragma once

#include <variant>

#include "proto/struct/transfer_options.h"

namespace kyv::proto {

enum class ExtraOptionsKind : std::uint8_t { transfer = 1, change_attributes = 10, remote_operation = 79 };

// Kind 79: one option byte, carried unchanged.
struct RemoteOperationExtraOptions {
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructRemoteOperationExtraOptions";
    std::uint8_t option = 0;
    bool operator==(const RemoteOperationExtraOptions&) const = default;
};

// Kind 10: a numeric mode change, owner and group by id or name, and an optional mode modifier.
struct ChangeAttributesExtraOptions {
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructChangeAttributesExtraOptions";
    static constexpr std::uint8_t flag_mode_set = 0x80;
    static constexpr std::uint8_t flag_mode_add = 0x40;
    static constexpr std::uint8_t flag_mode_remove = 0x20;
    static constexpr std::uint8_t flag_modifier = 0x10;  // always with 0x01
    static constexpr std::uint8_t flag_owner_id = 0x80;  // second flag byte
    static constexpr std::uint8_t flag_owner_name = 0x40;
    static constexpr std::uint8_t flag_group_id = 0x20;
    static constexpr std::uint8_t flag_group_name = 0x10;
    std::uint8_t flags1 = 0;
    std::uint8_t flags2 = 0;
    std::uint32_t mode_set = 0;
    std::uint32_t mode_add = 0;
    std::uint32_t mode_remove = 0;
    std::uint32_t owner_id = 0;
    std::uint32_t group_id = 0;
    Bytes owner_name;
    Bytes group_name;
    ModeModifierWire modifier;

    void set_mode(std::uint32_t v) { mode_set = v, flags1 |= flag_mode_set; }
    void add_mode_bits(std::uint32_t v) { mode_add = v, flags1 |= flag_mode_add; }
    void remove_mode_bits(std::uint32_t v) { mode_remove = v, flags1 |= flag_mode_remove; }
    void set_owner_id(std::uint32_t v) { owner_id = v, flags2 |= flag_owner_id; }
    void set_group_id(std::uint32_t v) { group_id = v, flags2 |= flag_group_id; }
    // A length of 0 clears the name's bit.
    void set_owner_name(Bytes name);
    void set_group_name(Bytes name);
    void set_modifier(const ModeModifierWire& m) { modifier = m, flags1 |= flag_modifier | 0x01; }

    std::size_t size() const noexcept {
        return 28 + owner_name.size() + group_name.size() + ((flags1 & flag_modifier) != 0 ? 18 : 0);
    }
    void write(WireWriter& out) const;
    static ChangeAttributesExtraOptions read(WireReader& in);
    // Both flag bytes, the name lengths, the five values, the modifier's first, second and fourth fields and the
    // first two bytes of its last.
    std::wstring trace_fields() const;
    bool operator==(const ChangeAttributesExtraOptions&) const = default;
};

struct OperationExtraOptionsBody {
    static constexpr BodyType type = BodyType::operation_extra_options;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::variant<TransferExtraOptions, ChangeAttributesExtraOptions, RemoteOperationExtraOptions> options;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    // The kind and where the change-attribute, remote-operation and transfer options lie (null when absent).
    std::wstring trace_fields() const;

    ExtraOptionsKind kind() const noexcept;
    void write(WireWriter& out) const;
    // A kind other than 1, 10 and 79 raises IvraIllegalArgumentException.
    static OperationExtraOptionsBody read(WireReader& in);
    bool operator==(const OperationExtraOptionsBody&) const = default;
};

}  // namespace kyv::proto
