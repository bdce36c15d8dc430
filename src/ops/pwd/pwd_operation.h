// The print-working-directory operation as kpwd runs it: operation code 7, the switches -L (-I) and -P, one host
// operand, and the server's one text printed as a line, then an empty line.
#pragma once

#include "ops/framework/remote_operation.h"

namespace kyv::ops::pwd {

// Option-word bits.
inline constexpr std::uint32_t physical = 0x1;
inline constexpr std::uint32_t logical = 0x2;

const ClientOperation& operation();

}  // namespace kyv::ops::pwd
