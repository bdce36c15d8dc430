#include "driver/transfer/common/compatible_log.h"

#include <array>

#include "platform/host.h"
#include "runtime/date_time.h"
#include "runtime/exception.h"
#include "runtime/file_attributes.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::log {

namespace {

struct State {
    KyvdTransferVarskCompatibleLogger::Settings settings;
    std::unique_ptr<ivra::OutputSink> file;
};

std::unique_ptr<State> state;  // made before the transfer threads start, read only while they run

struct InfoWord {
    std::wstring_view word;
    std::uint64_t set;
    std::uint64_t clear;
};

constexpr std::uint64_t all_mask = 0x3DFFF;

constexpr InfoWord info_words[] = {
    {L"backup", 0x1, 0},      {L"backup1", 0x1, 0},      {L"backup0", 0, 0x1},      {L"copy", 0x2, 0},
    {L"copy1", 0x2, 0},       {L"copy0", 0, 0x2},        {L"flist", 0x8, 0},        {L"flist1", 0x8, 0},
    {L"flist2", 0x18, 0},     {L"flist0", 0, 0x18},      {L"misc", 0x20, 0},        {L"misc1", 0x20, 0},
    {L"misc2", 0x60, 0},      {L"misc0", 0, 0x60},       {L"mount", 0x80, 0},       {L"mount1", 0x80, 0},
    {L"mount0", 0, 0x80},     {L"name", 0x100, 0},       {L"name1", 0x100, 0},      {L"name2", 0x300, 0},
    {L"name0", 0, 0x300},     {L"progress", 0x400, 0},   {L"progress1", 0x400, 0},  {L"progress2", 0xC00, 0},
    {L"progress0", 0, 0xC00}, {L"remove", 0x1000, 0},    {L"remove1", 0x1000, 0},   {L"remove0", 0, 0x1000},
    {L"skip", 0x2000, 0},     {L"skip1", 0x2000, 0},     {L"skip0", 0, 0x2000},     {L"stats", 0x4000, 0},
    {L"stats1", 0x4000, 0},   {L"stats2", 0xC000, 0},    {L"stats3", 0x1C000, 0},   {L"stats0", 0, 0x1C000},
    {L"symsafe", 0x20000, 0}, {L"symsafe1", 0x20000, 0}, {L"symsafe0", 0, 0x20000}, {L"v", 0x2412E, 0},
    {L"vv", 0x273EF, 0},      {L"vvv", 0x273EF, 0},  // three or more: as two
    {L"all", all_mask, 0},    {L"all3", all_mask, 0},    {L"all1", 0x255AF, 0},     {L"all2", 0x2DFFF, 0},
    {L"all0", 0, all_mask},   {L"none", 0, all_mask},
};

std::wstring decimal(std::int64_t value) {
    return ivra::format_printf(L"%lld", static_cast<long long>(value));
}

std::wstring local_time_text(std::int64_t seconds, wchar_t separator) {
    const std::optional<std::tm> local = ivra::IvraDateTime::at(seconds).local();
    if (!local) {
        throw ivra::IvraRuntimeException(std::wstring(KyvdTransferVarskCompatibleLogger::class_name),
                                         L"The local time could not be determined.");
    }
    return ivra::IvraDateTime::format(*local, separator);
}

char change_letter(std::size_t index, std::uint8_t value) {
    if (value == 1) return '+';
    if (value == 15) return '.';
    switch (index) {
        case 3:
            return value == 2 ? 'c' : '?';
        case 4:
            return value == 2 ? 's' : '?';
        case 5:
            return value == 2 ? 't' : value == 3 ? 'T' : '?';
        case 6:
            return value == 2 ? 'p' : '?';
        case 7:
            return value == 2 ? 'o' : '?';
        case 8:
            return value == 2 ? 'g' : '?';
        case 9:
            return value == 2 ? 'u' : value == 3 ? 'n' : value == 4 ? 'b' : '?';
        case 10:
            return value == 2 ? 'a' : '?';
        case 11:
            return value == 2 ? 'x' : '?';
        default:
            return '?';
    }
}

}  // namespace

bool KyvdTransferVarskCompatibleLogger::create(const Settings& settings) {
    auto created = std::make_unique<State>();
    created->settings = settings;
    bool opened = true;
    const std::wstring& path = settings.log_file;
    if (!path.empty() && path != L"-" && path != L"!") {
        created->file = ivra::output_open(path);
        opened = created->file != nullptr;
    }
    state = std::move(created);
    if (!opened) {
        process_console().write(ivra::format_printf(L"The log file could not be opened (%ls).", path), true,
                                TransferConsole::Draw::line);
    }
    return opened;
}

void KyvdTransferVarskCompatibleLogger::destroy() {
    state.reset();
}

bool KyvdTransferVarskCompatibleLogger::exists() {
    return state != nullptr;
}

bool KyvdTransferVarskCompatibleLogger::human_readable() {
    return state != nullptr && state->settings.human_readable;
}

std::uint64_t KyvdTransferVarskCompatibleLogger::info_mask() {
    return state != nullptr ? state->settings.info_mask : 0;
}

std::uint64_t KyvdTransferVarskCompatibleLogger::parse_info_flag(std::uint64_t mask, std::wstring_view word) {
    if (word.empty()) return mask;
    for (const InfoWord& entry : info_words) {
        if (ivra::text::iequals_ascii(entry.word, word)) {
            return (mask | entry.set) & ~entry.clear;
        }
    }
    return mask;
}

std::uint64_t KyvdTransferVarskCompatibleLogger::parse_info_flags(std::uint64_t mask, std::wstring_view words) {
    for (const std::wstring& word : ivra::string::tokenize(words, L",")) mask = parse_info_flag(mask, word);
    return mask;
}

bool KyvdTransferVarskCompatibleLogger::passes(std::uint64_t info, std::uint64_t debug) {
    if (!state) return false;
    if (info == 0 && debug == 0) return true;
    const Settings& s = state->settings;
    const bool wanted = (info != 0 && (info & s.info_mask) == info) || (debug != 0 && (debug & s.debug_mask) == debug);
    return wanted && !s.quiet;
}

void KyvdTransferVarskCompatibleLogger::write_file_line(const std::wstring& text) {
    if (!state->file || text.empty()) return;
    std::optional<ivra::IvraDateTime> now = ivra::IvraDateTime::now();
    std::optional<std::tm> local = now ? now->local() : std::nullopt;
    if (!local) {
        state->file->write(text + L'\n');
        return;
    }
    state->file->write(ivra::format_printf(L"%04d/%02d/%02d %02d:%02d:%02d [%d] %ls\n", local->tm_year + 1900,
                                           local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min,
                                           local->tm_sec, static_cast<int>(ivra::platform::process_id()), text));
}

void KyvdTransferVarskCompatibleLogger::write_log(std::uint64_t info, std::uint64_t debug, const std::wstring& text) {
    const bool unconditional = info == 0 && debug == 0;
    process_console().write(text, unconditional, TransferConsole::Draw::line);
    write_file_line(text);
}

void KyvdTransferVarskCompatibleLogger::write_progress(bool first, std::uint64_t info, std::uint64_t debug,
                                                       const std::wstring& text) {
    if (info == 0 && debug == 0) return;
    process_console().write(text, false, first ? TransferConsole::Draw::first : TransferConsole::Draw::replace);
}

void KyvdTransferVarskCompatibleLogger::write_progress_final(std::uint64_t info, std::uint64_t debug,
                                                             const std::wstring& text) {
    if (info != 0 || debug != 0) process_console().write(text, false, TransferConsole::Draw::final);
    write_file_line(text);
}

std::wstring KyvdTransferVarskCompatibleLogger::expand_out_format(std::wstring_view format,
                                                                  const OutFormatEntry& entry) {
    std::wstring out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != L'%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const wchar_t escape = format[i + 1];
        bool known = true;
        switch (escape) {
            case L'b':
                if (entry.transferred >= 0) out += decimal(entry.transferred);
                break;
            case L'B':
                out += ivra::permission_text(entry.mode);
                break;
            case L'C':
                out += ivra::string::to_hex({entry.checksum.data(), entry.checksum.size()});
                break;
            case L'G':
                out += ivra::format_printf(L"%u", static_cast<unsigned>(entry.gid));
                break;
            case L'i':
                out += itemize(entry.is_dir, entry.is_symlink, entry.is_device, entry.is_special, entry.changes);
                break;
            case L'L':
                if (entry.link_target) out += L"-> " + printable_name(*entry.link_target);
                break;
            case L'l':
                if (entry.length >= 0) out += decimal(entry.length);
                break;
            case L'M':
                out += local_time_text(entry.mtime, L'-');
                break;
            case L'n':
                out += printable_name(entry.name);
                break;
            case L'o':
                out += entry.operation;
                break;
            case L'p':
                out += ivra::format_printf(L"%u", static_cast<unsigned>(ivra::platform::process_id()));
                break;
            case L't': {
                const std::optional<ivra::IvraDateTime> now = ivra::IvraDateTime::now();
                if (!now) {
                    throw ivra::IvraRuntimeException(std::wstring(class_name),
                                                     L"The local time could not be determined.");
                }
                out += local_time_text(now->seconds(), L' ');
                break;
            }
            case L'u':
                out += printable_name(entry.user_text);
                break;
            case L'U':
                out += ivra::format_printf(L"%u", static_cast<unsigned>(entry.uid));
                break;
            default:
                known = false;
        }
        if (known) {
            ++i;
        } else {
            out += L'%';
        }
    }
    return out;
}

void KyvdTransferVarskCompatibleLogger::print_out_format(std::wstring_view format, const OutFormatEntry& entry) {
    log(info::name, 0, L"%ls", expand_out_format(format, entry));
}

bool KyvdTransferVarskCompatibleLogger::is_plain_out_format(std::wstring_view format) {
    return !format.empty() && format.find(L"%i") == std::wstring_view::npos &&
           format.find(L"%C") == std::wstring_view::npos && format.find(L"%b") == std::wstring_view::npos;
}

std::wstring KyvdTransferVarskCompatibleLogger::itemize(bool is_dir, bool is_symlink, bool is_device, bool is_special,
                                                        std::span<const std::uint8_t> changes) {
    if (changes.size() < 12 || (changes[0] & 0x80) == 0) return {};
    std::wstring text;
    text += (is_dir || is_symlink || is_device || is_special) ? L'c' : L'<';
    text += is_symlink ? L'L' : is_dir ? L'd' : is_device ? L'D' : is_special ? L'S' : L'f';
    for (std::size_t i = 3; i <= 11; ++i) text += static_cast<wchar_t>(change_letter(i, changes[i]));
    return text;
}

void error_line(std::wstring_view text) {
    const std::wstring& program = program_name();
    if (KyvdTransferVarskCompatibleLogger::exists()) {
        KyvdTransferVarskCompatibleLogger::log(0, 0, L"%ls : %ls", program.empty() ? std::wstring(L"ksync") : program,
                                               std::wstring(text));
    } else {
        process_console().write(program.empty() ? std::wstring(text) : program + L": " + std::wstring(text), true,
                                TransferConsole::Draw::line);
    }
}

}  // namespace kyv::driver::transfer::log
