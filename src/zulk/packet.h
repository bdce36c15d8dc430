// The wire format. Every packet is one UDP datagram that starts with a 16-byte header; all integers are
// little-endian:
//
//   0 u32 type word: 0xf1ac2e00 | kind     4 u16 virtual port     6 u16 session id     8 u64 sequence
//
// Signal packets (SYN .. close done, reset) add V1 and V2 (u64 at 16 and 24). The other kinds are laid out below
// with their codecs. `parse_packet` checks the whole type word and the length that each kind needs before any
// field is read, so a datagram that is short or foreign never reaches a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "runtime/bytes.h"

namespace kyv::zulk {

enum class Kind : std::uint8_t {
    syn = 0x01,
    synack = 0x02,
    synackack = 0x03,
    close_request = 0x04,
    close_ack = 0x05,
    close_done = 0x06,
    data = 0x07,
    control_main = 0x08,
    control_single = 0x09,
    control_loss = 0x0A,
    ping = 0x0B,
    mss_probe = 0x0C,
    mss_probe_ack = 0x0D,
    reset = 0x0E,
    burst_request = 0x0F,
    burst_reply = 0x10,
};

inline constexpr std::uint32_t type_magic = 0xf1ac2e00;
inline constexpr std::uint32_t type_word(Kind kind) {
    return type_magic | static_cast<std::uint32_t>(kind);
}

inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t signal_size = 32;
inline constexpr std::size_t control_main_size = 44;
inline constexpr std::size_t control_single_size = 36;
inline constexpr std::size_t control_loss_size = 40;
inline constexpr std::size_t ping_size = 24;
inline constexpr std::size_t burst_reply_size = 32;
inline constexpr std::size_t range_size = 16;
// Datagrams are read into and built in buffers of this size; the largest payload therefore is 10,224 bytes.
inline constexpr std::size_t datagram_capacity = 10'240;
inline constexpr int mss_limit = static_cast<int>(datagram_capacity - header_size);

// Clamps an MSS from a caller or a peer into 1..10,224.
inline int clamp_mss(std::int64_t mss) {
    return mss < 1 ? 1 : mss > mss_limit ? mss_limit : static_cast<int>(mss);
}
// Loss ranges per control main datagram: 80 from an MSS of 1,340 on, else (MSS - 44) / 16, and at least one.
inline std::size_t ranges_per_report(int mss) {
    if (mss >= 1'340) return 80;
    const int n = (mss - static_cast<int>(control_main_size)) / static_cast<int>(range_size);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

template <class T>
inline void store_le(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
template <class T>
inline T load_le(const std::uint8_t* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
    return value;
}

struct Header {
    Kind kind = Kind::data;
    std::uint16_t port = 0;
    std::uint16_t id = 0;
    std::uint64_t seq = 0;
};

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One received datagram, checked and decoded. Fields that the kind lacks stay 0; `body` is the payload of a data
// packet, the ranges of a control main, the padding of an MSS probe.
struct Packet {
    Header header;
    std::uint64_t v1 = 0;          // signal V1; control: write head; ping: send time; burst request: requester's clock
    std::uint64_t v2 = 0;          // signal V2; control main: window; control single: echo; control loss: gap start
    std::uint64_t v3 = 0;          // control loss: gap end
    std::uint32_t throughput = 0;  // control main: receive throughput; control single: peak Mbit/s
    std::uint32_t missing = 0;
    std::uint8_t index = 0;
    std::uint8_t report_number = 0;
    std::uint16_t mss = 0;
    ivra::ByteView body;
    std::size_t size = 0;

    Range range(std::size_t i) const {
        const std::uint8_t* at = body.data() + i * range_size;
        return {load_le<std::uint64_t>(at), load_le<std::uint64_t>(at + 8)};
    }
    std::size_t range_count() const { return body.size() / range_size; }
};

// The datagram decoded, or nothing when its type word or its length does not fit a kind.
std::optional<Packet> parse_packet(ivra::ByteView datagram);

// Builders: each writes one packet at `out` (at least datagram_capacity bytes) and returns its length.
std::size_t build_header(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t seq);
std::size_t build_signal(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t seq,
                         std::uint64_t v1, std::uint64_t v2);

struct ControlMainFields {
    std::uint64_t readable = 0;
    std::uint64_t write_head = 0;
    std::uint64_t window = 0;
    std::uint32_t throughput = 0;
    std::uint32_t missing = 0;
    std::uint8_t index = 0;
    std::uint8_t report_number = 0;
    std::uint16_t mss = 0;
};
std::size_t build_control_main(std::uint8_t* out, std::uint16_t port, std::uint16_t id, const ControlMainFields& f,
                               std::span<const Range> ranges);
std::size_t build_control_single(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t readable,
                                 std::uint64_t write_head, std::uint64_t echo, std::uint32_t peak_mbps);
std::size_t build_control_loss(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t readable,
                               std::uint64_t write_head, Range gap);
std::size_t build_ping(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t rtt,
                       std::uint64_t send_time);
// An MSS probe or its acknowledgement of `size` bytes in all, with zero padding.
std::size_t build_mss_probe(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t index,
                            std::size_t size);

}  // namespace kyv::zulk
