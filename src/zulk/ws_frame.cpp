#include "zulk/ws_frame.h"

#include <openssl/rand.h>

#include <cstring>

namespace kyv::zulk {

namespace {

// Copies `from` to `to`, XORed with the 4-byte frame mask `key` turned so that `from` starts at byte `phase` of
// the payload: 64 bytes at a time (in vector registers where the processor has them), the tail a byte at a time.
void mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t length, const std::uint8_t* key,
               std::size_t phase) {
    using Block = std::uint8_t __attribute__((vector_size(64)));
    Block mask;
    for (std::size_t i = 0; i < sizeof mask; ++i) mask[i] = key[(phase + i) & 3];
    std::size_t i = 0;
    for (; i + sizeof(Block) <= length; i += sizeof(Block)) {
        Block block;
        std::memcpy(&block, from + i, sizeof block);
        block ^= mask;
        std::memcpy(to + i, &block, sizeof block);
    }
    for (; i < length; ++i) to[i] = from[i] ^ key[(phase + i) & 3];
}

}  // namespace

std::ptrdiff_t client_frame(std::uint8_t* payload, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail) {
    const std::size_t length = head.size() + tail.size();
    std::uint8_t* key = payload - 4;
    if (RAND_bytes(key, 4) != 1) return -1;
    mask_copy(payload, head.data(), head.size(), key, 0);
    mask_copy(payload + head.size(), tail.data(), tail.size(), key, head.size());
    std::uint8_t* header = key;
    if (length < 126) {
        *--header = static_cast<std::uint8_t>(0x80 | length);
    } else if (length < 65'536) {
        for (int shift = 0; shift < 16; shift += 8) *--header = static_cast<std::uint8_t>(length >> shift);
        *--header = 0x80 | 126;
    } else {
        for (int shift = 0; shift < 64; shift += 8) *--header = static_cast<std::uint8_t>(length >> shift);
        *--header = 0x80 | 127;
    }
    *--header = 0x82;  // the final fragment of a binary message
    return payload - header;
}

}  // namespace kyv::zulk
