/*
 * Computes 32-bit and 128-bit MurmurHash3 values over input that arrives in pieces. Both update
 * methods count the bytes and pass them to one shared template, which mixes complete blocks into
 * the running state and leaves less than a block in the tail. The final methods work on copies of
 * that state, folding in the tail and the length, so a value can be taken in mid-message and
 * updating can go on.
 */
#include "runtime/security/murmur_hash3.h"

#include <bit>
#include <cstring>

namespace ivra {
namespace {

// Builds the word from single bytes, lowest first, so the result does not depend on host byte
// order or alignment: 01 02 03 04 gives 0x04030201.
std::uint32_t load32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t load64(const std::uint8_t* p) noexcept {
    return std::uint64_t{load32(p)} | std::uint64_t{load32(p + 4)} << 32;
}
// Xor-shifts and odd multipliers are reversible steps, so different inputs stay different; 0 stays
// 0.
std::uint32_t fmix32(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    return h ^ (h >> 16);
}
std::uint64_t fmix64(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    return k ^ (k >> 33);
}

constexpr std::uint32_t c1_32 = 0xcc9e2d51, c2_32 = 0x1b873593;
constexpr std::uint64_t c1_64 = 0x87c37b91114253d5ULL, c2_64 = 0x4cf5ad432745937fULL;

// Feeds whole blocks of `Size` bytes through `block`, keeping a partial block in `tail`.
template <std::size_t Size, class Tail, class Block>
void stream(ByteView data, Tail& tail, std::size_t& tail_size, Block block) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Tops up the kept tail first. With Size 4, a tail of 3 and 6 new bytes, one byte completes
    // the block, four form the next and one becomes the new tail.
    if (tail_size > 0) {
        std::size_t take = std::min(Size - tail_size, n);
        std::memcpy(tail.data() + tail_size, p, take);
        tail_size += take;
        p += take;
        n -= take;
        // The input ran out before the block was full; going on would mix an incomplete block and
        // forget the tail.
        if (tail_size < Size) return;
        block(tail.data());
        tail_size = 0;
    }
    for (; n >= Size; p += Size, n -= Size) block(p);
    std::memcpy(tail.data(), p, n);
    tail_size = n;
}

}  // namespace

void MurmurHash3x86_32::block(const std::uint8_t* p) noexcept {
    std::uint32_t k1 = load32(p) * c1_32;
    k1 = std::rotl(k1, 15) * c2_32;
    h1_ ^= k1;
    h1_ = std::rotl(h1_, 13) * 5 + 0xe6546b64;
}

void MurmurHash3x86_32::update(ByteView data) noexcept {
    length_ += data.size();
    stream<4>(data, tail_, tail_size_, [this](const std::uint8_t* p) { block(p); });
}

std::uint32_t MurmurHash3x86_32::final() const noexcept {
    std::uint32_t h1 = h1_, k1 = 0;
    switch (tail_size_) {
        // The bytes join as a little-endian number: 01 02 03 gives 0x030201. An empty tail matches
        // no case and leaves h1 alone.
        case 3:
            k1 ^= std::uint32_t{tail_[2]} << 16;
            [[fallthrough]];
        case 2:
            k1 ^= std::uint32_t{tail_[1]} << 8;
            [[fallthrough]];
        case 1:
            k1 ^= tail_[0];
            k1 *= c1_32;
            k1 = std::rotl(k1, 15) * c2_32;
            h1 ^= k1;
    }
    // A tail of zero bytes leaves h1 unchanged, so only the length tells one zero byte from empty
    // input. It counts modulo 2^32 here.
    h1 ^= static_cast<std::uint32_t>(length_);
    return fmix32(h1);
}

void MurmurHash3x64_128::block(const std::uint8_t* p) noexcept {
    std::uint64_t k1 = load64(p), k2 = load64(p + 8);
    k1 *= c1_64;
    k1 = std::rotl(k1, 31) * c2_64;
    h1_ ^= k1;
    h1_ = (std::rotl(h1_, 27) + h2_) * 5 + 0x52dce729;
    k2 *= c2_64;
    k2 = std::rotl(k2, 33) * c1_64;
    h2_ ^= k2;
    // Uses the h1_ just updated, while the h1_ step above used the old h2_; swapping the two steps
    // changes the hash.
    h2_ = (std::rotl(h2_, 31) + h1_) * 5 + 0x38495ab5;
}

void MurmurHash3x64_128::update(ByteView data) noexcept {
    length_ += data.size();
    stream<16>(data, tail_, tail_size_, [this](const std::uint8_t* p) { block(p); });
}

std::array<std::uint64_t, 2> MurmurHash3x64_128::final() const noexcept {
    std::uint64_t h1 = h1_, h2 = h2_, k1 = 0, k2 = 0;
    const auto& t = tail_;
    // Tail bytes from index 8 up go to k2, the first eight to k1 below. For a tail of 10, t[9] is
    // shifted by 8 and t[8] by 0.
    for (std::size_t i = tail_size_; i > 8; --i) k2 ^= std::uint64_t{t[i - 1]} << (8 * (i - 9));
    if (tail_size_ > 8) {
        k2 *= c2_64;
        k2 = std::rotl(k2, 33) * c1_64;
        h2 ^= k2;
    }
    for (std::size_t i = std::min<std::size_t>(tail_size_, 8); i > 0; --i)
        k1 ^= std::uint64_t{t[i - 1]} << (8 * (i - 1));
    if (tail_size_ > 0) {
        k1 *= c1_64;
        k1 = std::rotl(k1, 31) * c2_64;
        h1 ^= k1;
    }
    h1 ^= length_;
    h2 ^= length_;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

}  // namespace ivra
