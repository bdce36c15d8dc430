// The sections of the long usage (-hh) that every remote-operation program shares: zulk, WS/WSS, TCP and other
// options; `record_file` adds the line on --kyv-out.
#pragma once

#include <string>

namespace kyv::ops {

std::wstring common_long_usage(bool record_file);

}  // namespace kyv::ops
