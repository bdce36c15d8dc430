// Hashes by name, in three families that share one interface: cryptographic message digests ("SHA-256", "SHA3-512",
// "RIPEMD-160", "Tiger", "Whirlpool", "MD5", ...), non-cryptographic hashes ("XXH-3", "XXH-128", "XXH-64", "XXH-32",
// "MM-32", "MM-128") and 32-bit checksums ("CRC32", "Adler32"). Names compare without regard to case. Values are
// written most significant byte first. An object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

namespace detail {
class HashEngine;
}

class IvraHashTransformation {
  public:
    IvraHashTransformation(const IvraHashTransformation&) = delete;
    IvraHashTransformation& operator=(const IvraHashTransformation&) = delete;
    virtual ~IvraHashTransformation();

    const std::wstring& get_algorithm() const noexcept { return algorithm_; }
    std::size_t get_digest_length() const;
    void reset();
    void update(ByteView data);
    void update(const void* data, std::size_t size) { update(ByteView(static_cast<const std::uint8_t*>(data), size)); }
    // Writes the value into `out` and starts over; returns its length. A smaller `out` throws
    // IvraInsufficientBufferException carrying the length, and the state is kept.
    std::size_t digest(MutableByteView out);
    Bytes digest();

  protected:
    IvraHashTransformation(std::wstring algorithm, std::unique_ptr<detail::HashEngine> engine, std::wstring owner);
    detail::HashEngine& engine() const;

  private:
    std::wstring algorithm_;
    std::unique_ptr<detail::HashEngine> engine_;
    std::wstring owner_;
};

class IvraMessageDigest final : public IvraHashTransformation {
  public:
    // Throws IvraUnknownAlgorithmException for a name that is not a message digest.
    static std::unique_ptr<IvraMessageDigest> get_instance(std::wstring_view name);
    static bool is_supported_algorithm(std::wstring_view name);

  private:
    using IvraHashTransformation::IvraHashTransformation;
};

class IvraNonCryptographicHash final : public IvraHashTransformation {
  public:
    static std::unique_ptr<IvraNonCryptographicHash> get_instance(std::wstring_view name);
    static bool is_supported_algorithm(std::wstring_view name);

  private:
    using IvraHashTransformation::IvraHashTransformation;
};

class IvraChecksum final : public IvraHashTransformation {
  public:
    static std::unique_ptr<IvraChecksum> get_instance(std::wstring_view name);
    static bool is_supported_algorithm(std::wstring_view name);
    // The checksum of the bytes fed so far (the state is kept).
    std::uint32_t get_value() const;

  private:
    using IvraHashTransformation::IvraHashTransformation;
};

// One-shot digest by name.
Bytes compute_message_digest(std::wstring_view name, ByteView data);

// Compares in time that depends on the lengths only.
bool constant_time_equals(ByteView a, ByteView b) noexcept;

}  // namespace ivra
