// Key derivations of PuTTY private key files: format 2 (SHA-1 based) and format 3 (Argon2).
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/bytes.h"

namespace kyv::agent {

// Format 2: the 32-byte AES-256-CBC key (the IV is zero) and the 20-byte HMAC-SHA-1 key.
ivra::SecureBytes putty_v2_cipher_key(ivra::ByteView pass);
ivra::SecureBytes putty_v2_mac_key(ivra::ByteView pass);

enum class Argon2Flavour { argon2d, argon2i, argon2id };

struct Argon2Parameters {
    Argon2Flavour flavour = Argon2Flavour::argon2id;
    std::uint32_t memory_kib = 8192;
    std::uint32_t passes = 1;
    std::uint32_t parallelism = 1;
    ivra::Bytes salt;
};

// Limits on the work factors that a key file may ask for; beyond them the file is refused.
inline constexpr std::uint32_t argon2_memory_limit_kib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t argon2_passes_limit = 1000;
inline constexpr std::uint32_t argon2_parallelism_limit = 64;

// Format 3: Argon2 output of `length` bytes (80: cipher key, IV, MAC key). Throws IvraIllegalArgumentException for
// parameters outside the limits and IvraSecurityException when the derivation fails.
ivra::SecureBytes argon2_derive(const Argon2Parameters& parameters, ivra::ByteView pass, std::size_t length);

}  // namespace kyv::agent
