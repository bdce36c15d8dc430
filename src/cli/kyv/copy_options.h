// The command line of kyv: its long-option table and letters, KyvCLITransferCommandProperties with one setting per
// option, the source and destination operands, and the source list file of -f.
#pragma once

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

namespace kyv::kyvcopy {

inline constexpr wchar_t options_owner[] = L"_kyv::_cli::kyv::KyvCLITransferCommandProperties";
inline constexpr wchar_t short_options[] = L"pRYgyzsSHeEdDIANqVhr:n:m:o:a:f:";

struct CopyOption {
    const wchar_t* name;
    wchar_t letter;
    std::int32_t has_arg;
};
std::span<const CopyOption> copy_options();
std::vector<option> copy_option_table();
const wchar_t* short_option_to_long(wchar_t letter);
// The usage text at the help count: 1 the short text, 2 or more the long one.
std::wstring usage_text(int help_count);

// The mode words and their numbers.
inline constexpr std::int32_t copy_mode_allcopy = 1, copy_mode_diff_strict = 4;
inline constexpr std::int32_t overwrite_force = 12;
inline constexpr std::int32_t fail_halt = 21;
std::wstring_view copy_mode_word(std::int32_t mode);
std::wstring_view overwrite_word(std::int32_t mode);
std::wstring_view fail_action_word(std::int32_t mode);

class KyvCLITransferCommandProperties : public KyvCLIClientCommandProperties {
  public:
    KyvCLITransferCommandProperties();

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
    bool flag(std::wstring_view name) const;

    std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const override;

    std::map<std::wstring, Setting<bool>, std::less<>> flags;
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

// The list of sources in a file, one path a line (lines are read whole, cut at their first CR or LF). The user
// named by the first line sets the user option when that line is remote. An empty file path:
// IvraIllegalArgumentException; a file that cannot be opened: IvraFileNotFoundException; a line that breaks the
// path rules (an empty line among them): that rule's exception.
std::unique_ptr<KyvUnicastPathList> create_from_file(const std::wstring& path, std::uint16_t default_port);

}  // namespace kyv::kyvcopy
