// Streaming MurmurHash3 (x86_32 and x64_128): blocks are mixed as they complete, the tail waits for the end, so any
// split of the input gives the value of the whole.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/bytes.h"

namespace ivra {

class MurmurHash3x86_32 {
  public:
    explicit MurmurHash3x86_32(std::uint32_t seed = 0) noexcept : seed_(seed), h1_(seed) {}
    void reset() noexcept { *this = MurmurHash3x86_32(seed_); }
    void update(ByteView data) noexcept;
    std::uint32_t final() const noexcept;

  private:
    void block(const std::uint8_t* p) noexcept;
    std::uint32_t seed_, h1_;
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 4> tail_{};
    std::size_t tail_size_ = 0;
};

class MurmurHash3x64_128 {
  public:
    explicit MurmurHash3x64_128(std::uint32_t seed = 0) noexcept : seed_(seed), h1_(seed), h2_(seed) {}
    void reset() noexcept { *this = MurmurHash3x64_128(seed_); }
    void update(ByteView data) noexcept;
    // h1, h2.
    std::array<std::uint64_t, 2> final() const noexcept;

  private:
    void block(const std::uint8_t* p) noexcept;
    std::uint32_t seed_;
    std::uint64_t h1_, h2_;
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 16> tail_{};
    std::size_t tail_size_ = 0;
};

}  // namespace ivra
