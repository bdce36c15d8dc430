// One interface over the three hash families for whole-file digests and data checks, the pair of algorithm names
// that a transfer settled on, and the one-shot digest helpers of authentication and key exchange.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"
#include "runtime/security/digest.h"

namespace kyv::util {

// Holds exactly one hash object. One thread at a time; other workers take a clone.
class KyvuHashWrapper {
  public:
    // A null object is "Internal error." in the always-on log and IvraStdException.
    static std::unique_ptr<KyvuHashWrapper> create(std::unique_ptr<ivra::IvraMessageDigest> digest);
    static std::unique_ptr<KyvuHashWrapper> create(std::unique_ptr<ivra::IvraChecksum> checksum);
    static std::unique_ptr<KyvuHashWrapper> create(std::unique_ptr<ivra::IvraNonCryptographicHash> hash);
    // A null object throws IvraNullPointerException.
    explicit KyvuHashWrapper(std::unique_ptr<ivra::IvraMessageDigest> digest);
    explicit KyvuHashWrapper(std::unique_ptr<ivra::IvraChecksum> checksum);
    explicit KyvuHashWrapper(std::unique_ptr<ivra::IvraNonCryptographicHash> hash);
    virtual ~KyvuHashWrapper() = default;

    // A wrapper of the same algorithm over a fresh object; no state is copied.
    virtual std::unique_ptr<KyvuHashWrapper> clone() const;
    const std::wstring& algorithm() const noexcept { return algorithm_; }
    std::size_t get_length() const;
    void reset();
    void update(ivra::ByteView data);
    // A checksum is written as 4 bytes, most significant first. A short buffer throws
    // IvraInsufficientBufferException with the needed length.
    std::size_t digest(ivra::MutableByteView out);

  private:
    ivra::IvraHashTransformation& held() const;
    std::wstring algorithm_;
    std::unique_ptr<ivra::IvraMessageDigest> digest_;
    std::unique_ptr<ivra::IvraChecksum> checksum_;
    std::unique_ptr<ivra::IvraNonCryptographicHash> hash_;
};

}  // namespace kyv::util

namespace kyv::security {

// Read-only after create.
class KyvsHashManager {
  public:
    // A data-integrity name that is neither empty nor one of "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512",
    // "RIPEMD-256", "RIPEMD-320", "Tiger", "Whirlpool", "MD5" (compared exactly) throws IvraIllegalArgumentException.
    static std::unique_ptr<KyvsHashManager> create(std::wstring data_integrity, std::wstring file_digest);
    virtual ~KyvsHashManager() = default;
    // None for an empty name; a digest, hash or checksum wrapper by name; another name throws
    // IvraIllegalArgumentException.
    static std::unique_ptr<util::KyvuHashWrapper> create_wrapper(std::wstring_view name);

    const std::wstring& data_integrity() const noexcept { return data_integrity_; }
    const std::wstring& file_digest() const noexcept { return file_digest_; }

  private:
    KyvsHashManager(std::wstring data_integrity, std::wstring file_digest)
        : data_integrity_(std::move(data_integrity)), file_digest_(std::move(file_digest)) {}
    std::wstring data_integrity_;
    std::wstring file_digest_;
};

namespace utility {

// A length that is not a multiple of 4 throws IvraIllegalArgumentException before anything is written.
void generate_random(ivra::MutableByteView out);
// The digest of the three inputs in order (the second and third only when not empty) into `out`; returns its
// length. An unknown name throws IvraRuntimeException with the cause; a short `out` throws
// IvraInsufficientBufferException carrying the digest length.
std::size_t compute_digest(std::wstring_view name, ivra::ByteView first, ivra::ByteView second, ivra::ByteView third,
                           ivra::MutableByteView out);
inline std::size_t compute_digest(std::wstring_view name, ivra::ByteView input, ivra::MutableByteView out) {
    return compute_digest(name, input, {}, {}, out);
}
// Whether the digest equals `expected` in length and bytes; compared in constant time.
bool verify_digest(std::wstring_view name, ivra::ByteView first, ivra::ByteView second, ivra::ByteView third,
                   ivra::ByteView expected);

}  // namespace utility
}  // namespace kyv::security
