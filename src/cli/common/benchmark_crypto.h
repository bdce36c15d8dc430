// The cryptographic operations that the host benchmark measures, each as one step: a cipher set up with a new key
// and IV and run over a buffer, a MAC over a buffer, an XXH3 digest of a buffer.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/bytes.h"

namespace kyv::benchmark {

// Sets up the transformation ("AES/GCM/NoPadding", "AES/CTR/NoPadding", "AES/CBC/PKCS5Padding") for encryption with
// a 32-byte key and a 16-byte IV (GCM: with 16 zero bytes of associated data), encrypts `in` into `out` and
// finishes. Returns the bytes written; an unknown name or a failure raises an IvraException.
std::size_t encrypt_once(std::wstring_view transformation, ivra::ByteView key, ivra::ByteView iv, ivra::ByteView in,
                         ivra::MutableByteView out);

// A MAC kept across steps: "HmacMD5", "HmacSHA1", "HmacSHA256" (any key) or "VmacAES" (32-byte key, 16-byte nonce).
class Mac {
  public:
    static std::unique_ptr<Mac> create(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce);
    virtual ~Mac() = default;
    // Feeds the data, writes the code into `out` and restarts with the same key.
    virtual void digest(ivra::ByteView data, ivra::MutableByteView out) = 0;
};

// The 128-bit XXH3 digest of `data` into 16 bytes.
void xxh3_128(ivra::ByteView data, ivra::MutableByteView out);

}  // namespace kyv::benchmark
