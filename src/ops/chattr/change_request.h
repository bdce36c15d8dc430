// The change that a kchown or kchmod run asks for, as the negotiation Request carries it: OperationExtraOptions
// bodies of kind 10 after the target list. The first body holds the numeric modes, the owner, the group and the
// first mode modifier; every further modifier travels in a body of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mode_modifier.h"

namespace kyv {
class KyvdStringConverter;
}
namespace kyv::proto::msg {
struct KyvpRequestMessage;
}

namespace kyv::ops::chattr {

// A new owner and group, each by id or by name; what is absent stays as it is.
struct OwnerGroup {
    std::optional<std::uint32_t> uid_number;
    std::optional<std::uint32_t> gid_number;
    std::optional<std::wstring> uid_string;  // the owner's name
    std::optional<std::wstring> gid_string;  // the group's name
    bool has_owner() const noexcept { return uid_number || uid_string; }
    bool has_group() const noexcept { return gid_number || gid_string; }
};

// OWNER[:[GROUP]]. The text is cut at ':' and empty pieces count for nothing, so "a::b" is a and b; a third piece
// is ignored. The owner may not be empty: "", ":staff" and "::" raise IvraIllegalArgumentException. A piece of
// digits only that fits 32 bits is an id; any other piece ("123abc", "4294967296") is a name.
OwnerGroup parse_owner_group(std::wstring_view text);

struct ChangeRequest {
    std::optional<std::uint32_t> subst_mode;  // the permission bits to set exactly
    std::optional<std::uint32_t> plus_mode;   // bits to add
    std::optional<std::uint32_t> minus_mode;  // bits to remove
    KyvuUnixModeModifierList modifiers;       // chmod-style changes, applied in order after the three above
    OwnerGroup owner;

    bool has_mode() const noexcept { return subst_mode || plus_mode || minus_mode || !modifiers.empty(); }
    bool empty() const noexcept { return !has_mode() && !owner.has_owner() && !owner.has_group(); }

    // Appends the bodies to the Request: its target list first (made here when absent), so that the options end
    // the chain. Nothing is added for an empty change. A name longer than its 16-bit length once encoded:
    // IvraIllegalArgumentException, never cut.
    void write(proto::msg::KyvpRequestMessage& request, const KyvdStringConverter& converter) const;
    // The change of a received Request; none without a body of kind 10. An operator code other than 1, 2 and 4:
    // IvraIllegalArgumentException.
    static std::optional<ChangeRequest> read(const proto::msg::KyvpRequestMessage& request,
                                             const KyvdStringConverter& converter);
};

}  // namespace kyv::ops::chattr
