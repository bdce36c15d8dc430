/*
 * Ties every option name of kyv, older spellings included, to a switch, a setter or the handler of
 * the common options, through one static table. The same table feeds the array for getopt, the
 * lookup of short letters and the lines of the configuration dump, so a new option needs a row
 * and, if it does more than set a switch, a setter. A short letter is first turned into its long
 * name, and set_option then picks the route. The operand methods fill the source list and the
 * destination and pass on a user name found there. Bad input leaves by exception.
 */
#include "cli/kyv/copy_options.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "cli/common/structured_setting.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::kyvcopy {
namespace {

// A word of the command line and the number that stands for it in the settings.
struct Word {
    const wchar_t* word;
    std::int32_t value;
};
// The three lists use separate ranges, 1 to 5, 11 to 15 and 21 to 22. SYNC occurs in two of them,
// as 5 for the copy mode and 15 for overwriting, so a lookup must be given the right list.
constexpr Word copy_modes[] = {{L"ALLCOPY", 1}, {L"UPDATE", 2}, {L"DIFF", 3}, {L"DIFF_STRICT", 4}, {L"SYNC", 5}};
constexpr Word overwrites[] = {{L"CONFIRM", 11}, {L"FORCE", 12}, {L"RENAME", 13}, {L"BACKUP", 14}, {L"SYNC", 15}};
constexpr Word fail_actions[] = {{L"HALT", 21}, {L"SKIP", 22}};

// Setters pass their value through here, so a null pointer ends in an exception before a string is
// built from it.
const wchar_t* required(const wchar_t* value) {
    if (value == nullptr) throw ivra::IvraNullPointerException(options_owner);
    return value;
}

// Whole words are compared without regard to ASCII case: "diff" gives 3 and does not match
// DIFF_STRICT. A word outside the list is refused, with no fallback to a default.
std::int32_t word_value(std::span<const Word> words, const wchar_t* value) {
    for (const auto& w : words)
        if (ivra::text::iequals_ascii(required(value), w.word)) return w.value;
    throw ivra::IvraIllegalArgumentException(options_owner);
}

// The reverse of word_value. A number outside the list gives an empty view; the others point at
// literals and stay valid for the whole run.
std::wstring_view word_of(std::span<const Word> words, std::int32_t value) {
    for (const auto& w : words)
        if (w.value == value) return w.word;
    return {};
}

std::uint16_t port_value(std::wstring_view text) {
    const std::int64_t v = decimal_signed(text);
    // Checked before the cast, which would turn 65536 into 0. Port 0 itself passes.
    if (v < 0 || v > 65535) throw ivra::IvraIllegalArgumentException(options_owner);
    return static_cast<std::uint16_t>(v);
}

// ---- The rules of the options that do more than set their switch.

using P = KyvCLITransferCommandProperties;
using Row = CopyOption;

constexpr auto none = no_argument;
constexpr auto req = required_argument;

// --reading-dev and --reading-dev-via-mmap: the later one wins.
template <bool mmap>
void set_reading_dev(P& p, const wchar_t*) {
    // Both flags are written on each call, which keeps them from being true together.
    p.reading_dev.assign(!mmap);
    p.reading_dev_via_mmap.assign(mmap);
}

void set_resume(P& p, const wchar_t* value) {
    // The presence of the value is the switch: no resume option, no value. The dump tests just
    // that.
    p.resume = assigned_default<std::wstring>(required(value));
}

void set_no_diskio(P& p, const wchar_t* value) {
    // The specification is parsed here, at the option, and a repeated option replaces the one
    // before.
    p.no_diskio = KyvCLINoDiskIOProperty::create(required(value));
}

void set_copy_mode(P& p, const wchar_t* value) {
    // The word is looked up before anything is assigned, so a refused word leaves the earlier mode
    // in place. The two setters below behave alike.
    p.copy_mode.assign(word_value(copy_modes, value));
}

void set_overwrite(P& p, const wchar_t* value) {
    p.overwrite.assign(word_value(overwrites, value));
}

void set_fail_action(P& p, const wchar_t* value) {
    p.fail_action.assign(word_value(fail_actions, value));
}

void set_source_file(P& p, const wchar_t* value) {
    // Once this is set, the program reads its sources from the file, and a single operand is
    // enough.
    p.source_file = assigned_default<std::wstring>(required(value));
}

void set_remote_host(P& p, const wchar_t* value) {
    // Fills the same field as --source-file-host, so the later of the two decides the host.
    p.remote_host = assigned_default<std::wstring>(required(value));
}

// A port given with --source-file-host stays.
void set_remote_port(P& p, const wchar_t* value) {
    // Checked even if the result is then dropped, so a bad port is refused in either case. With
    // --source-file-host h:2200 and --port 22, the port is 2200 whichever option comes first.
    const std::uint16_t port = port_value(required(value));
    if (!p.port_from_host) p.remote_port = assigned_default(port);
}

void set_transfer_expire(P& p, const wchar_t* value) {
    const std::int64_t v = decimal_signed(required(value));
    // Read as a signed 64-bit number, so -1 is seen as negative and refused instead of wrapping to
    // 4294967295, the largest value allowed.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) throw ivra::IvraIllegalArgumentException(options_owner);
    p.transfer_expire.assign(static_cast<std::uint32_t>(v));
}

// ---- The --config-test lines.

std::wstring switch_line(const P& p, const Row& row) {
    // The row's flag is a member pointer and is followed without a test, so a row with this dump
    // function must name a flag.
    return dump_label(row.name) + enable_word((p.*row.flag).value) + L"\n";
}

// A switch whose line says what it does.
template <const wchar_t* on, const wchar_t* off>
std::wstring said_switch_line(const P& p, const Row& row) {
    return dump_label(row.name) + ((p.*row.flag).value ? on : off) + L"\n";
}

// These texts are named arrays because a string literal cannot be a template argument, and
// said_switch_line takes them that way.
constexpr wchar_t copy_link[] = L"enable (copy symlink file)", no_copy_link[] = L"disable (don't copy symlink file)";
constexpr wchar_t follow[] = L"enable (follow symlink directory)";
constexpr wchar_t no_follow[] = L"disable (don't follow symlink directory)";
constexpr wchar_t skip[] = L"enable (don't copy)", no_skip[] = L"disable (copy)";
constexpr wchar_t copy[] = L"enable (copy)", no_copy[] = L"disable (don't copy)";
constexpr wchar_t check[] = L"enable (check archive property)";
constexpr wchar_t no_check[] = L"disable (don't check archive property)";

std::wstring resume_line(const P& p, const Row& row) {
    // Shows only whether a record file was given, not its name.
    return dump_label(row.name) + enable_word(p.resume.has_value()) + L"\n";
}

std::wstring no_diskio_line(const P& p, const Row& row) {
    // Without the option there are no numbers to show, and reading them through the empty property
    // would be undefined.
    if (!p.no_diskio) return dump_label(row.name) + L"disable\n";
    return dump_label(row.name) + ivra::format_printf(L"%ls (%lu, %llu)\n", L"enable",
                                                      static_cast<unsigned long>(p.no_diskio->number_of_files.value),
                                                      static_cast<unsigned long long>(p.no_diskio->file_size.value));
}

// A mode: its word, or "- [word]" for the default.
template <Setting<std::int32_t> P::*mode, std::span<const Word> words()>
std::wstring mode_line(const P& p, const Row& row) {
    // A mode given by the user prints as "DIFF"; the same value held as a default prints as "-
    // [DIFF]".
    const Setting<std::int32_t>& s = p.*mode;
    const std::wstring word(word_of(words(), s.value));
    return dump_label(row.name) + (s.assigned ? word : L"- [" + word + L"]") + L"\n";
}
// This function and the next two adapt the word arrays to the second parameter of mode_line, which
// is a function and not a span.
std::span<const Word> copy_mode_words() {
    return copy_modes;
}
std::span<const Word> overwrite_words() {
    return overwrites;
}
std::span<const Word> fail_action_words() {
    return fail_actions;
}

// A dash stands for an option that was not given.
std::wstring source_file_line(const P& p, const Row& row) {
    return dump_label(row.name) + (p.source_file ? p.source_file->value : L"-") + L"\n";
}

// The host of the source list, with the port on the same line when both are known, else on a line of its own.
std::wstring source_file_host_lines(const P& p, const Row& row) {
    if (p.remote_host && p.remote_port)
        return dump_label(row.name) +
               ivra::format_printf(L"%ls:%u\n", p.remote_host->value, static_cast<unsigned>(p.remote_port->value));
    // Reached when at least one of the two is unknown. A port without a host gives a dash on the
    // first line and the number on the second.
    std::wstring out = dump_label(row.name) + (p.remote_host ? p.remote_host->value : L"-") + L"\n";
    return out + dump_label(L"port") +
           (p.remote_port ? std::to_wstring(static_cast<unsigned>(p.remote_port->value)) : L"-") + L"\n";
}

std::wstring transfer_expire_line(const P& p, const Row& row) {
    // Widened to match %lu, since the setting has 32 bits and unsigned long may have more.
    const auto seconds = static_cast<unsigned long>(p.transfer_expire.value);
    // The brackets mark a value that was not set on the command line, as for the modes.
    return dump_label(row.name) +
           ivra::format_printf(p.transfer_expire.assigned ? L"%lu sec\n" : L"- [%lu sec]\n", seconds);
}

// clang-format off
const Row table[] = {
    {L"permission", L'p', none, CopyHelp::main, nullptr, L"preserve permissions, owners, groups and times", &P::permission, nullptr, 1, 1, switch_line},
    {L"recursive", L'R', none, CopyHelp::main, nullptr, L"copy directories recursively", &P::recursive, nullptr, 1, 2, switch_line},
    {L"anydirs", L'Y', none, CopyHelp::main, nullptr, L"descend into every directory, not only those\nmatching the source's name pattern", &P::anydirs, nullptr, 1, 3, switch_line},
    {L"regex", L'g', none, CopyHelp::main, nullptr, L"take the source's last name as a regular expression", &P::regex, nullptr, 1, 4, switch_line},
    {L"verify", L'y', none, CopyHelp::main, nullptr, L"verify each file's contents with a digest", &P::verify, nullptr, 1, 5, switch_line},
    {L"compress", L'z', none, CopyHelp::main, nullptr, L"compress the data on the way", &P::compress, nullptr, 1, 6, switch_line},
    {L"copy-linkfile", L's', none, CopyHelp::main, nullptr, L"copy what a symbolic link points to (see NOTE1)", &P::copy_linkfile, nullptr, 1, 7, said_switch_line<copy_link, no_copy_link>},
    {L"follow-linkdir", L'S', none, CopyHelp::main, nullptr, L"follow symbolic links to directories (see NOTE1)", &P::follow_linkdir, nullptr, 1, 8, said_switch_line<follow, no_follow>},
    {L"dereference-src", L'H', none, CopyHelp::main, nullptr, L"follow symbolic links given as sources", &P::dereference_src, nullptr, 1, 9, switch_line},
    {L"no-emptyfile", L'e', none, CopyHelp::main, nullptr, L"don't copy empty files", &P::no_emptyfile, nullptr, 1, 10, said_switch_line<skip, no_skip>},
    {L"no-emptydir", L'E', none, CopyHelp::main, nullptr, L"don't copy empty directories", &P::no_emptydir, nullptr, 1, 11, said_switch_line<skip, no_skip>},
    {L"no-dotfile", L'd', none, CopyHelp::main, nullptr, L"don't copy files whose names begin with '.'", &P::no_dotfile, nullptr, 1, 12, said_switch_line<skip, no_skip>},
    {L"no-dotdir", L'D', none, CopyHelp::main, nullptr, L"don't copy directories whose names begin with '.'", &P::no_dotdir, nullptr, 1, 13, said_switch_line<skip, no_skip>},
    {L"copy-hidden", L'I', none, CopyHelp::main, nullptr, L"copy hidden files too", &P::copy_hidden, nullptr, 1, 14, said_switch_line<copy, no_copy>},
    {L"archive-check", L'A', none, CopyHelp::main, nullptr, L"copy only files whose archive attribute is set", &P::archive_check, nullptr, 1, 15, said_switch_line<check, no_check>},
    {L"copy-mode", L'm', req, CopyHelp::main, L"MODE",
     L"ALLCOPY     copy every file (default)\n"
     L"UPDATE      copy files newer than the destination's\n"
     L"DIFF        copy files that differ in size or time\n"
     L"DIFF_STRICT copy files that differ in content\n"
     L"SYNC        copy files that differ in size or time, in\n"
     L"            complete synchronisation (with -o SYNC)", nullptr, set_copy_mode, 1, 19, mode_line<&P::copy_mode, copy_mode_words>},
    {L"overwrite", L'o', req, CopyHelp::main, L"HOW",
     L"CONFIRM     ask before overwriting a file\n"
     L"FORCE       overwrite files (default)\n"
     L"RENAME      rename previous files by adding a trail like\n"
     L"            \".YYMMDD_HHMMSS.NNN\" to their names\n"
     L"BACKUP      move previous files to a backup directory\n"
     L"            named like \".YYMMDD_HHMMSS/\"\n"
     L"SYNC        overwrite in complete synchronisation, removing\n"
     L"            destination files not found at the source,\n"
     L"            together with the copy mode DIFF_STRICT", nullptr, set_overwrite, 1, 20, mode_line<&P::overwrite, overwrite_words>},
    {L"fail-action", L'a', req, CopyHelp::main, L"ACTION", L"HALT        stop at the first failure (default)\nSKIP        skip a failed file", nullptr, set_fail_action, 1, 21, mode_line<&P::fail_action, fail_action_words>},
    {L"source-file", L'f', req, CopyHelp::main, L"FILE", L"read the source paths from FILE, one a line", nullptr, set_source_file, 1, 22, source_file_line},
    {L"source-file-host", 0, req, CopyHelp::main, L"HOST[:PORT]", L"the host of the sources of -f", nullptr, [](P& p, const wchar_t* v) { p.set_source_file_host(required(v)); }, 1, 23, source_file_host_lines},
    {L"quiet", L'q', none, CopyHelp::main, nullptr, L"print no progress and no results", &P::quiet, nullptr, 1, 24, switch_line},
    {L"resume", L'r', req, CopyHelp::main, L"FILE", L"resume from FILE, which holds the saved results of a\ncopy (a .kyv.out file)", nullptr, set_resume, 1, 16, resume_line},
    {L"auto-resume", 0, none, CopyHelp::main, nullptr, L"resume automatically after network failures", &P::auto_resume, nullptr, 1, 25, switch_line},
    {L"no-send", L'N', none, CopyHelp::main, nullptr, L"send no file contents", &P::no_send, nullptr, 1, 17, switch_line},
    {L"no-diskio", L'n', req, CopyHelp::main, L"BENCH_SPEC", L"test without disk I/O, BENCH_SPEC := NUM_FILES:FILE_SIZE;\n0:0 runs the test along the actual directory structure", nullptr, set_no_diskio, 1, 18, no_diskio_line},
    {L"version", L'V', none, CopyHelp::main, nullptr, L"print the version, then exit"},
    {L"help", L'h', none, CopyHelp::main, nullptr, L"print this help, then exit (twice: more)"},
    {L"port", 0, req, CopyHelp::login, L"PORT", L"connect to PORT", nullptr, set_remote_port},
    {L"user", 0, req, CopyHelp::login, L"USER", L"log in as USER"},
    {L"password", 0, req, CopyHelp::login, L"PASSWORD", L"the user's password on the host, or the pass phrase\nof the private key"},
    {L"mcd", 0, req, CopyHelp::login, L"NUM_CONS", L"use NUM_CONS connections at once"},
    {L"zulk", 0, none, CopyHelp::zulk, nullptr, L"use the UDP transport protocol"},
    {L"zulk-cong", 0, req, CopyHelp::zulk, L"HMODE", L"F FAIR, S FAIR_FAST_START, M MODEST, A AGGRESSIVE,\nD DEFAULT"},
    {L"zulk-mss", 0, req, CopyHelp::zulk, L"HMSS", L"bytes, N NONE or D DEFAULT"},
    {L"zulk-sndbuf", 0, req, CopyHelp::zulk, L"HSNDBUF", L"a size such as 100MB, or D DEFAULT"},
    {L"zulk-rcvbuf", 0, req, CopyHelp::zulk, L"HRCVBUF", L"a size such as 100MB, or D DEFAULT"},
    {L"wss", 0, none, CopyHelp::websocket, nullptr, L"use WebSocket over TLS"},
    {L"ws", 0, none, CopyHelp::websocket, nullptr, L"use WebSocket without TLS"},
    {L"ws-proxy-direct", 0, none, CopyHelp::websocket, nullptr, L"connect without a proxy"},
    {L"ws-proxy", 0, req, CopyHelp::websocket, L"PROXY", L"connect through PROXY"},
    {L"wss-no-check-certificate", 0, none, CopyHelp::websocket, nullptr, L"do not check the WebSocket server's certificate"},
    {L"tcp", 0, none, CopyHelp::tcp, nullptr, L"use TCP"},
    {L"no-skip-kyv-file", 0, none, CopyHelp::other, nullptr, L"copy files such as .kyv.out and .kyv.statistics too", &P::no_skip_kyv_file, nullptr, 2, 29, switch_line},
    {L"no-integrity-on-resume", 0, none, CopyHelp::other, nullptr, L"do not check the resumed part of a file", &P::no_integrity_on_resume, nullptr, 2, 30, switch_line},
    {L"no-agent", 0, none, CopyHelp::other, nullptr, L"do not use the SSH agent"},
    {L"ident-bound-agent", 0, none, CopyHelp::other, nullptr, L"use the agent only with the selected identity"},
    {L"ident-select", 0, req, CopyHelp::other, L"PATHDESC", L"select the identity PATHDESC"},
    {L"config-test", 0, none, CopyHelp::other, nullptr, L"print the options and the configuration, then exit"},
    {L"system-info", 0, none, CopyHelp::other, nullptr, L"print the processor, memory and system, then exit"},
    {L"run-host-benchmark", 0, none, CopyHelp::other, nullptr, L"measure the throughput of this host, then exit"},
    {L"run-host-benchmark-categories", 0, req, CopyHelp::other, L"LIST", L"measure only LIST"},
    {L"config-file", 0, req, CopyHelp::other, L"FILE", L"read the configuration FILE as well"},
    {L"config-option", 0, req, CopyHelp::other, L"OPTION", L"apply the configuration line OPTION (KEY VALUE...)"},
    {L"show-config-options", 0, none, CopyHelp::other, nullptr, L"list the names of the configuration keys"},
    {L"stat-log-file", 0, req, CopyHelp::other, L"PATH", L"write the statistics log into PATH"},
    {L"kyv-out", 0, req, CopyHelp::other, L"FILE", L"save running results each file into FILE \ninstead of .kyv.out"},
    {L"kyv-diag", 0, req, CopyHelp::other, L"FILE", L"write the diagnostic log into FILE"},
    {L"multi-run", 0, req, CopyHelp::other, L"PATH[:SWITCH]", L"record a multi-client run below PATH; SWITCH is 'A', 'T',\n'R', 'L', 'FULL' (= 'ATRL') or 'THRU' (the default)"},
    {L"overwrite-als-temp-file", 0, none, CopyHelp::other, nullptr, L"overwrite through a temporary file", &P::overwrite_als_temp_file, nullptr, 2, 26, switch_line},
    {L"preserve-win-read-only", 0, none, CopyHelp::other, nullptr, L"keep the read-only attribute", &P::preserve_win_read_only, nullptr, 2, 27, switch_line},
    {L"no-out-of-order-header-messaging", 0, none, CopyHelp::other, nullptr, L"send file headers in order", &P::no_out_of_order_header_messaging, nullptr, 3, 31, switch_line},
    {L"reading-dev", 0, none, CopyHelp::other, nullptr, L"read devices as files", &P::reading_dev, set_reading_dev<false>, 3, 32, switch_line},
    {L"reading-dev-via-mmap", 0, none, CopyHelp::other, nullptr, L"read devices as files through a mapping", &P::reading_dev_via_mmap, set_reading_dev<true>, 3, 33, switch_line},
    {L"transfer-expire", 0, req, CopyHelp::other, L"SECONDS", L"end a test transfer after SECONDS", nullptr, set_transfer_expire, 2, 28, transfer_expire_line},
    {L"include-conf-from-cwd", 0, none, CopyHelp::other, nullptr, L"read relative Include files from the current folder"},
    {L"no-earlier-serv-compat", 0, none, CopyHelp::other, nullptr, L"do not fall back to earlier servers"},
    {L"udp", 0, req},
    {L"investigation", 0, none},
    {L"remotehost", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_remote_host},
    {L"remoteport", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_remote_port},
    {L"configtest", 0, none}, {L"configfile", 0, req}, {L"logfile", 0, req}, {L"statlogfile", 0, req},
    {L"log-file", 0, req},
    // The older spellings.
    {L"copylinkfile", 0, none, CopyHelp::none, nullptr, nullptr, &P::copy_linkfile},
    {L"followlinkdir", 0, none, CopyHelp::none, nullptr, nullptr, &P::follow_linkdir},
    {L"noemptyfile", 0, none, CopyHelp::none, nullptr, nullptr, &P::no_emptyfile},
    {L"noemptydir", 0, none, CopyHelp::none, nullptr, nullptr, &P::no_emptydir},
    {L"nocopydotfile", 0, none, CopyHelp::none, nullptr, nullptr, &P::no_dotfile},
    {L"nocopydotdir", 0, none, CopyHelp::none, nullptr, nullptr, &P::no_dotdir},
    {L"copyhidden", 0, none, CopyHelp::none, nullptr, nullptr, &P::copy_hidden},
    {L"archivecheck", 0, none, CopyHelp::none, nullptr, nullptr, &P::archive_check},
    {L"nosend", 0, none, CopyHelp::none, nullptr, nullptr, &P::no_send},
    {L"nodiskio", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_no_diskio},
    {L"copymode", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_copy_mode},
    {L"failaction", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_fail_action},
    {L"sourcefile", 0, req, CopyHelp::none, nullptr, nullptr, nullptr, set_source_file},
};
// clang-format on

}  // namespace

// The span looks at the static table itself, so callers may keep pointers to its rows, as the dump
// does while it sorts.
std::span<const CopyOption> copy_options() {
    return table;
}

std::vector<option> copy_option_table() {
    std::vector<option> out;
    // With a null flag pointer, getopt returns the letter of a long option, so --verify arrives as
    // 'y'. Options without a letter return 0 and are told apart by their index, so the rows here
    // must keep the order of the table. The names are borrowed from the table, not copied.
    for (const auto& o : table) out.push_back({o.name, o.has_arg, nullptr, static_cast<std::int32_t>(o.letter)});
    // The empty entry marks the end of the array for getopt.
    out.push_back({});
    return out;
}

// Gives null for a letter that no row has; set_option answers a null name with an exception.
const wchar_t* short_option_to_long(wchar_t letter) {
    // Many rows have 0 as their letter. Without the test for 0, such a call would return the first
    // of them, source-file-host. Letters must be unique, as the first match wins.
    for (const auto& o : table)
        if (letter != 0 && o.letter == letter) return o.name;
    return nullptr;
}

// The single entry for options, whether they came by letter or by name. The value is handed on
// untested, so each setter that needs one has to check it.
void KyvCLITransferCommandProperties::set_option(const wchar_t* name_text, const wchar_t* value) {
    if (name_text == nullptr) throw ivra::IvraNullPointerException(options_owner);
    const std::wstring_view name = name_text;
    // Names must match exactly, including case, unlike the words given as values. An older
    // spelling such as "copymode" is found because it has a row of its own.
    const auto row = std::find_if(std::begin(table), std::end(table), [&](const Row& r) { return name == r.name; });
    // Rows with neither setter nor flag, such as "user" or "tcp", exist for getopt and the help;
    // their effect lies with the common options. A name missing from the table is tried there too,
    // and refused only when it is unknown there as well.
    if (row == std::end(table) || (row->apply == nullptr && row->flag == nullptr)) {
        if (!set_common_option(name, value)) throw ivra::IvraIllegalArgumentException(options_owner);
    } else if (row->apply != nullptr) {
        // The setter goes before the flag. The rows of reading-dev have both: the setter does the
        // work, and the flag only tells the dump which value to print.
        row->apply(*this, value);
    } else {
        (this->*row->flag).assign(true);
    }
}

// Callers must make sure that no_diskio is set; without it, this and the next method throw instead
// of returning 0, which is itself a meaningful number of the test.
std::uint32_t KyvCLITransferCommandProperties::no_diskio_number_of_files() const {
    if (!no_diskio) throw ivra::IvraIllegalStateException(options_owner);
    return no_diskio->number_of_files.value;
}

std::uint64_t KyvCLITransferCommandProperties::no_diskio_file_size() const {
    if (!no_diskio) throw ivra::IvraIllegalStateException(options_owner);
    return no_diskio->file_size.value;
}

void KyvCLITransferCommandProperties::set_source_file_host(std::wstring_view text) {
    const auto fields = tokens(text, L":");
    // A text without any field changes nothing and raises no error.
    if (fields.empty()) return;
    if (fields.size() > 2)
        throw ivra::IvraIllegalArgumentException(options_owner,
                                                 L"Unknown optional parameter found at --sourcefile-host.");
    // "h:2200" gives the host h and the port 2200; "h" alone leaves any port set earlier. The host
    // is stored before the port is checked, so a bad port still leaves the new host behind.
    remote_host = assigned_default(fields[0]);
    if (fields.size() == 2) {
        remote_port = assigned_default(port_value(fields[1]));
        // From here on set_remote_port no longer changes the port.
        port_from_host = true;
    }
}

void KyvCLITransferCommandProperties::add_source_operand(std::wstring_view text) {
    // Creates the list when the first operand arrives and none has been made yet.
    if (!sources) sources = KyvUnicastPathList::create();
    sources->add_path(text, default_port(), false);
    // Tested after the path was added, so a size of 1 means that this one is the first. Users
    // named by later sources are not taken over here.
    if (sources->size() == 1 && sources->first().remote && !sources->first().user.empty())
        set_common_option(L"user", sources->first().user.c_str());
}

void KyvCLITransferCommandProperties::set_destination_operand(std::wstring_view text) {
    // Built anew on each call, so a second destination would replace the first.
    destination = std::make_unique<TargetFilePath>(text, default_port(), false, true);
    // The destination's user counts only when the first source is local; a remote first source has
    // already given its own. The sources must therefore be in the list before this is called, or
    // the user is not passed on.
    if (sources && sources->has_first() && !sources->first().remote && !destination->user.empty())
        set_common_option(L"user", destination->user.c_str());
}

// The caller owns the returned list. A file without lines gives an empty one, not an error.
std::unique_ptr<KyvUnicastPathList> create_from_file(const std::wstring& path, std::uint16_t default_port) {
    auto list = KyvUnicastPathList::create();
    // An empty path is refused as a bad argument before the open, which keeps it apart from a file
    // that cannot be opened.
    if (path.empty()) throw ivra::IvraIllegalArgumentException(L"_kyv::_cli::KyvUnicastPathList");
    // Binary mode keeps the line ends as they are in the file, so the cut below treats them alike
    // on each platform.
    std::ifstream in(ivra::text::to_system(path), std::ios::binary);
    if (!in) throw ivra::IvraFileNotFoundException(L"_kyv::_cli::KyvUnicastPathList", path);
    // Lines are read whole, however long: a long path must not become two.
    for (std::string line; std::getline(in, line);) {
        // getline removes only the line feed; this also drops the carriage return of a Windows
        // line end, so "a.txt\r" becomes "a.txt". If there is none, find_first_of returns npos and
        // the line stays whole.
        line = line.substr(0, line.find_first_of("\r\n"));
        // Each line goes to add_path, an empty one included, after its bytes have been turned into
        // wide text.
        list->add_path(ivra::string::from_host_bytes(line), default_port, false);
    }
    return list;
}

}  // namespace kyv::kyvcopy
