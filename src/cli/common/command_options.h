// The long options that every client program accepts besides its own, held in one struct and applied through one
// table that also gives the scanner its long-option entries. A program puts its own entries in front.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/getopt.h"
#include "cli/common/setting.h"
#include "cli/common/structured_setting.h"
#include "runtime/bytes.h"

namespace kyv {

class KyvCLIClientCommandProperties {
  public:
    static constexpr std::uint64_t feature_mcd = 1ull << 63;
    static constexpr std::uint64_t feature_file_io = 1ull << 62;

    KyvCLIClientCommandProperties() = default;
    virtual ~KyvCLIClientCommandProperties() = default;

    // False when `name` is not a common option. Refusals raise the exceptions of the option's rule.
    bool set_common_option(std::wstring_view name, const wchar_t* value);
    // The port of the chosen transport when an operand names none.
    std::uint16_t default_port() const;
    // The option lines of --config-test at the --config-test count.
    virtual std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const {
        return print_common_options(diagnostic_log, stat_log_option);
    }
    std::wstring print_common_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const;
    bool is_version_only() const noexcept;

    std::wstring zulk_cong_control() const { return zulk ? zulk->cong_control.value : L""; }
    std::uint16_t zulk_port() const;
    std::int64_t zulk_sending_buffer_size() const { return zulk ? zulk->sending_buffer_size.value : 104857600; }
    std::int64_t zulk_receiving_buffer_size() const { return zulk ? zulk->receiving_buffer_size.value : 209715200; }
    std::int32_t zulk_mss() const { return zulk ? zulk->mss.value : -1; }
    const std::wstring& multi_run_record_path() const;
    const std::wstring& multi_run_output_switch() const;

    std::uint64_t features = feature_mcd | feature_file_io;
    std::int32_t config_test_count = 0;
    std::int32_t help_count = 0;
    std::int32_t version_count = 0;
    std::vector<std::wstring> config_options;

    Setting<bool> config_test;
    Setting<bool> help;
    Setting<bool> version;
    Setting<std::wstring> kyv_out;
    Setting<bool> investigation;
    Setting<std::int32_t> show_config_options;
    Setting<std::int32_t> system_info;
    Setting<std::int32_t> run_host_benchmark;
    Setting<std::wstring> run_host_benchmark_categories = by_default<std::wstring>(L"all");
    Setting<std::wstring> user;
    Setting<ivra::SecretText> password;
    Setting<bool> run_lock;
    Setting<std::wstring> run_lock_file;
    Setting<bool> no_agent;
    Setting<std::wstring> config_file;
    Setting<std::wstring> diagnostic_log_file;
    Setting<std::wstring> stat_log_file;
    Setting<std::int32_t> run_time_limit = by_default(-1);
    std::optional<KyvCLIZulkProperty> zulk;
    std::optional<KyvCLIMultiRunProperty> multi_run;
    std::optional<KyvCLIRemoteOperationCallProperty> roc;
    Setting<bool> websocket;        // --wss or --ws
    Setting<bool> websocket_plain;  // --ws
    Setting<bool> wss_no_check_certificate;
    Setting<bool> ws_proxy_direct;
    Setting<std::wstring> ws_proxy;
    Setting<bool> tcp;
    Setting<std::int32_t> mcd;
    Setting<bool> fio_extension;
    Setting<bool> fio_direct;
    Setting<std::uint32_t> fio_direct_align_local;
    Setting<std::uint32_t> fio_direct_align_remote;
    Setting<std::int64_t> fio_direct_threshold;
    Setting<bool> fio_async_linux;
    Setting<std::int32_t> fio_async_max_events = by_default(32);
    Setting<std::wstring> fio_fallocate = by_default<std::wstring>(L"native");
    Setting<std::int64_t> fio_fallocate_unit = by_default<std::int64_t>(268435456);
    Setting<bool> fio_no_extension_local;
    Setting<bool> fio_no_extension_remote;
    Setting<bool> fio_extension_always;
    Setting<bool> include_conf_from_cwd;
    Setting<bool> no_earlier_serv_compat;
    Setting<bool> ident_bound_agent;
    Setting<std::wstring> ident_select;
};

// Where the help lists an option; `none` for the other spellings of an option listed under its main name.
enum class HelpSection : std::uint8_t { none, zulk, websocket, tcp, other };

// What the option lines of --config-test take from the caller.
struct DumpContext {
    std::wstring_view diagnostic_log;   // the configured diagnostic log, shown as the default of --kyv-diag
    std::wstring_view stat_log_option;  // the name under which the statistics log line is shown
};

// One common option: its name, whether it takes a value, how it is applied, its help line and its line in the
// --config-test dump. The table is in the dump's order.
struct CommonOption {
    const wchar_t* name;
    std::int32_t has_arg;
    void (*apply)(KyvCLIClientCommandProperties&, const wchar_t* value);
    HelpSection section = HelpSection::none;
    const wchar_t* value_word = nullptr;   // shown as --name=VALUE
    const wchar_t* description = nullptr;  // "\n" starts a continuation line
    std::int32_t dump_level = 0;           // the smallest --config-test count that shows the line
    std::uint64_t dump_feature = 0;        // the feature bit the line needs, or 0
    // The dump line; nullptr for an option that has none (or shares the line of another).
    std::wstring (*dump)(const KyvCLIClientCommandProperties&, const DumpContext&) = nullptr;
};
std::span<const CommonOption> common_options();

// One help line: `head` (such as "  -v, --verbose") padded to column 31, then the description, whose further
// lines are indented to column 31. A head that reaches column 31 puts the description on the next line.
std::wstring help_line(std::wstring_view head, std::wstring_view description);
// The head of a --config-test line: " " and the name padded to 15 columns (a longer name followed by a blank),
// then ": ".
std::wstring dump_label(std::wstring_view name);
// "enable" or "disable".
std::wstring enable_word(bool on);
// The help lines of the common options of one section, in table order, each headed "  --name[=VALUE]".
std::wstring common_options_help(HelpSection section);

// The scanner's long-option table: the program's entries first, then every common option with `common_val`
// (the program hands those names to set_common_option), then the end record.
std::vector<option> long_option_table(std::span<const option> program_options, std::int32_t common_val);

// The scanner's answer 0 (a long option) at `index` of `table`: its name and `value` through `set`. An entry the
// table does not hold ("Unknown option") or a value that `set` refuses ("invalid value of option -- NAME") ends
// the process with the usage status.
void set_long_option(std::span<const option> table, std::int32_t index, const wchar_t* value,
                     const std::function<void(const wchar_t* name, const wchar_t* value)>& set);

// Overwrites the values of --password in the process's own argument vector once they have been copied, so that
// the process list does not show them. Only the options are looked at: arguments from `first_operand` on (the
// scanner's optind once it has returned -1) are operands and stay as they are.
void hide_secret_arguments(int argc, char** argv, int first_operand = -1);
// Zeroes the same values in a wide copy of the arguments once the options have been read from it.
void hide_secret_arguments(std::vector<std::wstring>& arguments, int first_operand = -1);

// What a program's main does first: takes the arguments as wide text, hides the values of --password from the
// process list, then runs `entry` with a wide, null-terminated argument vector and returns its exit code. An
// exception that leaves `entry` is reported ("application unexpectedly stopped") and ends the program with 189.
using WideEntry = int (*)(int argc, wchar_t** argv);
// Zeroes the --password values in the wide arguments of run_with_wide_arguments; the entry calls it once its
// options are read (`first_operand` is the index of the first operand).
void forget_secret_arguments(int first_operand);
int run_with_wide_arguments(int argc, char** argv, WideEntry entry);

}  // namespace kyv
