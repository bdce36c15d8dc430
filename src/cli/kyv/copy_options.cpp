#include "cli/kyv/copy_options.h"

#include <fstream>
#include <limits>

#include "cli/common/structured_setting.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::kyvcopy {
namespace {

constexpr auto none = no_argument;
constexpr auto req = required_argument;

// clang-format off
const CopyOption table[] = {
    {L"permission", L'p', none}, {L"recursive", L'R', none}, {L"anydirs", L'Y', none}, {L"regex", L'g', none},
    {L"verify", L'y', none}, {L"compress", L'z', none}, {L"copy-linkfile", L's', none},
    {L"follow-linkdir", L'S', none}, {L"dereference-src", L'H', none}, {L"no-emptyfile", L'e', none},
    {L"no-emptydir", L'E', none}, {L"no-dotfile", L'd', none}, {L"no-dotdir", L'D', none},
    {L"copy-hidden", L'I', none}, {L"archive-check", L'A', none}, {L"resume", L'r', req}, {L"no-send", L'N', none},
    {L"no-diskio", L'n', req}, {L"copy-mode", L'm', req}, {L"overwrite", L'o', req}, {L"fail-action", L'a', req},
    {L"source-file", L'f', req}, {L"source-file-host", 0, req}, {L"quiet", L'q', none}, {L"zulk", 0, none},
    {L"wss", 0, none}, {L"version", L'V', none}, {L"help", L'h', none}, {L"user", 0, req}, {L"password", 0, req},
    {L"port", 0, req}, {L"no-agent", 0, none}, {L"ident-bound-agent", 0, none}, {L"ident-select", 0, req},
    {L"config-test", 0, none}, {L"system-info", 0, none}, {L"run-host-benchmark", 0, none},
    {L"run-host-benchmark-categories", 0, req}, {L"config-file", 0, req}, {L"config-option", 0, req},
    {L"show-config-options", 0, none}, {L"stat-log-file", 0, req}, {L"kyv-out", 0, req}, {L"kyv-diag", 0, req},
    {L"investigation", 0, none}, {L"multi-run", 0, req}, {L"overwrite-als-temp-file", 0, none},
    {L"preserve-win-read-only", 0, none}, {L"no-out-of-order-header-messaging", 0, none},
    {L"reading-dev", 0, none}, {L"reading-dev-via-mmap", 0, none}, {L"transfer-expire", 0, req},
    {L"mcd", 0, req}, {L"auto-resume", 0, none}, {L"no-skip-kyv-file", 0, none},
    {L"no-integrity-on-resume", 0, none}, {L"zulk-cong", 0, req}, {L"zulk-mss", 0, req},
    {L"zulk-sndbuf", 0, req}, {L"zulk-rcvbuf", 0, req}, {L"udp", 0, req}, {L"ws", 0, none},
    {L"wss-no-check-certificate", 0, none}, {L"ws-proxy-direct", 0, none}, {L"ws-proxy", 0, req},
    {L"tcp", 0, none}, {L"remotehost", 0, req}, {L"remoteport", 0, req}, {L"configtest", 0, none},
    {L"configfile", 0, req}, {L"logfile", 0, req}, {L"statlogfile", 0, req}, {L"copylinkfile", 0, none},
    {L"followlinkdir", 0, none}, {L"noemptyfile", 0, none}, {L"noemptydir", 0, none},
    {L"nocopydotfile", 0, none}, {L"nocopydotdir", 0, none}, {L"copyhidden", 0, none},
    {L"archivecheck", 0, none}, {L"nosend", 0, none}, {L"nodiskio", 0, req}, {L"copymode", 0, req},
    {L"failaction", 0, req}, {L"sourcefile", 0, req}, {L"include-conf-from-cwd", 0, none},
    {L"no-earlier-serv-compat", 0, none}, {L"log-file", 0, req},
};
// clang-format on

constexpr const wchar_t* initial_flags[] = {L"permission",
                                            L"recursive",
                                            L"anydirs",
                                            L"regex",
                                            L"verify",
                                            L"compress",
                                            L"copy-linkfile",
                                            L"follow-linkdir",
                                            L"dereference-src",
                                            L"no-emptyfile",
                                            L"no-emptydir",
                                            L"no-dotfile",
                                            L"no-dotdir",
                                            L"copy-hidden",
                                            L"archive-check",
                                            L"quiet",
                                            L"no-send",
                                            L"overwrite-als-temp-file",
                                            L"preserve-win-read-only",
                                            L"no-out-of-order-header-messaging",
                                            L"reading-dev",
                                            L"reading-dev-via-mmap",
                                            L"auto-resume",
                                            L"no-skip-kyv-file",
                                            L"no-integrity-on-resume"};

// Other names of the flags.
constexpr std::pair<const wchar_t*, const wchar_t*> aliases[] = {{L"copylinkfile", L"copy-linkfile"},
                                                                 {L"followlinkdir", L"follow-linkdir"},
                                                                 {L"noemptyfile", L"no-emptyfile"},
                                                                 {L"noemptydir", L"no-emptydir"},
                                                                 {L"nocopydotfile", L"no-dotfile"},
                                                                 {L"nocopydotdir", L"no-dotdir"},
                                                                 {L"copyhidden", L"copy-hidden"},
                                                                 {L"archivecheck", L"archive-check"},
                                                                 {L"nosend", L"no-send"},
                                                                 {L"nodiskio", L"no-diskio"},
                                                                 {L"copymode", L"copy-mode"},
                                                                 {L"failaction", L"fail-action"},
                                                                 {L"sourcefile", L"source-file"},
                                                                 {L"port", L"remoteport"}};

struct Word {
    const wchar_t* word;
    std::int32_t value;
};
constexpr Word copy_modes[] = {{L"ALLCOPY", 1}, {L"UPDATE", 2}, {L"DIFF", 3}, {L"DIFF_STRICT", 4}, {L"SYNC", 5}};
constexpr Word overwrites[] = {{L"CONFIRM", 11}, {L"FORCE", 12}, {L"RENAME", 13}, {L"BACKUP", 14}, {L"SYNC", 15}};
constexpr Word fail_actions[] = {{L"HALT", 21}, {L"SKIP", 22}};

const wchar_t* required(const wchar_t* value) {
    if (value == nullptr) throw ivra::IvraNullPointerException(options_owner);
    return value;
}

std::int32_t word_value(std::span<const Word> words, const wchar_t* value) {
    for (const auto& w : words)
        if (ivra::text::iequals_ascii(required(value), w.word)) return w.value;
    throw ivra::IvraIllegalArgumentException(options_owner);
}

std::wstring_view word_of(std::span<const Word> words, std::int32_t value) {
    for (const auto& w : words)
        if (w.value == value) return w.word;
    return {};
}

std::uint16_t port_value(std::wstring_view text) {
    const std::int64_t v = decimal_signed(text);
    if (v < 0 || v > 65535) throw ivra::IvraIllegalArgumentException(options_owner);
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::span<const CopyOption> copy_options() {
    return table;
}

std::vector<option> copy_option_table() {
    std::vector<option> out;
    for (const auto& o : table) out.push_back({o.name, o.has_arg, nullptr, static_cast<std::int32_t>(o.letter)});
    out.push_back({});
    return out;
}

const wchar_t* short_option_to_long(wchar_t letter) {
    for (const auto& o : table)
        if (letter != 0 && o.letter == letter) return o.name;
    return nullptr;
}

std::wstring_view copy_mode_word(std::int32_t mode) {
    return word_of(copy_modes, mode);
}
std::wstring_view overwrite_word(std::int32_t mode) {
    return word_of(overwrites, mode);
}
std::wstring_view fail_action_word(std::int32_t mode) {
    return word_of(fail_actions, mode);
}

KyvCLITransferCommandProperties::KyvCLITransferCommandProperties() {
    for (const wchar_t* name : initial_flags) flags.emplace(name, by_default(false));
}

bool KyvCLITransferCommandProperties::flag(std::wstring_view name) const {
    const auto it = flags.find(name);
    return it != flags.end() && it->second.value;
}

std::uint32_t KyvCLITransferCommandProperties::no_diskio_number_of_files() const {
    if (!no_diskio) throw ivra::IvraIllegalStateException(options_owner);
    return no_diskio->number_of_files.value;
}

std::uint64_t KyvCLITransferCommandProperties::no_diskio_file_size() const {
    if (!no_diskio) throw ivra::IvraIllegalStateException(options_owner);
    return no_diskio->file_size.value;
}

void KyvCLITransferCommandProperties::set_option(const wchar_t* name_text, const wchar_t* value) {
    if (name_text == nullptr) throw ivra::IvraNullPointerException(options_owner);
    std::wstring_view name = name_text;
    if (set_common_option(name, value)) return;
    for (const auto& [alias, canonical] : aliases)
        if (name == alias) name = canonical;
    if (name == L"reading-dev" || name == L"reading-dev-via-mmap") {
        const bool mmap = name == L"reading-dev-via-mmap";
        flags[L"reading-dev"].assign(!mmap);
        flags[L"reading-dev-via-mmap"].assign(mmap);
        return;
    }
    if (const auto it = flags.find(name); it != flags.end()) return it->second.assign(true);
    if (name == L"resume") {
        resume = assigned_default<std::wstring>(required(value));
    } else if (name == L"no-diskio") {
        no_diskio = KyvCLINoDiskIOProperty::create(required(value));
    } else if (name == L"copy-mode") {
        copy_mode.assign(word_value(copy_modes, value));
    } else if (name == L"overwrite") {
        overwrite.assign(word_value(overwrites, value));
    } else if (name == L"fail-action") {
        fail_action.assign(word_value(fail_actions, value));
    } else if (name == L"source-file") {
        source_file = assigned_default<std::wstring>(required(value));
    } else if (name == L"source-file-host") {
        set_source_file_host(required(value));
    } else if (name == L"remotehost") {
        remote_host = assigned_default<std::wstring>(required(value));
    } else if (name == L"remoteport") {
        const std::uint16_t port = port_value(required(value));
        if (!port_from_host) remote_port = assigned_default(port);
    } else if (name == L"transfer-expire") {
        const std::int64_t v = decimal_signed(required(value));
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
            throw ivra::IvraIllegalArgumentException(options_owner);
        transfer_expire.assign(static_cast<std::uint32_t>(v));
    } else {
        throw ivra::IvraIllegalArgumentException(options_owner);
    }
}

void KyvCLITransferCommandProperties::set_source_file_host(std::wstring_view text) {
    const auto fields = tokens(text, L":");
    if (fields.empty()) return;
    if (fields.size() > 2)
        throw ivra::IvraIllegalArgumentException(options_owner,
                                                 L"Unknown optional parameter found at --sourcefile-host.");
    remote_host = assigned_default(fields[0]);
    if (fields.size() == 2) {
        remote_port = assigned_default(port_value(fields[1]));
        port_from_host = true;
    }
}

void KyvCLITransferCommandProperties::add_source_operand(std::wstring_view text) {
    if (!sources) sources = KyvUnicastPathList::create();
    sources->add_path(text, default_port(), false);
    if (sources->size() == 1 && sources->first().remote && !sources->first().user.empty())
        set_common_option(L"user", sources->first().user.c_str());
}

void KyvCLITransferCommandProperties::set_destination_operand(std::wstring_view text) {
    destination = std::make_unique<TargetFilePath>(text, default_port(), false, true);
    if (sources && sources->has_first() && !sources->first().remote && !destination->user.empty())
        set_common_option(L"user", destination->user.c_str());
}

std::unique_ptr<KyvUnicastPathList> create_from_file(const std::wstring& path, std::uint16_t default_port) {
    auto list = KyvUnicastPathList::create();
    if (path.empty()) throw ivra::IvraIllegalArgumentException(L"_kyv::_cli::KyvUnicastPathList");
    std::ifstream in(ivra::text::to_system(path), std::ios::binary);
    if (!in) throw ivra::IvraFileNotFoundException(L"_kyv::_cli::KyvUnicastPathList", path);
    // Lines are read whole, however long: a long path must not become two.
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find_first_of("\r\n"));
        list->add_path(ivra::string::from_host_bytes(line), default_port, false);
    }
    return list;
}

}  // namespace kyv::kyvcopy
