#include "zulk/ws_frame.h"

#include <openssl/rand.h>

#include <cstring>

namespace kyv::zulk {

namespace {

// XORs `data` with the 4-byte frame mask `key`, 64 bytes at a time (in vector registers where the processor has
// them), the tail a byte at a time.
void mask_payload(std::uint8_t* data, std::size_t length, const std::uint8_t* key) {
    using Block = std::uint8_t __attribute__((vector_size(64)));
    Block mask;
    for (std::size_t i = 0; i < sizeof mask; ++i) mask[i] = key[i & 3];
    std::size_t i = 0;
    for (; i + sizeof(Block) <= length; i += sizeof(Block)) {
        Block block;
        std::memcpy(&block, data + i, sizeof block);
        block ^= mask;
        std::memcpy(data + i, &block, sizeof block);
    }
    for (; i < length; ++i) data[i] ^= key[i & 3];
}

}  // namespace

std::ptrdiff_t client_frame(std::uint8_t* payload, std::size_t length) {
    std::uint8_t* key = payload - 4;
    if (RAND_bytes(key, 4) != 1) return -1;
    mask_payload(payload, length, key);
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
