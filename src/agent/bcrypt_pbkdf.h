// bcrypt-pbkdf, the key derivation of encrypted OpenSSH private key files.
#pragma once

#include <cstdint>

#include "runtime/bytes.h"

namespace kyv::agent {

// Derives `length` bytes from the pass phrase and salt with `rounds` rounds. Throws IvraIllegalArgumentException
// for zero rounds, an empty salt, or a length of 0 or above 1024 bytes.
ivra::SecureBytes bcrypt_pbkdf(ivra::ByteView pass, ivra::ByteView salt, std::uint32_t rounds, std::size_t length);

// The first and last words of Blowfish's initial state (the hexadecimal digits of pi), for checking it.
std::uint32_t blowfish_initial_word(std::size_t index);

}  // namespace kyv::agent
