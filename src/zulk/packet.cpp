#include "zulk/packet.h"

#include <algorithm>

namespace kyv::zulk {

namespace {

// The least length of each kind, and whether it is exact.
struct Shape {
    std::size_t size;
    bool exact;
};

std::optional<Shape> shape_of(Kind kind) {
    switch (kind) {
        case Kind::syn:
        case Kind::synack:
        case Kind::synackack:
        case Kind::close_request:
        case Kind::close_ack:
        case Kind::close_done:
        case Kind::reset:
            return Shape{signal_size, true};
        case Kind::data:
            return Shape{header_size + 1, false};
        case Kind::control_main:
            return Shape{control_main_size, false};
        case Kind::control_single:
            return Shape{control_single_size, true};
        case Kind::control_loss:
            return Shape{control_loss_size, true};
        case Kind::ping:
            return Shape{ping_size, true};
        case Kind::mss_probe:
        case Kind::mss_probe_ack:
            return Shape{header_size, false};
        case Kind::burst_request:
            return Shape{header_size + 8, false};
        case Kind::burst_reply:
            return Shape{burst_reply_size, true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<Packet> parse_packet(ivra::ByteView d) {
    if (d.size() < header_size) return std::nullopt;
    const std::uint32_t word = load_le<std::uint32_t>(d.data());
    if ((word & 0xFFFFFF00u) != type_magic) return std::nullopt;
    const auto kind = static_cast<Kind>(word & 0xFF);
    const auto shape = shape_of(kind);
    if (!shape || d.size() < shape->size || (shape->exact && d.size() != shape->size)) return std::nullopt;
    if (kind == Kind::control_main && (d.size() - control_main_size) % range_size != 0) return std::nullopt;

    const std::uint8_t* p = d.data();
    Packet packet;
    packet.size = d.size();
    packet.header = {kind, load_le<std::uint16_t>(p + 4), load_le<std::uint16_t>(p + 6), load_le<std::uint64_t>(p + 8)};
    switch (kind) {
        case Kind::data:
        case Kind::mss_probe:
        case Kind::mss_probe_ack:
            packet.body = d.subspan(header_size);
            break;
        case Kind::control_main:
            packet.v1 = load_le<std::uint64_t>(p + 16);
            packet.v2 = load_le<std::uint64_t>(p + 24);
            packet.throughput = load_le<std::uint32_t>(p + 32);
            packet.missing = load_le<std::uint32_t>(p + 36);
            packet.index = p[40];
            packet.report_number = p[41];
            packet.mss = load_le<std::uint16_t>(p + 42);
            packet.body = d.subspan(control_main_size);
            break;
        case Kind::control_single:
            packet.v1 = load_le<std::uint64_t>(p + 16);
            packet.v2 = load_le<std::uint64_t>(p + 24);
            packet.throughput = load_le<std::uint32_t>(p + 32);
            break;
        case Kind::control_loss:
            packet.v1 = load_le<std::uint64_t>(p + 16);
            packet.v2 = load_le<std::uint64_t>(p + 24);
            packet.v3 = load_le<std::uint64_t>(p + 32);
            break;
        case Kind::ping:
        case Kind::burst_request:
            packet.v1 = load_le<std::uint64_t>(p + 16);
            break;
        default:  // signal packets and the burst reply
            packet.v1 = load_le<std::uint64_t>(p + 16);
            packet.v2 = load_le<std::uint64_t>(p + 24);
            break;
    }
    return packet;
}

std::size_t build_header(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t seq) {
    store_le(out, type_word(kind));
    store_le(out + 4, port);
    store_le(out + 6, id);
    store_le(out + 8, seq);
    return header_size;
}

std::size_t build_signal(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t seq,
                         std::uint64_t v1, std::uint64_t v2) {
    build_header(out, kind, port, id, seq);
    store_le(out + 16, v1);
    store_le(out + 24, v2);
    return signal_size;
}

std::size_t build_control_main(std::uint8_t* out, std::uint16_t port, std::uint16_t id, const ControlMainFields& f,
                               std::span<const Range> ranges) {
    build_header(out, Kind::control_main, port, id, f.readable);
    store_le(out + 16, f.write_head);
    store_le(out + 24, f.window);
    store_le(out + 32, f.throughput);
    store_le(out + 36, f.missing);
    out[40] = f.index;
    out[41] = f.report_number;
    store_le(out + 42, f.mss);
    std::uint8_t* at = out + control_main_size;
    for (const Range& r : ranges) {
        store_le(at, r.start);
        store_le(at + 8, r.end);
        at += range_size;
    }
    return control_main_size + ranges.size() * range_size;
}

std::size_t build_control_single(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t readable,
                                 std::uint64_t write_head, std::uint64_t echo, std::uint32_t peak_mbps) {
    build_header(out, Kind::control_single, port, id, readable);
    store_le(out + 16, write_head);
    store_le(out + 24, echo);
    store_le(out + 32, peak_mbps);
    return control_single_size;
}

std::size_t build_control_loss(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t readable,
                               std::uint64_t write_head, Range gap) {
    build_header(out, Kind::control_loss, port, id, readable);
    store_le(out + 16, write_head);
    store_le(out + 24, gap.start);
    store_le(out + 32, gap.end);
    return control_loss_size;
}

std::size_t build_ping(std::uint8_t* out, std::uint16_t port, std::uint16_t id, std::uint64_t rtt,
                       std::uint64_t send_time) {
    build_header(out, Kind::ping, port, id, rtt);
    store_le(out + 16, send_time);
    return ping_size;
}

std::size_t build_mss_probe(std::uint8_t* out, Kind kind, std::uint16_t port, std::uint16_t id, std::uint64_t index,
                            std::size_t size) {
    size = std::clamp(size, header_size, datagram_capacity);
    build_header(out, kind, port, id, index);
    std::memset(out + header_size, 0, size - header_size);
    return size;
}

}  // namespace kyv::zulk
