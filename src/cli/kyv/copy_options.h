// The command line of kyv: KyvCLITransferCommandProperties with one setting per option, the source and destination
// operands, and the source list file of -f; and the one table of its options, each row naming the member it sets or
// the rule it follows, its help line and its --config-test line.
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

namespace kyv::kyvcopy {

inline constexpr wchar_t options_owner[] = L"_kyv::_cli::kyv::KyvCLITransferCommandProperties";
inline constexpr wchar_t short_options[] = L"pRYgyzsSHeEdDIANqVhr:n:m:o:a:f:";

// The mode words and their numbers.
inline constexpr std::int32_t copy_mode_allcopy = 1, copy_mode_diff_strict = 4;
inline constexpr std::int32_t overwrite_force = 12;
inline constexpr std::int32_t fail_halt = 21;

class KyvCLITransferCommandProperties : public KyvCLIClientCommandProperties {
  public:
    // An unknown name: IvraIllegalArgumentException; a refused value: the exception of its rule.
    void set_option(const wchar_t* name, const wchar_t* value);
    void add_source_operand(std::wstring_view text);
    void set_destination_operand(std::wstring_view text);
    void set_source_file_host(std::wstring_view text);

    bool is_copy_mode_set() const noexcept { return copy_mode.assigned; }
    bool is_overwrite_set() const noexcept { return overwrite.assigned; }
    bool is_fail_action_set() const noexcept { return fail_action.assigned; }
    std::uint32_t no_diskio_number_of_files() const;
    std::uint64_t no_diskio_file_size() const;

    std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const override;

    // The switches, each named for its option.
    Setting<bool> permission, recursive, anydirs, regex, verify, compress, copy_linkfile, follow_linkdir;
    Setting<bool> dereference_src, no_emptyfile, no_emptydir, no_dotfile, no_dotdir, copy_hidden, archive_check;
    Setting<bool> quiet, no_send, overwrite_als_temp_file, preserve_win_read_only, no_out_of_order_header_messaging;
    Setting<bool> reading_dev, reading_dev_via_mmap, auto_resume, no_skip_kyv_file, no_integrity_on_resume;
    std::optional<Setting<std::wstring>> resume;
    std::optional<KyvCLINoDiskIOProperty> no_diskio;
    Setting<std::int32_t> copy_mode = by_default(copy_mode_allcopy);
    Setting<std::int32_t> overwrite = by_default(overwrite_force);
    Setting<std::int32_t> fail_action = by_default(fail_halt);
    std::optional<Setting<std::wstring>> remote_host;
    std::optional<Setting<std::uint16_t>> remote_port;
    bool port_from_host = false;
    std::optional<Setting<std::wstring>> source_file;
    Setting<std::uint32_t> transfer_expire = by_default<std::uint32_t>(0);
    std::unique_ptr<KyvUnicastPathList> sources;
    std::unique_ptr<TargetFilePath> destination;
};

// Where the help lists an option: the main list, the login options after an empty line, the sections of the long
// help; `none` for an option without a help line.
enum class CopyHelp : std::uint8_t { none, main, login, zulk, websocket, tcp, other };

// One row of kyv's option table, in the order of the help. Reading the option runs `apply` when the row has one,
// else sets `flag`; a row with neither is a common option (KyvCLIClientCommandProperties). `dump` writes the row's
// --config-test line from the --config-test count `dump_level` on; the lines stand in the order of `dump_rank`.
struct CopyOption {
    using Props = KyvCLITransferCommandProperties;
    const wchar_t* name;
    wchar_t letter;  // 0 when none
    std::int32_t has_arg;
    CopyHelp help = CopyHelp::none;
    const wchar_t* value_word = nullptr;  // the help's --name=VALUE
    const wchar_t* description = nullptr;
    Setting<bool> Props::*flag = nullptr;
    void (*apply)(Props&, const wchar_t* value) = nullptr;
    std::int32_t dump_level = 0;
    std::int32_t dump_rank = 0;
    std::wstring (*dump)(const Props&, const CopyOption& row) = nullptr;
};
std::span<const CopyOption> copy_options();
// The scanner's table, ended by an empty entry.
std::vector<option> copy_option_table();
const wchar_t* short_option_to_long(wchar_t letter);
// The usage text at the help count: 1 the short text, 2 or more the long one.
std::wstring usage_text(int help_count);

// The list of sources in a file, one path a line (lines are read whole, cut at their first CR or LF). The user
// named by the first line sets the user option when that line is remote. An empty file path:
// IvraIllegalArgumentException; a file that cannot be opened: IvraFileNotFoundException; a line that breaks the
// path rules (an empty line among them): that rule's exception.
std::unique_ptr<KyvUnicastPathList> create_from_file(const std::wstring& path, std::uint16_t default_port);

}  // namespace kyv::kyvcopy
