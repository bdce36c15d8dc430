// The --config-test dump of ksync's operands and options: the flag lines, the value lines in their three forms
// (given, default "- [...]", absent "-"), the tallies of the rule options and, at level 2, the rules themselves.
#include "cli/ksync/sync_options.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ksync {
namespace {

using P = KyvCLISynchronizeCommandProperties;

std::wstring enable(bool on) {
    return on ? L"enable" : L"disable";
}

template <class T>
std::wstring shown(std::wstring_view conversion, const T& value) {
    return ivra::format_printf(conversion, value);
}

// A value line: given, "- [default]" or "-".
template <class T>
std::wstring value_line(std::wstring_view prefix, std::wstring_view conversion, const Setting<T>* s) {
    std::wstring line(prefix);
    if (s == nullptr) return line + L"-\n";
    if (s->assigned) return line + shown(conversion, s->value) + L"\n";
    return line + L"- [" + shown(conversion, s->value) + L"]\n";
}

template <class T>
std::wstring value_line(std::wstring_view prefix, std::wstring_view conversion, const std::optional<Setting<T>>& s) {
    return value_line(prefix, conversion, s ? &*s : nullptr);
}

std::wstring tally_line(std::wstring_view prefix, const P::Tally& t, std::wstring_view one, std::wstring_view many) {
    std::wstring line(prefix);
    if (t.count == 0) return line + L"-\n";
    if (t.count == 1) return line + t.first + L"\n";
    return line + ivra::format_printf(L"%ls (other %u %ls)\n", t.first, static_cast<unsigned>(t.count - 1),
                                      t.count == 2 ? one : many);
}

}  // namespace

std::wstring P::print_options(std::wstring_view diagnostic_log, std::wstring_view) const {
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
        const auto flag_line = [&](std::wstring_view prefix, std::wstring_view name) {
            out += std::wstring(prefix) + enable(flag(name)) + L"\n";
        };
        const auto text_line = [&](std::wstring_view prefix, std::wstring_view name) {
            out += value_line(prefix, L"%ls", find_text(name));
        };
        out += value_line(L" verbose        : ", L"%lu", verbose);
        text_line(L" info           : ", L"info");
        struct Line {
            const wchar_t* prefix;
            const wchar_t* flag;
            const wchar_t* text = nullptr;
        };
        // clang-format off
        static const Line first_lines[] = {
            {L" quiet          : ", L"quiet"}, {L" checksum       : ", L"checksum"}, {L" archive        : ", L"archive"},
            {L" recursive      : ", L"recursive"}, {L" relative       : ", L"relative"},
            {L" no-implied-dirs: ", L"no-implied-dirs"}, {L" backup         : ", L"backup"},
            {L" backup-dir     : ", nullptr, L"backup-dir"}, {L" suffix         : ", nullptr, L"suffix"},
            {L" update         : ", L"update"}, {L" inplace        : ", L"inplace"}, {L" dirs           : ", L"dirs"},
            {L" links          : ", L"links"}, {L" copy-links     : ", L"copy-links"},
            {L" copy-unsafe-links : ", L"copy-unsafe-links"}, {L" safe-links     : ", L"safe-links"},
            {L" copy-dirlinks  : ", L"copy-dirlinks"}, {L" keep-dirlinks  : ", L"keep-dirlinks"},
            {L" perms          : ", L"perms"}, {L" executability  : ", L"executability"},
            {L" chmod          : ", nullptr, L"chmod"}, {L" owner          : ", L"owner"},
            {L" group          : ", L"group"}, {L" devices        : ", L"devices"}, {L" specials       : ", L"specials"},
            {L" -D             : ", L"-D"}, {L" times          : ", L"times"},
            {L" omit-dir-times : ", L"omit-dir-times"}, {L" omit-link-times: ", L"omit-link-times"},
            {L" super          : ", L"super"}, {L" no-super       : ", L"no-super"},
        };
        // clang-format on
        const auto lines = [&](std::span<const Line> list) {
            for (const auto& l : list) {
                if (l.flag != nullptr)
                    flag_line(l.prefix, l.flag);
                else
                    text_line(l.prefix, l.text);
            }
        };
        lines(first_lines);
        const bool dry = dry_run_spec.has_value() || flag(L"dry-run");
        if (dry_run_file_count() != 0 || dry_run_file_size() != 0)
            out += ivra::format_printf(L" dry-run        : %ls [%ld files, size %lld]\n", enable(dry),
                                       static_cast<long>(dry_run_file_count()),
                                       static_cast<long long>(dry_run_file_size()));
        else
            out += L" dry-run        : " + enable(dry) + L"\n";
        flag_line(L" auto-rerun     : ", L"auto-rerun");
        flag_line(L" whole-file     : ", L"whole-file");
        if (one_file_system.value == 0)
            out += L" one-file-system: disable\n";
        else
            out += ivra::format_printf(L" one-file-system: %ls (create_boundary_dir=%d)\n", L"enable",
                                       one_file_system.value == 1 ? 1 : 0);
        // clang-format off
        static const Line delete_lines[] = {
            {L" existing       : ", L"existing"}, {L" ignore-existing: ", L"ignore-existing"},
            {L" delete         : ", L"delete"}, {L" delete-before  : ", L"delete-before"},
            {L" delete-during  : ", L"delete-during"}, {L" delete-delay   : ", L"delete-delay"},
            {L" delete-after   : ", L"delete-after"}, {L" delete-excluded: ", L"delete-excluded"},
            {L" force          : ", L"force"},
        };
        // clang-format on
        lines(delete_lines);
        out += value_line(L" max-delete     : ", L"%ld", max_delete);
        out += value_line(L" max-size       : ", L"%lld", max_size);
        out += value_line(L" min-size       : ", L"%lld", min_size);
        flag_line(L" partial        : ", L"partial");
        text_line(L" partial-dir    : ", L"partial-dir");
        flag_line(L" prune-empty-dirs : ", L"prune-empty-dirs");
        flag_line(L" numeric-ids    : ", L"numeric-ids");
        text_line(L" usermap        : ", L"usermap");
        text_line(L" groupmap       : ", L"groupmap");
        text_line(L" chown          : ", L"chown");
        flag_line(L" ignore-times   : ", L"ignore-times");
        flag_line(L" size-only      : ", L"size-only");
        out += value_line(L" modify-window  : ", L"%ld", &modify_window);
        text_line(L" temp-dir       : ", L"temp-dir");
        flag_line(L" compress       : ", L"compress");
        out += value_line(L" compress-level : ", L"%ld", &compress_level);
        out += L" kyv-exclude    : " + enable(kyv_exclude.value != 0) + L"\n";
        out += tally_line(L" filter         : ", tallies[filter_tally], L"filter", L"filters");
        out += tally_line(L" exclude        : ", tallies[exclude_tally], L"exclude", L"excludes");
        out += tally_line(L" exclude-from   : ", tallies[exclude_from_tally], L"exclude-from", L"exclude-froms");
        out += tally_line(L" include        : ", tallies[include_tally], L"include", L"includes");
        out += tally_line(L" include-from   : ", tallies[include_from_tally], L"include-from", L"include-froms");
        if (n > 1 && filters && !filters->rules.empty()) {
            out += ivra::format_printf(L" filters\t    : num=%zu\n", filters->rules.size());
            for (std::size_t i = 0; i < filters->rules.size(); ++i)
                out += ivra::format_printf(L" filter[%zu]\t : %ls\n", i, filters->at(i));
        }
        text_line(L" files-from     : ", L"files-from");
        flag_line(L" stats          : ", L"stats");
        flag_line(L" human-readable : ", L"human-readable");
        flag_line(L" progress       : ", L"progress");
        flag_line(L" -P             : ", L"-P");
        flag_line(L" itemize-changes: ", L"itemize-changes");
        out += value_line(L" out-format     : ", L"%ls", &out_format);
        text_line(L" log-file       : ", L"log-file");
        out += value_line(L" bwlimit        : ", L"%llu", bwlimit);
        text_line(L" stop-at        : ", L"stop-at");
        out += value_line(L" stop-after     : ", L"%ld", &stop_after);
    }
    return out + print_common_options(diagnostic_log, L"kyv-stat-log-file");
}

}  // namespace kyv::ksync
