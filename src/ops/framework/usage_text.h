// The option groups that close the long usage text of every remote-operation program.
#pragma once

#include <string>

namespace kyv::ops {

// "Zulk options:" through "Other options:" and the closing empty line. Some programs end the help of
// --zulk-sndbuf and --zulk-rcvbuf without a full stop.
std::wstring common_option_groups(bool buffer_help_full_stop = true);

}  // namespace kyv::ops
