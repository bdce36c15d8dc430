// The name of a session across its connections: 128 random bytes that the server sends in its Response and the
// client presents on each secondary connection. Identifiers order as big-endian numbers of any length, so
// {0x01} and {0x00, 0x01} are equal.
//
// Threads: an identifier is immutable once made; the registry of generated identifiers has its own mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "base/shared_data.h"
#include "runtime/bytes.h"

namespace kyv::proto {

class KyvpSessionIdentifier final : public NotSharedData<KyvpSessionIdentifier> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionIdentifier";
    static constexpr std::size_t generated_length = 128;

    // A copy of the bytes (at most 65535).
    static std::unique_ptr<KyvpSessionIdentifier> create(ivra::ByteView bytes);
    // 128 bytes from the system's generator, registered until `unregister`; a duplicate raises
    // IvraIllegalStateException.
    static std::unique_ptr<KyvpSessionIdentifier> generate();
    static void unregister(const KyvpSessionIdentifier& identifier);
    static bool is_registered(const KyvpSessionIdentifier& identifier);

    // Whether this identifier orders before `other`.
    bool compare(const KyvpSessionIdentifier& other) const;
    bool operator==(const KyvpSessionIdentifier& other) const { return !compare(other) && !other.compare(*this); }

    ivra::ByteView bytes() const noexcept { return bytes_; }
    std::uint16_t length() const noexcept { return static_cast<std::uint16_t>(bytes_.size()); }

  private:
    explicit KyvpSessionIdentifier(ivra::Bytes bytes) : bytes_(std::move(bytes)) {}
    ivra::Bytes bytes_;
};

}  // namespace kyv::proto
