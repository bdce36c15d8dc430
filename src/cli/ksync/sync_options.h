// The command line of ksync: the one table of its long options (which also gives the scanner its entries and the
// help its lines), the short letters, and KyvCLISynchronizeCommandProperties, which records every option by its
// long name together with the source and destination operands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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

// One entry of the long-option table. `description` is empty for the options whose help line comes from the
// common options (they are listed in the sections of the long help).
struct SyncOption {
    const wchar_t* name;
    wchar_t letter;  // 0 when none
    std::int32_t has_arg;
    const wchar_t* value_word = nullptr;
    const wchar_t* description = nullptr;
};
std::span<const SyncOption> sync_options();
inline constexpr wchar_t short_options[] = L"DPqcarRbudlLkKpEogtOJSnWxmIz0s8hiVv@:T:f:";
// The scanner's table, ended by an empty entry.
std::vector<option> sync_option_table();
// The long name of the first entry with that letter, or nullptr.
const wchar_t* long_name_of(wchar_t letter);
// The short help, or with `full` the long help with the transport and common sections.
std::wstring usage_text(bool full);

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
    KyvCLISynchronizeCommandProperties();

    // Records one option by its long name ("-D", "-P" and "-F" for the letter groups). A refusal is an exception
    // of the IvraException family; a null name raises IvraNullPointerException.
    void set_option(const wchar_t* name, const wchar_t* value);
    void add_source(std::wstring_view text);
    void set_destination(std::wstring_view text);

    // The --config-test dump of the operands and options.
    std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const override;

    // A flag that does not exist reads false; a text that does not exist reads empty.
    bool flag(std::wstring_view name) const;
    const Setting<bool>* find_flag(std::wstring_view name) const;
    const std::wstring& text(std::wstring_view name) const;
    const Setting<std::wstring>* find_text(std::wstring_view name) const;
    std::int32_t dry_run_file_count() const;
    std::int64_t dry_run_file_size() const;

    std::map<std::wstring, Setting<bool>, std::less<>> flags;
    std::map<std::wstring, Setting<std::wstring>, std::less<>> texts;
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

    // The first value and the number of occurrences of --filter, --exclude, --exclude-from, --include and
    // --include-from, for the dump.
    struct Tally {
        std::wstring first;
        std::uint16_t count = 0;
    };
    enum TallyIndex : std::size_t {
        filter_tally,
        exclude_tally,
        exclude_from_tally,
        include_tally,
        include_from_tally
    };
    std::array<Tally, 5> tallies;

  private:
    Setting<bool>& flag_ref(std::wstring_view name);
    void set_flag(std::wstring_view name, bool value);
    void set_if_exists(std::wstring_view name, bool value);
    void add_info_name();
    void add_rule(std::wstring_view option, std::wstring rule);
    void count_tally(TallyIndex index, const wchar_t* value);
    bool apply_delete_family(std::wstring_view name);
    bool apply_number(std::wstring_view name, const wchar_t* value);
    bool apply_text(std::wstring_view name, const wchar_t* value);
    bool name_info_ = false;
};

}  // namespace kyv::ksync
