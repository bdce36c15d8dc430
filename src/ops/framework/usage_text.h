// The option groups that close the long usage text of every remote-operation program.
#pragma once

#include <string>

namespace kyv::ops {

// The connection options of every remote-operation program's short usage text, and the empty line after them.
inline constexpr const wchar_t* connection_options_usage =
    L"      --host=HOST             a server host\n"
    L"      --port=PORT             a port number of a server on the server\n"
    L"      --user=USER             a user name used to connect to the host\n"
    L"      --password=PASSWORD     a password for the user on the host or a pass\n"
    L"                              phrase of your private key\n"
    L"\n";

// How one program's text differs from the others': some end the help of --zulk-sndbuf and --zulk-rcvbuf
// without a full stop, and a program that writes no record file has no line on --kyv-out.
struct OptionGroupsText {
    bool buffer_help_full_stop = true;
    bool record_file = true;
};

// "Zulk options:" through "Other options:" and the closing empty line. Each group heading ends with blanks up to
// its fixed width (38, 40, 37 and 39 characters).
std::wstring common_option_groups(OptionGroupsText text = {});

}  // namespace kyv::ops
