// Ciphers by transformation, chosen by CipherTransformation or, where the name arrives as text, by its name:
// "AES/CBC/PKCS5Padding", "AES/CTR/NoPadding", "AES/GCM/NoPadding" (AES-128, -192 or -256 by the key length) and
// "RSA/ECB/PKCS1Padding". A filter keeps its key schedule: init with the same key and direction only sets the new IV.
// CTR takes the IV as the whole 128-bit big-endian counter. GCM takes a 16-byte IV, feeds the associated data first and
// appends (on decryption: expects and checks) a 16-byte tag. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

class IvraKey;

enum class CipherMode : int { encrypt = 1, decrypt = 2 };

// The transformations, each with its name.
enum class CipherTransformation : std::uint8_t { aes_cbc_pkcs5, aes_ctr, aes_gcm, rsa_ecb_pkcs1 };

class IvraStreamTransformationFilter {
  public:
    virtual ~IvraStreamTransformationFilter() = default;
    // 16 for AES, 0 for RSA.
    virtual std::size_t get_block_size() const = 0;
    virtual bool is_authenticated() const noexcept { return false; }
    // AES: a key that is not an IvraSecretKey throws IvraInvalidKeyException "The given key object is not for
    // symmetric cipher."; an IV shorter than the block throws IvraShortBufferException. RSA takes no IV.
    virtual void init(CipherMode mode, const IvraKey& key, ByteView iv = {}) = 0;
    // GCM only; the others throw IvraUnsupportedOperationException.
    virtual void init_with_parameters(CipherMode mode, const IvraKey& key, ByteView iv, ByteView associated_data);
    // Returns the bytes written. Before init: IvraIllegalStateException "Cipher filter is not initialized."; an output
    // smaller than get_output_size(input) throws IvraShortBufferException and consumes nothing.
    virtual std::size_t update(ByteView in, MutableByteView out) = 0;
    // Writes the rest (padding, tag); then the filter is ready for the next message with the same IV (GCM: needs a
    // new init). A bad padding throws IvraBadPaddingException, a bad tag IvraAEADBadTagException, a CBC input that is
    // no whole number of blocks IvraIllegalBlockSizeException; after these too the next message starts afresh. A
    // short output throws IvraShortBufferException and consumes nothing, so the call can be repeated.
    virtual std::size_t do_final(MutableByteView out) = 0;
    // The most bytes that update with `input` bytes, or do_final (input 0 after the last update), can write.
    virtual std::size_t get_output_size(std::size_t input) const = 0;
};

class IvraCipher {
  public:
    static std::unique_ptr<IvraCipher> get_instance(CipherTransformation transformation);
    // By name, for a transformation that arrives as text; an unknown name throws IvraNoSuchAlgorithmException "The
    // given algorithm is not supported."
    static std::unique_ptr<IvraCipher> get_instance(std::wstring_view transformation);

    IvraStreamTransformationFilter& filter() const;
    std::size_t get_block_size() const { return filter().get_block_size(); }
    void init(CipherMode mode, const IvraKey& key, ByteView iv = {}) { filter().init(mode, key, iv); }
    void init_with_parameters(CipherMode mode, const IvraKey& key, ByteView iv, ByteView associated_data) {
        filter().init_with_parameters(mode, key, iv, associated_data);
    }
    std::size_t update(ByteView in, MutableByteView out) { return filter().update(in, out); }
    std::size_t do_final(MutableByteView out) { return filter().do_final(out); }

  private:
    explicit IvraCipher(std::unique_ptr<IvraStreamTransformationFilter> filter) : filter_(std::move(filter)) {}
    std::unique_ptr<IvraStreamTransformationFilter> filter_;
};

// The processor's cipher support, detected once per process.
struct IvraStreamTransformationHardwareAvailability {
    bool x86 = false;
    bool arm = false;
    bool aes = false;
    bool arm_aes = false;
    bool reserved = false;
    bool arm_sha2 = false;
    bool arm_sha3 = false;
    bool arm_sha512 = false;
    static IvraStreamTransformationHardwareAvailability create();
};

// The copy of those flags that a report holds while it builds its line.
using IvraCipherHardwareAvailability = IvraStreamTransformationHardwareAvailability;

}  // namespace ivra
