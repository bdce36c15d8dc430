#include "ops/chattr/change_request.h"

#include "base/string_converter.h"
#include "proto/msg/message.h"
#include "proto/struct/extra_options.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ops::chattr {

namespace {

constexpr std::wstring_view owner_class = L"_kyv::_cli::kchown::KyvCLIChangeOwnerCommandProperties";
constexpr std::wstring_view handler_class =
    L"_kyv::driver::chattr::session::KyvdChangeAttributeSessionOperationHandler";

using proto::ChangeAttributesExtraOptions;
using proto::OperationExtraOptionsBody;

// An id is digits only and fits 32 bits; anything else is a name.
std::optional<std::uint32_t> as_id(std::wstring_view piece) {
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (wchar_t c : piece) {
        if (c < L'0' || c > L'9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

ivra::Bytes encoded_name(const std::wstring& name, const KyvdStringConverter& converter) {
    ivra::Bytes bytes = converter.encode_for_transfer(name);
    if (bytes.size() > 0xFFFF)
        throw ivra::IvraIllegalArgumentException(std::wstring(handler_class), L"An owner or group name is too long.");
    return bytes;
}

proto::ModeModifierWire to_wire(const KyvuUnixModeModifier& m) {
    proto::ModeModifierWire w{.first = m.type_flags, .second = m.who, .fourth = m.perms};
    std::copy(m.ops.begin(), m.ops.end(), w.raw.begin());
    return w;
}

KyvuUnixModeModifier from_wire(const proto::ModeModifierWire& w) {
    KyvuUnixModeModifier m;
    m.type_flags = w.first;
    m.who = static_cast<std::uint16_t>(w.second);
    m.perms = static_cast<std::uint16_t>(w.fourth);
    m.set_ops(std::span<const std::uint8_t, 8>(w.raw));
    return m;
}

}  // namespace

OwnerGroup parse_owner_group(std::wstring_view text) {
    if (text.empty() || text.front() == L':')
        throw ivra::IvraIllegalArgumentException(std::wstring(owner_class), L"No owner is given.");
    std::vector<std::wstring_view> pieces;
    for (std::size_t start = 0; start <= text.size() && pieces.size() < 2;) {
        std::size_t end = text.find(L':', start);
        if (end == std::wstring_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    OwnerGroup og;
    if (auto id = as_id(pieces[0]))
        og.uid_number = id;
    else
        og.uid_string = std::wstring(pieces[0]);
    if (pieces.size() > 1) {
        if (auto id = as_id(pieces[1]))
            og.gid_number = id;
        else
            og.gid_string = std::wstring(pieces[1]);
    }
    return og;
}

void ChangeRequest::write(proto::msg::KyvpRequestMessage& request, const KyvdStringConverter& converter) const {
    if (empty()) return;
    proto::msg::body_of<proto::DestinationListBody>(request.bodies);
    ChangeAttributesExtraOptions first;
    if (subst_mode) first.set_mode(*subst_mode);
    if (plus_mode) first.add_mode_bits(*plus_mode);
    if (minus_mode) first.remove_mode_bits(*minus_mode);
    if (owner.uid_number) first.set_owner_id(*owner.uid_number);
    if (owner.gid_number) first.set_group_id(*owner.gid_number);
    if (owner.uid_string) first.set_owner_name(encoded_name(*owner.uid_string, converter));
    if (owner.gid_string) {
        ivra::log_debug(handler_class, L"on_next_req_msg gid_string_to_send %ls", owner.gid_string->c_str());
        first.set_group_name(encoded_name(*owner.gid_string, converter));
    }
    ChangeAttributesExtraOptions* current = &first;
    std::vector<ChangeAttributesExtraOptions> entries;
    bool first_modifier = true;
    for (const KyvuUnixModeModifier& m : modifiers) {
        if (!first_modifier) {
            entries.push_back(*current);
            first = ChangeAttributesExtraOptions{};
        }
        first_modifier = false;
        current->set_modifier(to_wire(m));
    }
    entries.push_back(*current);
    for (auto& e : entries) request.bodies.emplace_back(OperationExtraOptionsBody{.options = std::move(e)});
}

std::optional<ChangeRequest> ChangeRequest::read(const proto::msg::KyvpRequestMessage& request,
                                                 const KyvdStringConverter& converter) {
    std::optional<ChangeRequest> change;
    for (const proto::Body& b : request.bodies) {
        const auto* body = std::get_if<OperationExtraOptionsBody>(&b);
        if (body == nullptr) continue;
        const auto* o = std::get_if<ChangeAttributesExtraOptions>(&body->options);
        if (o == nullptr) continue;
        if (!change) {
            // The first entry holds every value; later ones only add modifiers.
            change.emplace();
            if ((o->flags1 & ChangeAttributesExtraOptions::flag_mode_set) != 0) change->subst_mode = o->mode_set;
            if ((o->flags1 & ChangeAttributesExtraOptions::flag_mode_add) != 0) change->plus_mode = o->mode_add;
            if ((o->flags1 & ChangeAttributesExtraOptions::flag_mode_remove) != 0) change->minus_mode = o->mode_remove;
            if ((o->flags2 & ChangeAttributesExtraOptions::flag_owner_id) != 0) change->owner.uid_number = o->owner_id;
            if ((o->flags2 & ChangeAttributesExtraOptions::flag_group_id) != 0) change->owner.gid_number = o->group_id;
            if ((o->flags2 & ChangeAttributesExtraOptions::flag_owner_name) != 0)
                change->owner.uid_string = converter.decode_from_transfer(o->owner_name);
            if ((o->flags2 & ChangeAttributesExtraOptions::flag_group_name) != 0) {
                change->owner.gid_string = converter.decode_from_transfer(o->group_name);
                ivra::log_debug(handler_class, L"req_msg_on_notified gid_string_received %ls",
                                change->owner.gid_string->c_str());
            }
        }
        if ((o->flags1 & ChangeAttributesExtraOptions::flag_modifier) != 0)
            change->modifiers.add(from_wire(o->modifier));
    }
    return change;
}

}  // namespace kyv::ops::chattr
