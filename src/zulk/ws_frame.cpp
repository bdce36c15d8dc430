#include "zulk/ws_frame.h"

#include <openssl/rand.h>

#include <algorithm>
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

constexpr std::uint8_t final_bit = 0x80;
constexpr std::uint8_t reserved_bits = 0x70;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::size_t control_limit = 125;

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

}  // namespace

std::ptrdiff_t client_frame(std::uint8_t* payload, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail, std::uint8_t first_byte) {
    const std::size_t length = head.size() + tail.size();
    std::uint8_t* key = payload - 4;
    if (RAND_bytes(key, 4) != 1) return -1;
    mask_copy(payload, head.data(), head.size(), key, 0);
    mask_copy(payload + head.size(), tail.data(), tail.size(), key, head.size());
    std::uint8_t* header = key;
    if (length < 126) {
        *--header = static_cast<std::uint8_t>(mask_bit | length);
    } else if (length < 65'536) {
        for (int shift = 0; shift < 16; shift += 8) *--header = static_cast<std::uint8_t>(length >> shift);
        *--header = mask_bit | 126;
    } else {
        for (int shift = 0; shift < 64; shift += 8) *--header = static_cast<std::uint8_t>(length >> shift);
        *--header = mask_bit | 127;
    }
    *--header = first_byte;
    return payload - header;
}

void FrameReader::read(std::span<const std::uint8_t> bytes, const Sink& data) {
    while (!bytes.empty() && !ended()) {
        if (!in_payload_) {
            // The header: 2 bytes, then 2 or 8 of length; a server's frame has no mask.
            header_[header_size_++] = bytes.front();
            bytes = bytes.subspan(1);
            if (header_size_ < 2) continue;
            const std::uint8_t short_length = header_[1] & 0x7f;
            const std::size_t size = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0);
            if ((header_[1] & mask_bit) != 0) {
                failed_ = true;
                break;
            }
            // The rest of the header at once, where the piece holds it.
            const std::size_t more = std::min(size - header_size_, bytes.size());
            std::copy_n(bytes.begin(), more, header_.begin() + static_cast<std::ptrdiff_t>(header_size_));
            header_size_ += more;
            bytes = bytes.subspan(more);
            if (header_size_ < size) continue;
            start_frame();
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        if (opcode_ < close) {
            data(bytes.first(n));
        } else {
            control_.insert(control_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        }
        bytes = bytes.subspan(n);
        left_ -= n;
        if (left_ == 0) {
            if (opcode_ >= close) end_control();
            in_payload_ = false;
        }
    }
}

void FrameReader::start_frame() {
    header_size_ = 0;
    opcode_ = header_[0] & 0x0f;
    final_ = (header_[0] & final_bit) != 0;
    const std::uint8_t short_length = header_[1] & 0x7f;
    left_ = short_length;
    if (short_length == 126) left_ = static_cast<std::uint64_t>(header_[2]) << 8 | header_[3];
    if (short_length == 127) {
        left_ = 0;
        for (int i = 2; i < 10; ++i) left_ = left_ << 8 | header_[static_cast<std::size_t>(i)];
    }
    const bool data = opcode_ == continuation || opcode_ == text || opcode_ == binary;
    const bool control = opcode_ == close || opcode_ == ping || opcode_ == pong;
    // No extension was agreed, so no reserved bit may be set; a continuation goes on a message, and a message
    // begins only once the last has ended; control frames are short and whole.
    if ((header_[0] & reserved_bits) != 0 || (!data && !control) || (left_ >> 63) != 0 ||
        (data && (opcode_ == continuation) != fragmented_) || (control && (!final_ || left_ > control_limit))) {
        failed_ = true;
        return;
    }
    if (data) fragmented_ = !final_;
    control_.clear();
    in_payload_ = left_ > 0;
    if (control && left_ == 0) end_control();
}

void FrameReader::end_control() {
    if (opcode_ == ping) {
        ping_ = control_;
        ping_waits_ = true;
    } else if (opcode_ == close) {
        if (control_.size() == 1) {
            failed_ = true;
            return;
        }
        close_status_size_ = control_.size() >= 2 ? 2 : 0;
        std::copy_n(control_.begin(), close_status_size_, close_status_.begin());
        closed_ = true;
    }
}

bool FrameReader::take_ping(std::vector<std::uint8_t>& payload) {
    if (!ping_waits_) return false;
    ping_waits_ = false;
    payload = ping_;
    return true;
}

}  // namespace kyv::zulk
