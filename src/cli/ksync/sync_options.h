// The command line of ksync: KyvCLISynchronizeCommandProperties, with one member per option besides the source and
// destination operands, and the one table of its options, each row naming the member it sets, the rule it follows,
// its help line and its --config-test line. The scanner's entries, the help and the dump all walk that table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/command_options.h"
#include "cli/common/getopt.h"
#include "cli/common/path_operand.h"
#include "cli/common/setting.h"

namespace kyv::ksync {

inline constexpr wchar_t options_owner[] = L"_kyv::_cli::ksync::KyvCLISynchronizeCommandProperties";
inline constexpr wchar_t short_options[] = L"DPqcarRbudlLkKpEogtOJSnWxmIz0s8hiVv@:T:f:";

// The rules of the include, exclude and filter options, in the order given, duplicates kept.
struct KyvCLIFiltersProperty {
    std::wstring name;
    std::vector<std::wstring> rules;
    bool assigned = true;

    static KyvCLIFiltersProperty create(std::wstring name, std::wstring first_rule) {
        return {std::move(name), {std::move(first_rule)}, true};
    }
    void add_values(std::wstring rule) { rules.push_back(std::move(rule)); }
    void clear_values() noexcept { rules.clear(); }
    // Rules come only through add_values: IvraRuntimeException.
    [[noreturn]] void parse(std::wstring_view text) const;
    // The rule at `index`; past the end: IvraIllegalStateException.
    const std::wstring& at(std::size_t index) const;
};

class KyvCLISynchronizeCommandProperties : public KyvCLIClientCommandProperties {
  public:
    // Records one option by its long name ("-D" and "-P" for the letter groups). A refusal is an exception of the
    // IvraException family; a null name raises IvraNullPointerException.
    void set_option(const wchar_t* name, const wchar_t* value);
    void add_source(std::wstring_view text);
    void set_destination(std::wstring_view text);

    // The --config-test dump of the operands and options.
    std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const override;

    std::int32_t dry_run_file_count() const;
    std::int64_t dry_run_file_size() const;

    // The switches, each named for its option (`delete_extraneous` is --delete, `letters_D` and `letters_P` are
    // -D and -P); the option table says which rules set more than one.
    Setting<bool> quiet, checksum, archive, recursive, relative, no_implied_dirs, backup, update, inplace, dirs;
    Setting<bool> links, copy_links, copy_unsafe_links, safe_links, copy_dirlinks, keep_dirlinks;
    Setting<bool> perms, executability, owner, group, devices, specials, letters_D, times, omit_dir_times;
    Setting<bool> omit_link_times, super, no_super, dry_run, auto_rerun, whole_file, existing, ignore_existing;
    Setting<bool> delete_extraneous, delete_before, delete_during, delete_delay, delete_after, delete_excluded;
    Setting<bool> force, partial, prune_empty_dirs, numeric_ids, ignore_times, size_only, compress, stats;
    Setting<bool> human_readable, progress, letters_P, itemize_changes;
    // The texts; one that no option gave stays unassigned and empty.
    Setting<std::wstring> info, debug, backup_dir, suffix, chmod, partial_dir, usermap, groupmap, chown, temp_dir;
    Setting<std::wstring> files_from, log_file, stop_at;

    std::optional<Setting<std::uint16_t>> verbose;
    Setting<std::uint16_t> one_file_system = by_default<std::uint16_t>(0);
    Setting<std::uint16_t> kyv_exclude = by_default<std::uint16_t>(0);
    Setting<std::int32_t> modify_window = by_default(0);
    Setting<std::int32_t> compress_level = by_default(5);
    Setting<std::int32_t> stop_after = by_default(-1);  // minutes
    Setting<std::wstring> out_format = by_default<std::wstring>(L"%n%L");
    std::optional<Setting<std::int32_t>> max_delete;
    std::optional<Setting<std::int64_t>> max_size;
    std::optional<Setting<std::int64_t>> min_size;
    std::optional<Setting<std::int64_t>> bwlimit;  // bytes per second
    std::optional<KyvCLINoDiskIOProperty> dry_run_spec;
    std::optional<KyvCLIFiltersProperty> filters;
    std::unique_ptr<KyvUnicastPathList> sources;
    std::unique_ptr<TargetFilePath> destination;
    bool info_has_name = false;  // --itemize-changes or --out-format added "name" to --info once

    // The first value and the number of occurrences of a rule option, for the dump.
    struct Tally {
        std::wstring first;
        std::uint16_t count = 0;
    };
    Tally filter_tally, exclude_tally, exclude_from_tally, include_tally, include_from_tally;
};

// One row of ksync's option table. Reading the option runs `apply` when the row has one, else sets `flag` or
// stores the value in `text`; a row with none of the three is a common option (KyvCLIClientCommandProperties).
// `dump` writes the row's --config-test lines at the given --config-test count; the dump follows the table's
// order. `description` is null for an option that has no line in the help of its own.
struct SyncOption {
    using Props = KyvCLISynchronizeCommandProperties;
    const wchar_t* name;  // "-D" and "-P": letter groups, which have no long form
    wchar_t letter;       // 0 when none
    std::int32_t has_arg;
    const wchar_t* value_word = nullptr;
    const wchar_t* description = nullptr;
    Setting<bool> Props::*flag = nullptr;
    Setting<std::wstring> Props::*text = nullptr;
    void (*apply)(Props&, const wchar_t* value) = nullptr;
    std::wstring (*dump)(const Props&, const SyncOption& row, int count) = nullptr;
};
std::span<const SyncOption> sync_options();
// The scanner's table of the long options, ended by an empty entry.
std::vector<option> sync_option_table();
// The name of the first row with that letter, or nullptr.
const wchar_t* long_name_of(wchar_t letter);
// The short help, or with `full` the long help with the transport and common sections.
std::wstring usage_text(bool full);

}  // namespace kyv::ksync
