// The one table of the common configuration keys: name and other accepted names, the value rule, the member, and
// how and at which level --config-test shows the key. The table is in report order; keys that are not reported
// come last. Keys of rule `fixed` keep their defaults: no line sets them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "cli/common/configuration.h"

namespace kyv {

enum class KeyRule : std::uint8_t {
    yes_word,       // one value; true for "yes"
    text,           // one value, as given
    host_key,       // one of yes, no, ask
    encoding,       // one value, a character set the host can convert with (no wide one); it becomes the host's
    int32,          // signed 32-bit; out of range is error 255
    uint32,         // above 4294967295 refused; the low 32 bits of a negative number
    level,          // -1 to 9
    version,        // 2
    count,          // signed 64-bit decimal, no range check
    size,           // byte quantity, not 0
    size_or_0,      // byte quantity; an unreadable text stores 0
    identity_file,  // one path added to the list
    method_list,    // any number of words added to the list
    log_line,       // the values joined by blanks, read by the log rule
    fixed,          // not settable
};

enum class KeyShow : std::uint8_t {
    hidden,
    yes_no,
    text,
    text_or_dash,
    text_or_default,  // "- [" SYSTEM/default "]" while unset
    int32,
    uint32,
    uint64,
    count_lu,
    count_zu,
    unlimited_or_uint64,
    rate_bits,
    yes_when_true,
    no_when_false,
    rotation,
    word_list,
    crypt_list,  // the word list and the processor's AES mark
    diagnostic_log,
    identity_files,
};

using K = CommonConfigurationKeys;
using KeyMember =
    std::variant<Setting<bool> K::*, Setting<std::int32_t> K::*, Setting<std::uint32_t> K::*,
                 Setting<std::int64_t> K::*, Setting<std::uint64_t> K::*, Setting<std::wstring> K::*,
                 KyvCLIIdentityFilesProperty K::*, KyvCLIWordListProperty K::*, KyvCLIApplicationLogProperty K::*,
                 KyvCLIStatLogProperty K::*, KyvCLIDeepDiskBenchmarkBlockSizesProperty K::*>;

struct ConfigKey {
    std::wstring_view name;
    std::wstring_view alias = {};
    std::wstring_view alias2 = {};
    KeyRule rule = KeyRule::fixed;
    KeyMember member;
    std::int32_t level = 0;  // the smallest --config-test level that shows it; 0 never
    KeyShow show = KeyShow::hidden;
    std::wstring_view shown_name = {};    // when the report names it otherwise
    std::wstring_view default_file = {};  // for text_or_default: a name in the system folder
};

std::span<const ConfigKey> common_config_keys();
// The settable key of that name or other name, compared without regard to case; nullptr when none.
const ConfigKey* find_common_key(std::wstring_view name);

}  // namespace kyv
