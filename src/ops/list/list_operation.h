// The list operation as kyv-ls runs it: operation code 3, -q (the name of the server's listing command) and -o (its
// options), remote path operands or --host alone, and the server's listing printed as it comes, with its exit code.
#pragma once

#include "ops/framework/remote_operation.h"

namespace kyv::ops::list {

// Option-word bit: ask for the name of the listing command instead of a listing.
inline constexpr std::uint32_t query = 0x1;

const ClientOperation& operation();

}  // namespace kyv::ops::list
