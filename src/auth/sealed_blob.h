// The one sealed form of a short secret under the session's data-encryption key, shared by the protected user
// name and the encrypted-password token:
//   encrypted = IV (16 random bytes) ‖ AES-256-CBC/PKCS#5 of the plain bytes, under key[0..32)
//   nonce     = 32 random bytes
//   digest    = SHA-256(nonce ‖ key[0..32) ‖ plain)
#pragma once

#include <optional>

#include "runtime/bytes.h"

namespace kyv::auth {

inline constexpr std::size_t sealing_key_size = 32;

struct SealedBlob {
    ivra::Bytes encrypted;
    ivra::Bytes nonce;
    ivra::SecureBytes digest;
};

// `key` holds at least 32 bytes (the caller checks and says so in its own words).
SealedBlob seal(ivra::ByteView key, ivra::ByteView plain);
// The plain bytes, or none when the digest does not match. A bad padding raises the cipher's security exception.
std::optional<ivra::SecureBytes> open_sealed(ivra::ByteView key, const SealedBlob& blob);

}  // namespace kyv::auth
