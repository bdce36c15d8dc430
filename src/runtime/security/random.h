// Cryptographically secure random bytes from the library's generator (seeded by the system).
#pragma once

#include "runtime/bytes.h"

namespace ivra {

// Fills `out`; throws IvraStdException when the generator fails.
void random_bytes(MutableByteView out);

}  // namespace ivra
