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

constexpr auto none = no_argument;
constexpr auto req = required_argument;

// clang-format off
const SyncOption table[] = {
    {L"info", 0, req, L"FLAGS", L"fine-grained informational verbosity"},
    {L"debug", 0, req, L"FLAGS", L"fine-grained debug verbosity"},
    {L"quiet", L'q', none, nullptr, L"suppress non-error messages"},
    {L"checksum", L'c', none, nullptr, L"skip based on checksum, not mod-time & size"},
    {L"archive", L'a', none, nullptr, L"archive mode; equals -rlptgoD (no -H,-A,-X)"},
    {L"recursive", L'r', none, nullptr, L"recurse into directories"},
    {L"no-recursive", 0, none, nullptr, L"turn off --recursive (also --no-r)"},
    {L"no-r", 0, none},
    {L"relative", L'R', none, nullptr, L"use relative path names"},
    {L"no-relative", 0, none, nullptr, L"turn off --relative (also --no-R)"},
    {L"no-R", 0, none},
    {L"no-implied-dirs", 0, none, nullptr, L"don't send implied dirs with --relative"},
    {L"backup", L'b', none, nullptr, L"make backups (see --suffix & --backup-dir)"},
    {L"backup-dir", 0, req, L"DIR", L"make backups into hierarchy based in DIR"},
    {L"suffix", 0, req, L"SUFFIX", L"backup suffix (default ~ w/o --backup-dir)"},
    {L"update", L'u', none, nullptr, L"skip files that are newer on the receiver"},
    {L"inplace", 0, none, nullptr, L"update destination files in-place"},
    {L"dirs", L'd', none, nullptr, L"transfer directories without recursing"},
    {L"no-dirs", 0, none, nullptr, L"turn off --dirs (also --no-d)"},
    {L"no-d", 0, none},
    {L"links", L'l', none, nullptr, L"copy symlinks as symlinks"},
    {L"copy-links", L'L', none, nullptr, L"transform symlink into referent file/dir"},
    {L"copy-unsafe-links", 0, none, nullptr, L"only \"unsafe\" symlinks are transformed"},
    {L"safe-links", 0, none, nullptr, L"ignore symlinks that point outside the tree"},
    {L"copy-dirlinks", L'k', none, nullptr, L"transform symlink to dir into referent dir"},
    {L"keep-dirlinks", L'K', none, nullptr, L"treat symlinked dir on receiver as dir"},
    {L"perms", L'p', none, nullptr, L"preserve permissions"},
    {L"executability", L'E', none, nullptr, L"preserve executability"},
    {L"chmod", 0, req, L"CHMOD", L"affect file and/or directory permissions"},
    {L"owner", L'o', none, nullptr, L"preserve owner (super-user only)"},
    {L"group", L'g', none, nullptr, L"preserve group"},
    {L"devices", 0, none, nullptr, L"preserve device files (super-user only)"},
    {L"specials", 0, none, nullptr, L"preserve special files"},
    {L"times", L't', none, nullptr, L"preserve modification times"},
    {L"omit-dir-times", L'O', none, nullptr, L"omit directories from --times"},
    {L"omit-link-times", L'J', none, nullptr, L"omit symlinks from --times"},
    {L"super", 0, none, nullptr, L"receiver attempts super-user activities"},
    {L"no-super", 0, none, nullptr, L"receiver does not attempt super-user activities"},
    {L"dry-run", L'n', none, nullptr, L"perform a trial run without writing any file"},
    {L"dry-run-spec", 0, req, L"SPEC", L"use given SPEC on the trial run\nThe form of SPEC is 'NUM_FILES:FILE_SIZE'."},
    {L"auto-rerun", 0, none, nullptr, L"rerun automatically due to network failures"},
    {L"whole-file", L'W', none, nullptr, L"copy files whole (w/o delta-xfer algorithm)"},
    {L"one-file-system", L'x', none, nullptr, L"don't cross filesystem boundaries"},
    {L"existing", 0, none, nullptr, L"skip creating new files on receiver"},
    {L"ignore-existing", 0, none, nullptr, L"skip updating files that exist on receiver"},
    {L"del", 0, none, nullptr, L"an alias for --delete-during"},
    {L"delete", 0, none, nullptr, L"delete extraneous files from dest dirs"},
    {L"delete-before", 0, none, nullptr, L"receiver deletes before transfer, not during"},
    {L"delete-during", 0, none, nullptr, L"receiver deletes during the transfer"},
    {L"delete-delay", 0, none, nullptr, L"find deletions during, delete after"},
    {L"delete-after", 0, none, nullptr, L"receiver deletes after transfer, not during"},
    {L"delete-excluded", 0, none, nullptr, L"also delete excluded files from dest dirs"},
    {L"ignore-missing-args", 0, none},
    {L"ignore-errors", 0, none, nullptr, L"accepted; deletes go on after I/O errors anyway"},
    {L"force", 0, none, nullptr, L"force deletion of directories even if not empty"},
    {L"max-delete", 0, req, L"NUM", L"don't delete more than NUM files"},
    {L"max-size", 0, req, L"SIZE", L"don't transfer any file larger than SIZE"},
    {L"min-size", 0, req, L"SIZE", L"don't transfer any file smaller than SIZE"},
    {L"partial", 0, none, nullptr, L"keep partially transferred files"},
    {L"partial-dir", 0, req, L"DIR", L"put a partially transferred file into DIR"},
    {L"prune-empty-dirs", L'm', none, nullptr, L"prune empty directory chains from file-list"},
    {L"numeric-ids", 0, none, nullptr, L"don't map uid/gid values by user/group name"},
    {L"usermap", 0, req, L"STRING", L"custom username mapping"},
    {L"groupmap", 0, req, L"STRING", L"custom groupname mapping"},
    {L"chown", 0, req, L"USER:GROUP", L"simple username/groupname mapping"},
    {L"ignore-times", L'I', none, nullptr, L"don't skip files that match size and time"},
    {L"size-only", 0, none, nullptr, L"skip files that match in size"},
    {L"modify-window", L'@', req, L"NUM", L"set the accuracy for mod-time comparisons"},
    {L"temp-dir", L'T', req, L"DIR", L"create temporary files in directory DIR"},
    {L"compress", L'z', none, nullptr, L"compress file data during the transfer"},
    {L"compress-level", 0, req, L"NUM", L"explicitly set compression level (-1 to 9)"},
    {L"kyv-exclude", 0, none, nullptr, L"exclude files such as .kyv.out"},
    {L"filter", L'f', req, L"RULE", L"add a file-filtering RULE"},
    {L"exclude", 0, req, L"PATTERN", L"exclude files matching PATTERN"},
    {L"exclude-from", 0, req, L"FILE", L"read exclude patterns from FILE"},
    {L"include", 0, req, L"PATTERN", L"don't exclude files matching PATTERN"},
    {L"include-from", 0, req, L"FILE", L"read include patterns from FILE"},
    {L"files-from", 0, req, L"FILE", L"read list of source-file names from FILE"},
    {L"from0", L'0', none, nullptr, L"accepted; list lines always end at a line end"},
    {L"stats", 0, none, nullptr, L"give some file-transfer stats"},
    {L"human-readable", L'h', none, nullptr, L"output numbers in a human-readable format\n(alone, without operands: this help)"},
    {L"progress", 0, none, nullptr, L"show progress during transfer"},
    {L"itemize-changes", L'i', none, nullptr, L"output a change-summary for all updates"},
    {L"out-format", 0, req, L"FORMAT", L"output updates using the specified FORMAT"},
    {L"log-file", 0, req, L"FILE", L"log what we're doing to the specified FILE"},
    {L"bwlimit", 0, req, L"RATE", L"limit socket I/O bandwidth (KiB/s without a unit)"},
    {L"stop-after", 0, req, L"MINS", L"stop copying after MINS minutes have elapsed"},
    {L"time-limit", 0, req, L"MINS", L"an alias for --stop-after"},
    {L"stop-at", 0, req, L"y-m-dTh:m", L"stop copying when the wall-clock reaches this"},
    {L"version", L'V', none, nullptr, L"print the version + other info and exit"},
    {L"verbose", L'v', none, nullptr, L"increase verbosity"},
    {L"help", 0, none, nullptr, L"show this help (twice: the long help)"},
    {L"zulk", 0, none},
    {L"wss", 0, none},
    {L"mcd", 0, req},
    {L"user", 0, req},
    {L"password", 0, req},
    {L"no-agent", 0, none},
    {L"ident-bound-agent", 0, none},
    {L"ident-select", 0, req},
    {L"config-test", 0, none},
    {L"system-info", 0, none},
    {L"run-host-benchmark", 0, none},
    {L"run-host-benchmark-categories", 0, req},
    {L"config-file", 0, req},
    {L"config-option", 0, req},
    {L"show-config-options", 0, none},
    {L"kyv-stat-log-file", 0, req},
    {L"kyv-out", 0, req},
    {L"kyv-diag", 0, req},
    {L"investigation", 0, none},
    {L"multi-run", 0, req},
    {L"zulk-cong", 0, req},
    {L"zulk-mss", 0, req},
    {L"zulk-sndbuf", 0, req},
    {L"zulk-rcvbuf", 0, req},
    {L"udp", 0, req},
    {L"ws", 0, none},
    {L"wss-no-check-certificate", 0, none},
    {L"ws-proxy-direct", 0, none},
    {L"ws-proxy", 0, req},
    {L"tcp", 0, none},
    {L"configtest", 0, none},
    {L"configfile", 0, req},
    {L"kyv-logfile", 0, req},
    {L"kyv-statlogfile", 0, req},
    {L"include-conf-from-cwd", 0, none},
    {L"no-earlier-serv-compat", 0, none},
    {L"kyv-log-file", 0, req},
};
// clang-format on

// The 72 flags that exist from the start.
constexpr const wchar_t* initial_flags[] = {L"quiet",
                                            L"checksum",
                                            L"archive",
                                            L"recursive",
                                            L"relative",
                                            L"no-implied-dirs",
                                            L"backup",
                                            L"update",
                                            L"inplace",
                                            L"append",
                                            L"append-verify",
                                            L"dirs",
                                            L"mkpath",
                                            L"links",
                                            L"copy-links",
                                            L"copy-unsafe-links",
                                            L"safe-links",
                                            L"munge-links",
                                            L"copy-dirlinks",
                                            L"keep-dirlinks",
                                            L"hard-links",
                                            L"perms",
                                            L"executability",
                                            L"acls",
                                            L"xattrs",
                                            L"owner",
                                            L"group",
                                            L"devices",
                                            L"specials",
                                            L"times",
                                            L"atimes",
                                            L"open-noatime",
                                            L"crtimes",
                                            L"omit-dir-times",
                                            L"omit-link-times",
                                            L"super",
                                            L"no-super",
                                            L"fake-super",
                                            L"sparse",
                                            L"dry-run",
                                            L"auto-rerun",
                                            L"whole-file",
                                            L"existing",
                                            L"ignore-existing",
                                            L"remove-source-files",
                                            L"delete",
                                            L"del",
                                            L"delete-before",
                                            L"delete-during",
                                            L"delete-delay",
                                            L"delete-after",
                                            L"delete-excluded",
                                            L"ignore-errors",
                                            L"force",
                                            L"partial",
                                            L"delay-updates",
                                            L"prune-empty-dirs",
                                            L"numeric-ids",
                                            L"ignore-times",
                                            L"size-only",
                                            L"fuzzy",
                                            L"compress",
                                            L"from0",
                                            L"stats",
                                            L"8-bit-output",
                                            L"human-readable",
                                            L"progress",
                                            L"itemize-changes",
                                            L"list-only",
                                            L"-D",
                                            L"-F",
                                            L"-P"};

// Flags whose occurrence only sets them true (the ones with extra rules are handled apart).
bool is_plain_flag(std::wstring_view name) {
    for (const wchar_t* f : initial_flags)
        if (name == f) return true;
    return false;
}

// Texts that are only stored; a repeated option replaces the text.
constexpr const wchar_t* plain_texts[] = {
    L"backup-dir",    L"suffix",  L"chmod",   L"temp-dir",    L"compare-dest",     L"copy-dest", L"link-dest",
    L"skip-compress", L"copy-as", L"stop-at", L"write-batch", L"only-write-batch", L"read-batch"};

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

}  // namespace

std::span<const SyncOption> sync_options() {
    return table;
}

std::vector<option> sync_option_table() {
    std::vector<option> out;
    out.reserve(std::size(table) + 1);
    for (const auto& o : table) out.push_back({o.name, o.has_arg, nullptr, static_cast<std::int32_t>(o.letter)});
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

KyvCLISynchronizeCommandProperties::KyvCLISynchronizeCommandProperties() {
    for (const wchar_t* name : initial_flags) flags.emplace(name, by_default(false));
}

bool KyvCLISynchronizeCommandProperties::flag(std::wstring_view name) const {
    const auto* f = find_flag(name);
    return f != nullptr && f->value;
}

const Setting<bool>* KyvCLISynchronizeCommandProperties::find_flag(std::wstring_view name) const {
    const auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
}

const std::wstring& KyvCLISynchronizeCommandProperties::text(std::wstring_view name) const {
    static const std::wstring empty;
    const auto* t = find_text(name);
    return t == nullptr ? empty : t->value;
}

const Setting<std::wstring>* KyvCLISynchronizeCommandProperties::find_text(std::wstring_view name) const {
    const auto it = texts.find(name);
    return it == texts.end() ? nullptr : &it->second;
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

Setting<bool>& KyvCLISynchronizeCommandProperties::flag_ref(std::wstring_view name) {
    auto it = flags.find(name);
    if (it == flags.end()) it = flags.emplace(std::wstring(name), Setting<bool>{}).first;
    return it->second;
}

void KyvCLISynchronizeCommandProperties::set_flag(std::wstring_view name, bool value) {
    flag_ref(name).assign(value);
}

void KyvCLISynchronizeCommandProperties::set_if_exists(std::wstring_view name, bool value) {
    const auto it = flags.find(name);
    if (it != flags.end()) it->second.assign(value);
}

void KyvCLISynchronizeCommandProperties::add_info_name() {
    if (name_info_) return;
    name_info_ = true;
    auto& info = texts[L"info"];
    info.assign(info.value.empty() ? std::wstring(L"name") : info.value + L",name");
}

void KyvCLISynchronizeCommandProperties::add_rule(std::wstring_view option, std::wstring rule) {
    if (filters)
        filters->add_values(std::move(rule));
    else
        filters = KyvCLIFiltersProperty::create(std::wstring(option), std::move(rule));
}

void KyvCLISynchronizeCommandProperties::count_tally(TallyIndex index, const wchar_t* value) {
    Tally& t = tallies[index];
    if (t.count == 0) t.first = value;
    if (t.count < std::numeric_limits<std::uint16_t>::max()) ++t.count;
}

bool KyvCLISynchronizeCommandProperties::apply_delete_family(std::wstring_view name) {
    const auto timing_chosen = [&] { return flag(L"delete-before") || flag(L"delete-delay") || flag(L"delete-after"); };
    const auto plain_delete = [&] {
        set_flag(L"delete", true);
        if (!timing_chosen()) {
            set_flag(L"del", true);
            set_flag(L"delete-during", true);
        }
    };
    const auto timing = [&](std::initializer_list<const wchar_t*> on, std::initializer_list<const wchar_t*> off) {
        for (const wchar_t* n : on) set_flag(n, true);
        for (const wchar_t* n : off) set_if_exists(n, false);
    };
    if (name == L"del")
        timing({L"del", L"delete-during", L"delete"}, {L"delete-before", L"delete-delay", L"delete-after"});
    else if (name == L"delete")
        plain_delete();
    else if (name == L"delete-before")
        timing({L"delete-before", L"delete"}, {L"delete-during", L"delete-delay", L"delete-after"});
    else if (name == L"delete-during")
        timing({L"delete-during", L"del", L"delete"}, {L"delete-before", L"delete-delay", L"delete-after"});
    else if (name == L"delete-delay")
        timing({L"delete-delay", L"delete"}, {L"delete-before", L"delete-during", L"delete-after"});
    else if (name == L"delete-after")
        timing({L"delete-after", L"delete"}, {L"delete-before", L"delete-delay", L"delete-during"});
    else if (name == L"delete-excluded") {
        set_flag(L"delete-excluded", true);
        plain_delete();
    } else
        return false;
    return true;
}

bool KyvCLISynchronizeCommandProperties::apply_number(std::wstring_view name, const wchar_t* value) {
    if (name == L"max-delete") {
        max_delete = assigned_default(int32_value(value));
    } else if (name == L"modify-window") {
        const std::int32_t v = int32_value(value);
        modify_window.assign(v);  // stored before the test
        if (v < 0) throw ivra::IvraIllegalArgumentException(options_owner);
    } else if (name == L"compress-level") {
        const std::int32_t v = int32_value(value);
        // Levels outside the deflate range would reach the compressor unchecked.
        if (v < -1 || v > 9) throw ivra::IvraIllegalArgumentException(options_owner);
        compress_level.assign(v);
    } else if (name == L"stop-after" || name == L"time-limit") {
        stop_after.assign(int32_value(value));
    } else if (name == L"max-size") {
        max_size = assigned_default(KyvuNumberInBytesOrBits::parse_number_in_varsk_format(required(value), 0));
    } else if (name == L"min-size") {
        min_size = assigned_default(KyvuNumberInBytesOrBits::parse_number_in_varsk_format(required(value), 0));
    } else if (name == L"bwlimit") {
        bwlimit = assigned_default(KyvuNumberInBytesOrBits::parse_number_in_varsk_format(required(value), 1));
    } else {
        return false;
    }
    return true;
}

bool KyvCLISynchronizeCommandProperties::apply_text(std::wstring_view name, const wchar_t* value) {
    for (const wchar_t* t : plain_texts)
        if (name == t) {
            texts[std::wstring(name)].assign(required(value));
            return true;
        }
    if (name == L"info" || name == L"debug") {
        auto& t = texts[std::wstring(name)];
        const std::wstring v = required(value);
        t.assign(t.value.empty() ? v : t.value + L"," + v);
    } else if (name == L"partial-dir") {
        texts[L"partial-dir"].assign(required(value));
        if (*value != L'\0' && flag(L"inplace"))
            throw ivra::IvraIllegalArgumentException(options_owner, L"--inplace cannot be used with --partial-dir");
    } else if (name == L"files-from") {
        texts[L"files-from"].assign(required(value));
        set_flag(L"relative", true);
        set_flag(L"dirs", true);
    } else if (name == L"out-format") {
        out_format.assign(required(value));
        add_info_name();
    } else if (name == L"usermap" || name == L"groupmap") {
        const bool users = name == L"usermap";
        KyvuUnixOwnerGroupMapsParser::validate(required(value), users);
        if (find_text(L"chown") != nullptr)
            throw ivra::IvraIllegalStateException(options_owner, users ? L"--usermap : --chown option already set."
                                                                       : L"--groupmap : --chown option already set.");
        texts[std::wstring(name)].assign(value);
    } else if (name == L"chown") {
        (void)KyvuUnixOwnerGroupSpecifier::create_from(required(value));
        if (find_text(L"usermap") != nullptr)
            throw ivra::IvraIllegalStateException(options_owner, L"--chown : --usermap option already set.");
        if (find_text(L"groupmap") != nullptr)
            throw ivra::IvraIllegalStateException(options_owner, L"--chown : --groupmap option already set.");
        texts[L"chown"].assign(value);
    } else if (name == L"filter" || name == L"exclude" || name == L"include") {
        const bool exclude = name == L"exclude", include = name == L"include";
        const std::wstring rule = KyvdTransferFileFilter::parse_rule(required(value), exclude, include);
        add_rule(name, rule);
        count_tally(exclude ? exclude_tally : include ? include_tally : filter_tally, value);
    } else if (name == L"exclude-from" || name == L"include-from") {
        const bool exclude = name == L"exclude-from";
        auto file = KyvdTransferFileFilterMergeFile::open(
            required(value),
            exclude ? KyvdTransferFileFilterMergeFile::exclude_list : KyvdTransferFileFilterMergeFile::include_list);
        while (file->has_next()) add_rule(name, file->next());
        count_tally(exclude ? exclude_from_tally : include_from_tally, value);
    } else if (name == L"dry-run-spec") {
        if (dry_run_spec)
            dry_run_spec->parse(required(value));
        else
            dry_run_spec = KyvCLINoDiskIOProperty::create(required(value));
    } else {
        return false;
    }
    return true;
}

void KyvCLISynchronizeCommandProperties::set_option(const wchar_t* name_text, const wchar_t* value) {
    if (name_text == nullptr) throw ivra::IvraNullPointerException(options_owner);
    const std::wstring_view name = name_text;
    if (name == L"verbose") {
        if (verbose)
            verbose->assign(static_cast<std::uint16_t>(verbose->value + 1));
        else
            verbose = assigned_default<std::uint16_t>(1);
        return;
    }
    if (name == L"log-file") {
        texts[L"log-file"].assign(required(value));
        return;
    }
    if (set_common_option(name, value)) return;
    if (name == L"kyv-log-file" || name == L"kyv-logfile") {
        set_common_option(L"log-file", value);
        return;
    }
    if (name == L"kyv-stat-log-file" || name == L"kyv-statlogfile") {
        set_common_option(L"stat-log-file", value);
        return;
    }
    if (name == L"no-recursive" || name == L"no-r") return set_if_exists(L"recursive", false);
    if (name == L"no-relative" || name == L"no-R") return set_if_exists(L"relative", false);
    if (name == L"no-dirs" || name == L"no-d") return set_if_exists(L"dirs", false);
    if (name == L"super" || name == L"no-super") {
        const bool super = name == L"super";
        set_flag(name, true);
        if (flag(super ? L"no-super" : L"super")) set_flag(super ? L"no-super" : L"super", false);
        return;
    }
    if (name == L"inplace") {
        set_flag(L"inplace", true);
        if (!text(L"partial-dir").empty())
            throw ivra::IvraIllegalArgumentException(options_owner, L"--inplace cannot be used with --partial-dir");
        return;
    }
    if (name == L"itemize-changes") {
        set_flag(L"itemize-changes", true);
        add_info_name();
        return;
    }
    if (name == L"delay-updates")
        throw ivra::IvraIllegalArgumentException(options_owner, L"--delay-updates dose not support now.");
    if (apply_delete_family(name)) return;
    if (name == L"one-file-system") {
        one_file_system.assign(static_cast<std::uint16_t>(std::min(one_file_system.value + 1, 2)));
        return;
    }
    if (name == L"kyv-exclude") {
        if (kyv_exclude.value >= 2) {
            KyvTerminalLogger::print_text(false, L"Redundant --kyv-exclude options will be ignored.");
            return;
        }
        kyv_exclude.assign(static_cast<std::uint16_t>(kyv_exclude.value + 1));
        add_rule(name, KyvdTransferFileFilter::parse_rule(L"-H"));
        return;
    }
    if (is_plain_flag(name)) return set_flag(name, true);
    if (apply_number(name, value) || apply_text(name, value)) return;
    throw ivra::IvraIllegalArgumentException(options_owner);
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
