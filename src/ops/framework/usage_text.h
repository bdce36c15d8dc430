// The option groups that close the long usage text of every remote-operation program.
#pragma once

#include <string>

namespace kyv::ops {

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
