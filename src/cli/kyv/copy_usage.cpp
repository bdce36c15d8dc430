// The two usage texts of kyv: the option table's help lines, by section.
#include "cli/kyv/copy_options.h"

namespace kyv::kyvcopy {

std::wstring usage_text(int help_count) {
    std::wstring out =
        L"Local  : kyv [OPTION]... SOURCE [SOURCE]... DEST\n"
        L"  or   : kyv [OPTION]... -f SOURCE_LIST_FILE DEST\n"
        L"Remote : \n"
        L"  Push : kyv [OPTION]... SOURCE [SOURCE]... [USER@]HOST[:PORT]:DEST\n"
        L"  Pull : kyv [OPTION]... [USER@]HOST[:PORT]:SOURCE [:SOURCE]... DEST\n"
        L"Remote using source file list : \n"
        L"  Push : kyv [OPTION]... -f SOURCE_LIST_FILE [USER@]HOST[:PORT]:DEST\n"
        L"  Pull : kyv [OPTION]... -f SOURCE_LIST_FILE DEST\n"
        L"  Pull : kyv [OPTION]... --source-file-host=HOST [--port=PORT] [--user=USER] -f SOURCE_LIST_FILE DEST\n"
        L"\n"
        L"Mandatory arguments to long options are mandatory for short options too.\n";
    const auto lines = [&](CopyHelp section) {
        for (const auto& o : copy_options()) {
            if (o.help != section) continue;
            const bool listed = section == CopyHelp::main || section == CopyHelp::login;
            std::wstring head = !listed         ? std::wstring(L"  --")
                                : o.letter != 0 ? std::wstring(L"  -") + o.letter + L", --"
                                                : std::wstring(L"      --");
            head += o.name;
            if (o.value_word != nullptr) head += std::wstring(L"=") + o.value_word;
            out += help_line(head, o.description);
        }
    };
    lines(CopyHelp::main);
    out += L"\n";
    lines(CopyHelp::login);
    if (help_count < 2) return out + L"Please type '-hh' for more details of transport options and other options.\n";
    const std::pair<CopyHelp, const wchar_t*> sections[] = {{CopyHelp::zulk, L"Zulk options:"},
                                                            {CopyHelp::websocket, L"WS/WSS options:"},
                                                            {CopyHelp::tcp, L"TCP options:"},
                                                            {CopyHelp::other, L"Other options:"}};
    for (const auto& [section, title] : sections) {
        out += L"\n" + std::wstring(title) + L"\n";
        lines(section);
    }
    out +=
        L"\nNOTE1 : Links that lead out of the source tree, when followed with -S, can make\n"
        L"        a copy take very long, loop, or fail on stack depth or path length.\n";
    return out;
}

}  // namespace kyv::kyvcopy
