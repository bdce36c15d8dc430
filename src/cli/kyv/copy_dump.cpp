// The --config-test dump of kyv's operands and options.
#include "cli/kyv/copy_options.h"
#include "runtime/log.h"

namespace kyv::kyvcopy {
namespace {

std::wstring enable(bool on) {
    return on ? L"enable" : L"disable";
}

std::wstring either(bool on, std::wstring_view yes, std::wstring_view no) {
    return std::wstring(on ? yes : no);
}

std::wstring mode_value(const Setting<std::int32_t>& s, std::wstring_view word) {
    return s.assigned ? std::wstring(word) : L"- [" + std::wstring(word) + L"]";
}

}  // namespace

std::wstring KyvCLITransferCommandProperties::print_options(std::wstring_view diagnostic_log, std::wstring_view) const {
    const int v = config_test_count;
    std::wstring out;
    const auto fmt = [&](std::wstring_view format, const auto&... args) {
        out += ivra::format_printf(format, args...);
    };
    if (v >= 1) {
        out += L"-- [Sources] ---------------------------------------------------------------\n";
        if (sources) {
            sources->rewind();
            while (sources->has_next()) out += L" " + sources->next().print_text();
        }
        out += L"-- [Destination] -----------------------------------------------------------\n";
        if (destination) out += L" " + destination->print_text();
    }
    out += L"-- [Command Options] -------------------------------------------------------\n";
    if (v >= 1) {
        for (const auto& [prefix, name] : {std::pair{L" permission     : ", L"permission"},
                                           {L" recursive      : ", L"recursive"},
                                           {L" anydirs        : ", L"anydirs"},
                                           {L" regex          : ", L"regex"},
                                           {L" verify         : ", L"verify"},
                                           {L" compress       : ", L"compress"}})
            out += prefix + enable(flag(name)) + L"\n";
        fmt(L" copy-linkfile  : %ls\n",
            either(flag(L"copy-linkfile"), L"enable (copy symlink file)", L"disable (don't copy symlink file)"));
        fmt(L" follow-linkdir : %ls\n", either(flag(L"follow-linkdir"), L"enable (follow symlink directory)",
                                               L"disable (don't follow symlink directory)"));
        fmt(L" dereference-src: %ls%ls\n", enable(flag(L"dereference-src")), L"");
        for (const auto& [prefix, name] : {std::pair{L" no-emptyfile   : %ls\n", L"no-emptyfile"},
                                           {L" no-emptydir    : %ls\n", L"no-emptydir"},
                                           {L" no-dotfile     : %ls\n", L"no-dotfile"},
                                           {L" no-dotdir      : %ls\n", L"no-dotdir"}})
            fmt(prefix, either(flag(name), L"enable (don't copy)", L"disable (copy)"));
        fmt(L" copy-hidden    : %ls\n", either(flag(L"copy-hidden"), L"enable (copy)", L"disable (don't copy)"));
        fmt(L" archive-check  : %ls\n", either(flag(L"archive-check"), L"enable (check archive property)",
                                               L"disable (don't check archive property)"));
        fmt(L" resume         : %ls%ls\n", enable(resume.has_value()), L"");
        fmt(L" no-send        : %ls%ls\n", enable(flag(L"no-send")), L"");
        if (no_diskio)
            fmt(L" no-diskio      : %ls (%lu, %llu)\n", L"enable",
                static_cast<unsigned long>(no_diskio->number_of_files.value),
                static_cast<unsigned long long>(no_diskio->file_size.value));
        else
            fmt(L" no-diskio      : %ls\n", L"disable");
        out += L" copy-mode      : " + mode_value(copy_mode, copy_mode_word(copy_mode.value)) + L"\n";
        out += L" overwrite      : " + mode_value(overwrite, overwrite_word(overwrite.value)) + L"\n";
        out += L" fail-action    : " + mode_value(fail_action, fail_action_word(fail_action.value)) + L"\n";
        if (source_file)
            fmt(L" source-file    : %ls\n", source_file->value);
        else
            out += L" source-file    : -\n";
        if (remote_host && remote_port) {
            fmt(L" source-file-host : %ls:%u\n", remote_host->value, static_cast<unsigned>(remote_port->value));
        } else {
            if (remote_host)
                fmt(L" source-file-host : %ls\n", remote_host->value);
            else
                out += L" source-file-host : -\n";
            if (remote_port)
                fmt(L" port           : %u\n", static_cast<unsigned>(remote_port->value));
            else
                out += L" port           : -\n";
        }
        fmt(L" quiet          : %ls%ls\n", enable(flag(L"quiet")), L"");
        fmt(L" auto-resume    : %ls%ls\n", enable(flag(L"auto-resume")), L"");
    }
    if (v >= 2) {
        fmt(L" overwrite-als-temp-file : %ls%ls\n", enable(flag(L"overwrite-als-temp-file")), L"");
        fmt(L" preserve-win-read-only : %ls%ls\n", enable(flag(L"preserve-win-read-only")), L"");
        if (transfer_expire.assigned)
            fmt(L" transfer-expire: %lu sec\n", static_cast<unsigned long>(transfer_expire.value));
        else
            fmt(L" transfer-expire: - [%lu sec]\n", static_cast<unsigned long>(transfer_expire.value));
        fmt(L" no-skip-kyv-file : %ls%ls\n", enable(flag(L"no-skip-kyv-file")), L"");
        fmt(L" no-integrity-on-resume : %ls%ls\n", enable(flag(L"no-integrity-on-resume")), L"");
    }
    if (v >= 3) {
        fmt(L" no-out-of-order-header-messaging : %ls%ls\n", enable(flag(L"no-out-of-order-header-messaging")), L"");
        fmt(L" reading-dev    : %ls%ls\n", enable(flag(L"reading-dev")), L"");
        fmt(L" reading-dev-via-mmap : %ls%ls\n", enable(flag(L"reading-dev-via-mmap")), L"");
    }
    return out + print_common_options(diagnostic_log, L"stat-log-file");
}

}  // namespace kyv::kyvcopy
