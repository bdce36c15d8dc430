// The log-file keys: ApplicationLog (level, switch, rotation, path), ApplicationStatLog and TransportStatLog
// (switch, rotation). A rotation is "FileSize" SIZE BACKUPS or "DatePattern" PATTERN. Each text parse replaces only
// the parts that the text names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/common/setting.h"

namespace kyv {

struct KyvCLIRollingSupportedLogProperty {
    Setting<bool> rolling_in_file_size;
    Setting<bool> rolling_in_date_pattern;
    Setting<std::int64_t> rolling_file_size;
    Setting<std::int32_t> rolling_file_size_number_of_backups;
    Setting<std::wstring> rolling_date_pattern;
    bool assigned = false;

    bool is_unset() const noexcept { return !assigned; }
    // A rotation text; a malformed one raises KyvCLIPropertyException code 54 owned by `owner`.
    void parse_rotation(std::wstring_view text,
                        std::wstring_view owner = KYV_PROP_OWNER(L"KyvCLIRollingSupportedLogProperty"));
};

// KyvCLITransportStatLogProperty (switch word "no" by default) and KyvCLIApplicationStatLogProperty ("yes").
struct KyvCLIStatLogProperty : KyvCLIRollingSupportedLogProperty {
    std::wstring_view default_switch;
    Setting<bool> enabled;

    static KyvCLIStatLogProperty create(std::wstring_view default_switch, std::wstring_view text, bool is_default);
    void parse(std::wstring_view text);
};

using KyvCLITransportStatLogProperty = KyvCLIStatLogProperty;
using KyvCLIApplicationStatLogProperty = KyvCLIStatLogProperty;

struct KyvCLIApplicationLogProperty : KyvCLIRollingSupportedLogProperty {
    Setting<std::int32_t> value;
    Setting<std::wstring> value_as_string;
    Setting<bool> enabled = assigned_default(true);
    Setting<std::wstring> path;

    static KyvCLIApplicationLogProperty create(std::wstring_view text, bool is_default);
    void parse(std::wstring_view text);
};

}  // namespace kyv
