#include "cli/ksync/sync_options.h"

#include <algorithm>
#include <cwchar>
#include <limits>

#include "base/number_in_bytes_or_bits.h"
#include "base/owner_group_map.h"
#include "base/terminal_logger.h"
#include "driver/transfer/common/filter_rules.h"
#include "runtime/exception.h"

namespace kyv::ksync {
namespace {

using driver::transfer::filter::KyvdTransferFileFilter;
using driver::transfer::filter::KyvdTransferFileFilterMergeFile;
using P = KyvCLISynchronizeCommandProperties;
using Row = SyncOption;

constexpr auto none = no_argument;
constexpr auto req = required_argument;

const wchar_t* required(const wchar_t* value) {
    if (value == nullptr) throw ivra::IvraNullPointerException(options_owner);
    return value;
}

// The standard library's conversion to 64 bits, refused outside the signed 32-bit range.
std::int32_t int32_value(const wchar_t* value) {
    const std::int64_t v = decimal_signed(required(value));
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw ivra::IvraIllegalArgumentException(options_owner);
    return static_cast<std::int32_t>(v);
}

// ---- The rules of the options that do more than set their switch or store their text.

void add_info_name(P& p) {
    if (p.info_has_name) return;
    p.info_has_name = true;
    p.info.assign(p.info.value.empty() ? std::wstring(L"name") : p.info.value + L",name");
}

void add_rule(P& p, std::wstring_view option, std::wstring rule) {
    if (p.filters)
        p.filters->add_values(std::move(rule));
    else
        p.filters = KyvCLIFiltersProperty::create(std::wstring(option), std::move(rule));
}

void count(P::Tally& t, const wchar_t* value) {
    if (t.count == 0) t.first = value;
    if (t.count < std::numeric_limits<std::uint16_t>::max()) ++t.count;
}

// --delete: the timing is --delete-during unless one was chosen.
void plain_delete(P& p) {
    p.delete_extraneous.assign(true);
    if (!p.delete_before.value && !p.delete_delay.value && !p.delete_after.value) p.delete_during.assign(true);
}

// A --delete-WHEN option: that timing, and --delete, and none of the other timings.
template <Setting<bool> P::*when>
void delete_timing(P& p, const wchar_t*) {
    for (const auto timing : {&P::delete_before, &P::delete_during, &P::delete_delay, &P::delete_after})
        (p.*timing).assign(timing == when);
    p.delete_extraneous.assign(true);
}

template <Setting<bool> P::*flag>
void clear(P& p, const wchar_t*) {
    (p.*flag).assign(false);
}

// --super and --no-super: the later one wins.
template <Setting<bool> P::*flag, Setting<bool> P::*other>
void exclusive(P& p, const wchar_t*) {
    (p.*flag).assign(true);
    if ((p.*other).value) (p.*other).assign(false);
}

// Accepted for compatibility; what it asks for is what happens anyway.
void accept(P&, const wchar_t*) {}

void refuse(P&, const wchar_t*) {
    throw ivra::IvraIllegalArgumentException(options_owner);
}

void common_log_file(P& p, const wchar_t* value) {
    p.set_common_option(L"log-file", value);
}

void common_stat_log_file(P& p, const wchar_t* value) {
    p.set_common_option(L"stat-log-file", value);
}

void add_verbose(P& p, const wchar_t*) {
    if (p.verbose)
        p.verbose->assign(static_cast<std::uint16_t>(p.verbose->value + 1));
    else
        p.verbose = assigned_default<std::uint16_t>(1);
}

void set_inplace(P& p, const wchar_t*) {
    p.inplace.assign(true);
    if (!p.partial_dir.value.empty())
        throw ivra::IvraIllegalArgumentException(options_owner, L"--inplace cannot be used with --partial-dir");
}

void set_partial_dir(P& p, const wchar_t* value) {
    p.partial_dir.assign(required(value));
    if (*value != L'\0' && p.inplace.value)
        throw ivra::IvraIllegalArgumentException(options_owner, L"--inplace cannot be used with --partial-dir");
}

void set_itemize_changes(P& p, const wchar_t*) {
    p.itemize_changes.assign(true);
    add_info_name(p);
}

void add_one_file_system(P& p, const wchar_t*) {
    p.one_file_system.assign(static_cast<std::uint16_t>(std::min(p.one_file_system.value + 1, 2)));
}

void add_kyv_exclude(P& p, const wchar_t*) {
    if (p.kyv_exclude.value >= 2) {
        KyvTerminalLogger::print_text(false, L"Redundant --kyv-exclude options will be ignored.");
        return;
    }
    p.kyv_exclude.assign(static_cast<std::uint16_t>(p.kyv_exclude.value + 1));
    add_rule(p, L"kyv-exclude", KyvdTransferFileFilter::parse_rule(L"-H"));
}

// --info and --debug add to what was given before.
template <Setting<std::wstring> P::*text>
void append(P& p, const wchar_t* value) {
    auto& t = p.*text;
    const std::wstring v = required(value);
    t.assign(t.value.empty() ? v : t.value + L"," + v);
}

void set_files_from(P& p, const wchar_t* value) {
    p.files_from.assign(required(value));
    p.relative.assign(true);
    p.dirs.assign(true);
}

void set_out_format(P& p, const wchar_t* value) {
    p.out_format.assign(required(value));
    add_info_name(p);
}

// --usermap and --groupmap exclude --chown.
template <bool users>
void set_map(P& p, const wchar_t* value) {
    KyvuUnixOwnerGroupMapsParser::validate(required(value), users);
    if (p.chown.assigned)
        throw ivra::IvraIllegalStateException(options_owner, users ? L"--usermap : --chown option already set."
                                                                   : L"--groupmap : --chown option already set.");
    (users ? p.usermap : p.groupmap).assign(value);
}

void set_chown(P& p, const wchar_t* value) {
    (void)KyvuUnixOwnerGroupSpecifier::create_from(required(value));
    if (p.usermap.assigned)
        throw ivra::IvraIllegalStateException(options_owner, L"--chown : --usermap option already set.");
    if (p.groupmap.assigned)
        throw ivra::IvraIllegalStateException(options_owner, L"--chown : --groupmap option already set.");
    p.chown.assign(value);
}

// --filter, --exclude and --include add one rule each.
template <P::Tally P::*tally, bool exclude, bool include>
void add_filter_rule(P& p, const wchar_t* value) {
    const std::wstring rule = KyvdTransferFileFilter::parse_rule(required(value), exclude, include);
    add_rule(p, exclude ? L"exclude" : include ? L"include" : L"filter", rule);
    count(p.*tally, value);
}

// --exclude-from and --include-from add the rules of a file.
template <P::Tally P::*tally, bool exclude>
void add_rule_file(P& p, const wchar_t* value) {
    auto file =
        KyvdTransferFileFilterMergeFile::open(required(value), exclude ? KyvdTransferFileFilterMergeFile::exclude_list
                                                                       : KyvdTransferFileFilterMergeFile::include_list);
    while (file->has_next()) add_rule(p, exclude ? L"exclude-from" : L"include-from", file->next());
    count(p.*tally, value);
}

void set_dry_run_spec(P& p, const wchar_t* value) {
    if (p.dry_run_spec)
        p.dry_run_spec->parse(required(value));
    else
        p.dry_run_spec = KyvCLINoDiskIOProperty::create(required(value));
}

void set_max_delete(P& p, const wchar_t* value) {
    p.max_delete = assigned_default(int32_value(value));
}

void set_modify_window(P& p, const wchar_t* value) {
    const std::int32_t v = int32_value(value);
    p.modify_window.assign(v);  // stored before the test
    if (v < 0) throw ivra::IvraIllegalArgumentException(options_owner);
}

void set_compress_level(P& p, const wchar_t* value) {
    const std::int32_t v = int32_value(value);
    // Levels outside the deflate range would reach the compressor unchecked.
    if (v < -1 || v > 9) throw ivra::IvraIllegalArgumentException(options_owner);
    p.compress_level.assign(v);
}

void set_stop_after(P& p, const wchar_t* value) {
    p.stop_after.assign(int32_value(value));
}

// --max-size, --min-size and --bwlimit: a size with an optional unit; the rate in KiB when it has none.
template <std::optional<Setting<std::int64_t>> P::*size, int unit>
void set_size(P& p, const wchar_t* value) {
    p.*size = assigned_default(KyvuNumberInBytesOrBits::parse_number_in_varsk_format(required(value), unit));
}

// ---- The --config-test lines.

// A value line: given, "- [default]" or, for a value that no option created, "-".
template <class T>
std::wstring value_line(std::wstring_view name, std::wstring_view conversion, const Setting<T>* s) {
    std::wstring line = dump_label(name);
    if (s == nullptr) return line + L"-\n";
    if (s->assigned) return line + ivra::format_printf(conversion, s->value) + L"\n";
    return line + L"- [" + ivra::format_printf(conversion, s->value) + L"]\n";
}

template <class T>
std::wstring value_line(std::wstring_view name, std::wstring_view conversion, const std::optional<Setting<T>>& s) {
    return value_line(name, conversion, s ? &*s : nullptr);
}

std::wstring switch_line(const P& p, const Row& row, int) {
    return dump_label(row.name) + enable_word((p.*row.flag).value) + L"\n";
}

std::wstring text_line(const P& p, const Row& row, int) {
    const auto& t = p.*row.text;
    return dump_label(row.name) + (t.assigned ? t.value : L"-") + L"\n";
}

std::wstring dry_run_line(const P& p, const Row& row, int) {
    const std::wstring on = enable_word(p.dry_run_spec.has_value() || p.dry_run.value);
    if (p.dry_run_file_count() == 0 && p.dry_run_file_size() == 0) return dump_label(row.name) + on + L"\n";
    return dump_label(row.name) + ivra::format_printf(L"%ls [%ld files, size %lld]\n", on,
                                                      static_cast<long>(p.dry_run_file_count()),
                                                      static_cast<long long>(p.dry_run_file_size()));
}

std::wstring one_file_system_line(const P& p, const Row& row, int) {
    if (p.one_file_system.value == 0) return dump_label(row.name) + L"disable\n";
    return dump_label(row.name) +
           ivra::format_printf(L"%ls (create_boundary_dir=%d)\n", L"enable", p.one_file_system.value == 1 ? 1 : 0);
}

std::wstring kyv_exclude_line(const P& p, const Row& row, int) {
    return dump_label(row.name) + enable_word(p.kyv_exclude.value != 0) + L"\n";
}

template <P::Tally P::*tally>
std::wstring tally_line(const P& p, const Row& row, int) {
    const P::Tally& t = p.*tally;
    std::wstring line = dump_label(row.name);
    if (t.count == 0) return line + L"-\n";
    if (t.count == 1) return line + t.first + L"\n";
    const std::wstring one(row.name);
    return line + ivra::format_printf(L"%ls (other %u %ls)\n", t.first, static_cast<unsigned>(t.count - 1),
                                      t.count == 2 ? one : one + L"s");
}

// The last rule option's line, and at level 2 every rule.
std::wstring include_from_lines(const P& p, const Row& row, int count) {
    std::wstring out = tally_line<&P::include_from_tally>(p, row, count);
    if (count > 1 && p.filters && !p.filters->rules.empty()) {
        out += ivra::format_printf(L" filters\t    : num=%zu\n", p.filters->rules.size());
        for (std::size_t i = 0; i < p.filters->rules.size(); ++i)
            out += ivra::format_printf(L" filter[%zu]\t : %ls\n", i, p.filters->at(i));
    }
    return out;
}

std::wstring max_delete_line(const P& p, const Row& row, int) {
    return value_line(row.name, L"%ld", p.max_delete);
}
template <std::optional<Setting<std::int64_t>> P::*size>
std::wstring size_line(const P& p, const Row& row, int) {
    return value_line(row.name, size == &P::bwlimit ? L"%llu" : L"%lld", p.*size);
}
template <Setting<std::int32_t> P::*number>
std::wstring number_line(const P& p, const Row& row, int) {
    return value_line(row.name, L"%ld", &(p.*number));
}
std::wstring out_format_line(const P& p, const Row& row, int) {
    return value_line(row.name, L"%ls", &p.out_format);
}

// The rows in the order of the help and the dump. --verbose heads the dump and --stop-after ends it
// (print_options writes those two); the common options write their own lines after these.
// clang-format off
const Row table[] = {
    {L"info", 0, req, L"FLAGS", L"fine-grained informational verbosity", nullptr, &P::info, append<&P::info>, text_line},
    {L"debug", 0, req, L"FLAGS", L"fine-grained debug verbosity", nullptr, &P::debug, append<&P::debug>},
    {L"quiet", L'q', none, nullptr, L"suppress non-error messages", &P::quiet, nullptr, nullptr, switch_line},
    {L"checksum", L'c', none, nullptr, L"skip based on checksum, not mod-time & size", &P::checksum, nullptr, nullptr, switch_line},
    {L"archive", L'a', none, nullptr, L"archive mode; equals -rlptgoD (no -H,-A,-X)", &P::archive, nullptr, nullptr, switch_line},
    {L"recursive", L'r', none, nullptr, L"recurse into directories", &P::recursive, nullptr, nullptr, switch_line},
    {L"no-recursive", 0, none, nullptr, L"turn off --recursive (also --no-r)", nullptr, nullptr, clear<&P::recursive>},
    {L"no-r", 0, none, nullptr, nullptr, nullptr, nullptr, clear<&P::recursive>},
    {L"relative", L'R', none, nullptr, L"use relative path names", &P::relative, nullptr, nullptr, switch_line},
    {L"no-relative", 0, none, nullptr, L"turn off --relative (also --no-R)", nullptr, nullptr, clear<&P::relative>},
    {L"no-R", 0, none, nullptr, nullptr, nullptr, nullptr, clear<&P::relative>},
    {L"no-implied-dirs", 0, none, nullptr, L"don't send implied dirs with --relative", &P::no_implied_dirs, nullptr, nullptr, switch_line},
    {L"backup", L'b', none, nullptr, L"make backups (see --suffix & --backup-dir)", &P::backup, nullptr, nullptr, switch_line},
    {L"backup-dir", 0, req, L"DIR", L"make backups into hierarchy based in DIR", nullptr, &P::backup_dir, nullptr, text_line},
    {L"suffix", 0, req, L"SUFFIX", L"backup suffix (default ~ w/o --backup-dir)", nullptr, &P::suffix, nullptr, text_line},
    {L"update", L'u', none, nullptr, L"skip files that are newer on the receiver", &P::update, nullptr, nullptr, switch_line},
    {L"inplace", 0, none, nullptr, L"update destination files in-place", &P::inplace, nullptr, set_inplace, switch_line},
    {L"dirs", L'd', none, nullptr, L"transfer directories without recursing", &P::dirs, nullptr, nullptr, switch_line},
    {L"no-dirs", 0, none, nullptr, L"turn off --dirs (also --no-d)", nullptr, nullptr, clear<&P::dirs>},
    {L"no-d", 0, none, nullptr, nullptr, nullptr, nullptr, clear<&P::dirs>},
    {L"links", L'l', none, nullptr, L"copy symlinks as symlinks", &P::links, nullptr, nullptr, switch_line},
    {L"copy-links", L'L', none, nullptr, L"transform symlink into referent file/dir", &P::copy_links, nullptr, nullptr, switch_line},
    {L"copy-unsafe-links", 0, none, nullptr, L"only \"unsafe\" symlinks are transformed", &P::copy_unsafe_links, nullptr, nullptr, switch_line},
    {L"safe-links", 0, none, nullptr, L"ignore symlinks that point outside the tree", &P::safe_links, nullptr, nullptr, switch_line},
    {L"copy-dirlinks", L'k', none, nullptr, L"transform symlink to dir into referent dir", &P::copy_dirlinks, nullptr, nullptr, switch_line},
    {L"keep-dirlinks", L'K', none, nullptr, L"treat symlinked dir on receiver as dir", &P::keep_dirlinks, nullptr, nullptr, switch_line},
    {L"perms", L'p', none, nullptr, L"preserve permissions", &P::perms, nullptr, nullptr, switch_line},
    {L"executability", L'E', none, nullptr, L"preserve executability", &P::executability, nullptr, nullptr, switch_line},
    {L"chmod", 0, req, L"CHMOD", L"affect file and/or directory permissions", nullptr, &P::chmod, nullptr, text_line},
    {L"owner", L'o', none, nullptr, L"preserve owner (super-user only)", &P::owner, nullptr, nullptr, switch_line},
    {L"group", L'g', none, nullptr, L"preserve group", &P::group, nullptr, nullptr, switch_line},
    {L"devices", 0, none, nullptr, L"preserve device files (super-user only)", &P::devices, nullptr, nullptr, switch_line},
    {L"specials", 0, none, nullptr, L"preserve special files", &P::specials, nullptr, nullptr, switch_line},
    {L"-D", L'D', none, nullptr, nullptr, &P::letters_D, nullptr, nullptr, switch_line},
    {L"times", L't', none, nullptr, L"preserve modification times", &P::times, nullptr, nullptr, switch_line},
    {L"omit-dir-times", L'O', none, nullptr, L"omit directories from --times", &P::omit_dir_times, nullptr, nullptr, switch_line},
    {L"omit-link-times", L'J', none, nullptr, L"omit symlinks from --times", &P::omit_link_times, nullptr, nullptr, switch_line},
    {L"super", 0, none, nullptr, L"receiver attempts super-user activities", &P::super, nullptr, exclusive<&P::super, &P::no_super>, switch_line},
    {L"no-super", 0, none, nullptr, L"receiver does not attempt super-user activities", &P::no_super, nullptr, exclusive<&P::no_super, &P::super>, switch_line},
    {L"dry-run", L'n', none, nullptr, L"perform a trial run without writing any file", &P::dry_run, nullptr, nullptr, dry_run_line},
    {L"dry-run-spec", 0, req, L"SPEC", L"use given SPEC on the trial run\nThe form of SPEC is 'NUM_FILES:FILE_SIZE'.", nullptr, nullptr, set_dry_run_spec},
    {L"auto-rerun", 0, none, nullptr, L"rerun automatically due to network failures", &P::auto_rerun, nullptr, nullptr, switch_line},
    {L"whole-file", L'W', none, nullptr, L"copy files whole (w/o delta-xfer algorithm)", &P::whole_file, nullptr, nullptr, switch_line},
    {L"one-file-system", L'x', none, nullptr, L"don't cross filesystem boundaries", nullptr, nullptr, add_one_file_system, one_file_system_line},
    {L"existing", 0, none, nullptr, L"skip creating new files on receiver", &P::existing, nullptr, nullptr, switch_line},
    {L"ignore-existing", 0, none, nullptr, L"skip updating files that exist on receiver", &P::ignore_existing, nullptr, nullptr, switch_line},
    {L"del", 0, none, nullptr, L"an alias for --delete-during", nullptr, nullptr, delete_timing<&P::delete_during>},
    {L"delete", 0, none, nullptr, L"delete extraneous files from dest dirs", &P::delete_extraneous, nullptr, [](P& p, const wchar_t*) { plain_delete(p); }, switch_line},
    {L"delete-before", 0, none, nullptr, L"receiver deletes before transfer, not during", &P::delete_before, nullptr, delete_timing<&P::delete_before>, switch_line},
    {L"delete-during", 0, none, nullptr, L"receiver deletes during the transfer", &P::delete_during, nullptr, delete_timing<&P::delete_during>, switch_line},
    {L"delete-delay", 0, none, nullptr, L"find deletions during, delete after", &P::delete_delay, nullptr, delete_timing<&P::delete_delay>, switch_line},
    {L"delete-after", 0, none, nullptr, L"receiver deletes after transfer, not during", &P::delete_after, nullptr, delete_timing<&P::delete_after>, switch_line},
    {L"delete-excluded", 0, none, nullptr, L"also delete excluded files from dest dirs", &P::delete_excluded, nullptr, [](P& p, const wchar_t*) { p.delete_excluded.assign(true); plain_delete(p); }, switch_line},
    {L"ignore-missing-args", 0, none, nullptr, nullptr, nullptr, nullptr, refuse},
    {L"ignore-errors", 0, none, nullptr, L"accepted; deletes go on after I/O errors anyway", nullptr, nullptr, accept},
    {L"force", 0, none, nullptr, L"force deletion of directories even if not empty", &P::force, nullptr, nullptr, switch_line},
    {L"max-delete", 0, req, L"NUM", L"don't delete more than NUM files", nullptr, nullptr, set_max_delete, max_delete_line},
    {L"max-size", 0, req, L"SIZE", L"don't transfer any file larger than SIZE", nullptr, nullptr, set_size<&P::max_size, 0>, size_line<&P::max_size>},
    {L"min-size", 0, req, L"SIZE", L"don't transfer any file smaller than SIZE", nullptr, nullptr, set_size<&P::min_size, 0>, size_line<&P::min_size>},
    {L"partial", 0, none, nullptr, L"keep partially transferred files", &P::partial, nullptr, nullptr, switch_line},
    {L"partial-dir", 0, req, L"DIR", L"put a partially transferred file into DIR", nullptr, &P::partial_dir, set_partial_dir, text_line},
    {L"prune-empty-dirs", L'm', none, nullptr, L"prune empty directory chains from file-list", &P::prune_empty_dirs, nullptr, nullptr, switch_line},
    {L"numeric-ids", 0, none, nullptr, L"don't map uid/gid values by user/group name", &P::numeric_ids, nullptr, nullptr, switch_line},
    {L"usermap", 0, req, L"STRING", L"custom username mapping", nullptr, &P::usermap, set_map<true>, text_line},
    {L"groupmap", 0, req, L"STRING", L"custom groupname mapping", nullptr, &P::groupmap, set_map<false>, text_line},
    {L"chown", 0, req, L"USER:GROUP", L"simple username/groupname mapping", nullptr, &P::chown, set_chown, text_line},
    {L"ignore-times", L'I', none, nullptr, L"don't skip files that match size and time", &P::ignore_times, nullptr, nullptr, switch_line},
    {L"size-only", 0, none, nullptr, L"skip files that match in size", &P::size_only, nullptr, nullptr, switch_line},
    {L"modify-window", L'@', req, L"NUM", L"set the accuracy for mod-time comparisons", nullptr, nullptr, set_modify_window, number_line<&P::modify_window>},
    {L"temp-dir", L'T', req, L"DIR", L"create temporary files in directory DIR", nullptr, &P::temp_dir, nullptr, text_line},
    {L"compress", L'z', none, nullptr, L"compress file data during the transfer", &P::compress, nullptr, nullptr, switch_line},
    {L"compress-level", 0, req, L"NUM", L"explicitly set compression level (-1 to 9)", nullptr, nullptr, set_compress_level, number_line<&P::compress_level>},
    {L"kyv-exclude", 0, none, nullptr, L"exclude files such as .kyv.out", nullptr, nullptr, add_kyv_exclude, kyv_exclude_line},
    {L"filter", L'f', req, L"RULE", L"add a file-filtering RULE", nullptr, nullptr, add_filter_rule<&P::filter_tally, false, false>, tally_line<&P::filter_tally>},
    {L"exclude", 0, req, L"PATTERN", L"exclude files matching PATTERN", nullptr, nullptr, add_filter_rule<&P::exclude_tally, true, false>, tally_line<&P::exclude_tally>},
    {L"exclude-from", 0, req, L"FILE", L"read exclude patterns from FILE", nullptr, nullptr, add_rule_file<&P::exclude_from_tally, true>, tally_line<&P::exclude_from_tally>},
    {L"include", 0, req, L"PATTERN", L"don't exclude files matching PATTERN", nullptr, nullptr, add_filter_rule<&P::include_tally, false, true>, tally_line<&P::include_tally>},
    {L"include-from", 0, req, L"FILE", L"read include patterns from FILE", nullptr, nullptr, add_rule_file<&P::include_from_tally, false>, include_from_lines},
    {L"files-from", 0, req, L"FILE", L"read list of source-file names from FILE", nullptr, &P::files_from, set_files_from, text_line},
    {L"from0", L'0', none, nullptr, L"accepted; list lines always end at a line end", nullptr, nullptr, accept},
    {L"stats", 0, none, nullptr, L"give some file-transfer stats", &P::stats, nullptr, nullptr, switch_line},
    {L"human-readable", L'h', none, nullptr, L"output numbers in a human-readable format\n(alone, without operands: this help)", &P::human_readable, nullptr, nullptr, switch_line},
    {L"progress", 0, none, nullptr, L"show progress during transfer", &P::progress, nullptr, nullptr, switch_line},
    {L"-P", L'P', none, nullptr, nullptr, &P::letters_P, nullptr, nullptr, switch_line},
    {L"itemize-changes", L'i', none, nullptr, L"output a change-summary for all updates", &P::itemize_changes, nullptr, set_itemize_changes, switch_line},
    {L"out-format", 0, req, L"FORMAT", L"output updates using the specified FORMAT", nullptr, nullptr, set_out_format, out_format_line},
    {L"log-file", 0, req, L"FILE", L"log what we're doing to the specified FILE", nullptr, &P::log_file, nullptr, text_line},
    {L"bwlimit", 0, req, L"RATE", L"limit socket I/O bandwidth (KiB/s without a unit)", nullptr, nullptr, set_size<&P::bwlimit, 1>, size_line<&P::bwlimit>},
    {L"stop-after", 0, req, L"MINS", L"stop copying after MINS minutes have elapsed", nullptr, nullptr, set_stop_after},
    {L"time-limit", 0, req, L"MINS", L"an alias for --stop-after", nullptr, nullptr, set_stop_after},
    {L"stop-at", 0, req, L"y-m-dTh:m", L"stop copying when the wall-clock reaches this", nullptr, &P::stop_at, nullptr, text_line},
    {L"version", L'V', none, nullptr, L"print the version + other info and exit"},
    {L"verbose", L'v', none, nullptr, L"increase verbosity", nullptr, nullptr, add_verbose},
    {L"help", 0, none, nullptr, L"show this help (twice: the long help)"},
    {L"zulk", 0, none}, {L"wss", 0, none}, {L"mcd", 0, req}, {L"user", 0, req}, {L"password", 0, req},
    {L"no-agent", 0, none}, {L"ident-bound-agent", 0, none}, {L"ident-select", 0, req}, {L"config-test", 0, none},
    {L"system-info", 0, none}, {L"run-host-benchmark", 0, none}, {L"run-host-benchmark-categories", 0, req},
    {L"config-file", 0, req}, {L"config-option", 0, req}, {L"show-config-options", 0, none},
    {L"kyv-stat-log-file", 0, req, nullptr, nullptr, nullptr, nullptr, common_stat_log_file},
    {L"kyv-out", 0, req}, {L"kyv-diag", 0, req}, {L"investigation", 0, none}, {L"multi-run", 0, req},
    {L"zulk-cong", 0, req}, {L"zulk-mss", 0, req}, {L"zulk-sndbuf", 0, req}, {L"zulk-rcvbuf", 0, req},
    {L"udp", 0, req}, {L"ws", 0, none}, {L"wss-no-check-certificate", 0, none}, {L"ws-proxy-direct", 0, none},
    {L"ws-proxy", 0, req}, {L"tcp", 0, none}, {L"configtest", 0, none}, {L"configfile", 0, req},
    {L"kyv-logfile", 0, req, nullptr, nullptr, nullptr, nullptr, common_log_file},
    {L"kyv-statlogfile", 0, req, nullptr, nullptr, nullptr, nullptr, common_stat_log_file},
    {L"include-conf-from-cwd", 0, none}, {L"no-earlier-serv-compat", 0, none},
    {L"kyv-log-file", 0, req, nullptr, nullptr, nullptr, nullptr, common_log_file},
};
// clang-format on

bool is_letter_group(const Row& row) {
    return row.name[0] == L'-';
}

}  // namespace

std::span<const SyncOption> sync_options() {
    return table;
}

std::vector<option> sync_option_table() {
    std::vector<option> out;
    out.reserve(std::size(table) + 1);
    for (const auto& o : table)
        if (!is_letter_group(o)) out.push_back({o.name, o.has_arg, nullptr, static_cast<std::int32_t>(o.letter)});
    out.push_back({});
    return out;
}

const wchar_t* long_name_of(wchar_t letter) {
    for (const auto& o : table)
        if (o.letter == letter && letter != 0) return o.name;
    return nullptr;
}

std::wstring usage_text(bool full) {
    std::wstring out =
        L"Local  : ksync [OPTION]... SRC [SRC]... DEST\n"
        L"\n"
        L"Remote : \n"
        L"  Push : ksync [OPTION]... SRC [SRC]... [USER@]HOST[:PORT]:DEST\n"
        L"  Pull : ksync [OPTION]... [USER@]HOST[:PORT]:SRC [:SRC]... DEST\n"
        L"\n"
        L"A file copying tool to synchronize.\n"
        L"\n";
    std::vector<std::wstring_view> shown;
    for (const auto& o : table) {
        if (o.description == nullptr) continue;
        std::wstring head = o.letter != 0 ? std::wstring(L"  -") + o.letter + L", --" : L"      --";
        head += o.name;
        if (o.value_word != nullptr) head += std::wstring(L"=") + o.value_word;
        out += help_line(head, o.description);
        shown.push_back(o.name);
    }
    const auto in_table = [](std::wstring_view name) {
        return std::any_of(std::begin(table), std::end(table), [&](const SyncOption& o) { return name == o.name; });
    };
    const auto common_line = [&](const CommonOption& c) {
        std::wstring head = L"      --" + std::wstring(c.name);
        if (c.value_word != nullptr) head += L"=" + std::wstring(c.value_word);
        shown.push_back(c.name);
        return help_line(head, c.description);
    };
    for (const wchar_t* name : {L"user", L"password", L"mcd"})
        for (const auto& c : common_options())
            if (name == std::wstring_view(c.name) && c.description != nullptr) out += common_line(c);
    if (!full) return out + L"\nPlease type '-hh' for more details of transport options and other options.\n";
    const std::pair<HelpSection, const wchar_t*> sections[] = {{HelpSection::zulk, L"Zulk options:"},
                                                               {HelpSection::websocket, L"WS/WSS options:"},
                                                               {HelpSection::tcp, L"TCP options:"},
                                                               {HelpSection::other, L"Other options:"}};
    for (const auto& [section, title] : sections) {
        out += L"\n" + std::wstring(title) + L"\n";
        for (const auto& c : common_options()) {
            if (c.section != section || c.description == nullptr || !in_table(c.name)) continue;
            if (std::find(shown.begin(), shown.end(), std::wstring_view(c.name)) != shown.end()) continue;
            std::wstring head = L"  --" + std::wstring(c.name);
            if (c.value_word != nullptr) head += L"=" + std::wstring(c.value_word);
            out += help_line(head, c.description);
        }
        if (section == HelpSection::other) {
            out += help_line(L"  --kyv-stat-log-file=FILE", L"write the statistics log into FILE");
            out += help_line(L"  --kyv-log-file=FILE", L"write the diagnostic log into FILE (as --kyv-diag)");
        }
    }
    return out;
}

void KyvCLIFiltersProperty::parse(std::wstring_view) const {
    throw ivra::IvraRuntimeException(L"_kyv::_cli::ksync::KyvCLIFiltersProperty");
}

const std::wstring& KyvCLIFiltersProperty::at(std::size_t index) const {
    if (index >= rules.size()) throw ivra::IvraIllegalStateException(L"_kyv::_cli::ksync::KyvCLIFiltersProperty");
    return rules[index];
}

std::int32_t KyvCLISynchronizeCommandProperties::dry_run_file_count() const {
    if (!dry_run_spec) return 0;
    if (!dry_run_spec->number_of_files.assigned)
        throw ivra::IvraIllegalStateException(KYV_PROP_OWNER(L"KyvCLINoDiskIOProperty"));
    return static_cast<std::int32_t>(dry_run_spec->number_of_files.value);
}

std::int64_t KyvCLISynchronizeCommandProperties::dry_run_file_size() const {
    if (!dry_run_spec) return 0;
    if (!dry_run_spec->file_size.assigned)
        throw ivra::IvraIllegalStateException(KYV_PROP_OWNER(L"KyvCLINoDiskIOProperty"));
    return static_cast<std::int64_t>(dry_run_spec->file_size.value);
}

void KyvCLISynchronizeCommandProperties::set_option(const wchar_t* name_text, const wchar_t* value) {
    if (name_text == nullptr) throw ivra::IvraNullPointerException(options_owner);
    const std::wstring_view name = name_text;
    const auto row = std::find_if(std::begin(table), std::end(table), [&](const Row& r) { return name == r.name; });
    if (row == std::end(table) || (row->apply == nullptr && row->flag == nullptr && row->text == nullptr)) {
        if (!set_common_option(name, value)) throw ivra::IvraIllegalArgumentException(options_owner);
    } else if (row->apply != nullptr) {
        row->apply(*this, value);
    } else if (row->flag != nullptr) {
        (this->*row->flag).assign(true);
    } else {
        (this->*row->text).assign(required(value));
    }
}

std::wstring KyvCLISynchronizeCommandProperties::print_options(std::wstring_view diagnostic_log,
                                                               std::wstring_view) const {
    const int n = config_test_count;
    std::wstring out;
    if (n > 0) {
        if (!sources) throw ivra::IvraIllegalStateException(options_owner);
        out += L"-- [Sources] ---------------------------------------------------------------\n";
        sources->rewind();
        while (sources->has_next()) out += L" " + sources->next().print_text();
        out += L"-- [Destination] -----------------------------------------------------------\n";
        if (destination) out += L" " + destination->print_text();
    }
    out += L"-- [Command Options] -------------------------------------------------------\n";
    if (n > 0) {
        out += value_line(L"verbose", L"%lu", verbose);
        for (const auto& row : table)
            if (row.dump != nullptr) out += row.dump(*this, row, n);
        out += value_line(L"stop-after", L"%ld", &stop_after);
    }
    return out + print_common_options(diagnostic_log, L"kyv-stat-log-file");
}

void KyvCLISynchronizeCommandProperties::add_source(std::wstring_view text) {
    if (!sources) throw ivra::IvraIllegalStateException(options_owner);
    sources->add_path(text, default_port(), false);
    if (sources->size() == 1 && sources->first().remote && !sources->first().user.empty())
        set_common_option(L"user", sources->first().user.c_str());
}

void KyvCLISynchronizeCommandProperties::set_destination(std::wstring_view text) {
    destination = std::make_unique<TargetFilePath>(text, default_port(), false, true);
    if (sources && sources->has_first() && !sources->first().remote && !destination->user.empty())
        set_common_option(L"user", destination->user.c_str());
}

}  // namespace kyv::ksync
