// The sending half of an established session, on the session thread: packets queued on the instance's batch,
// new data admitted by a byte budget that grows with time at window-per-rtt (or at the AGGRESSIVE rate),
// retransmission of reported ranges at their own rate, pings, and the tail probe that resends the last segment
// when nothing was acknowledged for 4 rtt + 100 ms.
#include <algorithm>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

__extension__ using u128 = unsigned __int128;

std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
    const u128 v = static_cast<u128>(a) * b / (d == 0 ? 1 : d);
    return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

// A data packet of up to `len` payload bytes from `start`; the bytes sent including the header, or -1 when the
// send buffer has nothing there.
long zulk_send_data_packet(Instance& inst, Session& s, std::uint64_t start, std::uint64_t len) {
    std::uint8_t* out = inst.batch.next(s.peer);
    build_header(out, Kind::data, s.vport, s.id, start);
    const long n = zulk_read_data_buf(s.send_buf, out + header_size, start,
                                      std::min<std::uint64_t>(len, static_cast<std::uint64_t>(s.mss)));
    if (n <= 0) return -1;
    inst.batch.commit(header_size + static_cast<std::size_t>(n));
    return n + static_cast<long>(header_size);
}

void send_ping(Instance& inst, Session& s) {
    std::uint8_t* out = inst.batch.next(s.peer);
    inst.batch.commit(build_ping(out, s.vport, s.id, s.rtt, inst.now));
}

void zulk_retransmit_ranges(Instance& inst, Session& s) {
    const std::uint64_t mss = static_cast<std::uint64_t>(s.mss);
    std::uint64_t allowance =
        std::min(s.budget, scaled(inst.now - std::min(inst.now, s.last_retrans_time), s.retrans_rate, 1'000'000));
    if (allowance < mss && allowance < s.total_lost) return;
    s.last_retrans_time = inst.now;
    Range* ranges = s.send_buf.ranges.get();
    while (s.retrans_index < s.retrans_count && allowance > 0) {
        Range& r = ranges[s.retrans_index];
        if (r.start >= r.end || r.start < s.send_buf.head || r.start >= s.send_buf.write_head) {
            ++s.retrans_index;
            continue;
        }
        const long sent = zulk_send_data_packet(inst, s, r.start, std::min(mss, r.end - r.start));
        if (sent <= static_cast<long>(header_size)) break;
        const auto payload = static_cast<std::uint64_t>(sent) - header_size;
        s.budget -= std::min(s.budget, payload);
        r.start += payload;
        s.retransmitted += payload;
        allowance -= std::min(allowance, payload);
    }
}

}  // namespace

void send_signal_packet(Instance& inst, Session& s, Kind kind, std::uint64_t seq, std::uint64_t v1, std::uint64_t v2) {
    std::uint8_t* out = inst.batch.next(s.peer);
    inst.batch.commit(build_signal(out, kind, s.vport, s.id, seq, v1, v2));
}

void zulk_send_control_main_packet(Instance& inst, Session& s) {
    const std::uint64_t now = inst.now;
    ControlMainFields f;
    f.readable = s.recv_buf.readable;
    f.write_head = s.recv_buf.write_head;
    f.window = s.recv_buf.max;
    f.missing = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.loss.missing, UINT32_MAX));
    f.report_number = static_cast<std::uint8_t>(++s.report_counter);
    f.mss = static_cast<std::uint16_t>(s.mss);
    const std::uint64_t elapsed = now - std::min(now, s.last_report_time);
    s.own_throughput =
        elapsed ? std::min<std::uint64_t>(scaled(s.bytes_since_report, 1'000'000, elapsed), UINT32_MAX) : 0;
    f.throughput = static_cast<std::uint32_t>(s.own_throughput);
    s.bytes_since_report = 0;
    s.last_report_time = now;
    s.last_advertised = s.recv_buf.write_head;
    if (s.loss.count == 0) {
        inst.batch.commit(build_control_main(inst.batch.next(s.peer), s.vport, s.id, f, {}));
        return;
    }
    s.loss.sort();
    const std::size_t per = ranges_per_report(s.mss);
    const auto gaps = s.loss.gaps();
    for (std::size_t first = 0; first < gaps.size(); first += per, ++f.index) {
        const auto part = gaps.subspan(first, std::min(per, gaps.size() - first));
        inst.batch.commit(build_control_main(inst.batch.next(s.peer), s.vport, s.id, f, part));
    }
}

void zulk_send_control_single_packet(Instance& inst, Session& s, std::uint64_t echo) {
    if (echo == 0 && s.recv_buf.write_head == s.last_advertised) return;
    const std::uint32_t peak =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(s.window_peak * 8'000 / 1'000'000, UINT32_MAX));
    s.window_peak = 0;
    s.last_advertised = s.recv_buf.write_head;
    std::uint8_t* out = inst.batch.next(s.peer);
    inst.batch.commit(build_control_single(out, s.vport, s.id, s.recv_buf.readable, s.recv_buf.write_head, echo, peak));
    s.last_single_time = inst.now;
}

void zulk_send_session_data(Instance& inst, Session& s) {
    if (s.state != zulk_state_established || !s.send_buf.ring) return;
    const std::uint64_t now = inst.now;
    const std::uint64_t mss = static_cast<std::uint64_t>(s.mss);
    const std::uint64_t elapsed = now - std::min(now, s.last_send_time);
    std::uint64_t fresh;
    if (s.mode == Mode::aggressive)
        fresh = scaled(elapsed, s.send_rate, 1'000'000);
    else if (s.pacing_off)
        fresh = 1'073'741'824;
    else
        fresh = scaled(elapsed, s.cc.adjusted_cwnd, s.rtt + 1);
    s.budget = s.pacing_off && s.mode != Mode::aggressive ? fresh : s.carry + fresh;
    const std::uint64_t computed = s.budget;

    zulk_retransmit_ranges(inst, s);

    const std::uint64_t window_end = s.peer_ack + s.peer_window;
    if (s.mode == Mode::aggressive && s.burst) {
        const std::uint64_t burst = s.max_throughput * 2 / 1'000;
        if (s.send_buf.write_head - s.send_seq > burst) {
            s.budget = burst;
            s.burst = false;
            zulk_verbose_message(send_packet_module, L"burst_probe = %llu bytes", burst);
        }
    }
    while (s.send_seq < s.send_buf.write_head && s.budget >= mss) {
        if (s.send_seq >= window_end) {
            zulk_verbose_message(send_packet_module, L"reach limit: send_seq = %llx, send_limit_seq = %llx", s.send_seq,
                                 window_end);
            break;
        }
        if (s.mode != Mode::aggressive && s.peer_top + s.cc.adjusted_cwnd < s.send_seq + mss) break;
        const long sent = zulk_send_data_packet(inst, s, s.send_seq, mss);
        if (sent < static_cast<long>(header_size) + 1) break;
        const auto payload = static_cast<std::uint64_t>(sent) - header_size;
        s.send_seq += payload;
        s.budget -= std::min(s.budget, payload);
    }
    if (s.budget < computed) {
        s.carry = s.budget;
        s.last_send_time = now;
    }
    if (s.send_seq < s.send_buf.write_head || s.budget < computed) {
        if (now - std::min(now, s.last_ping) > s.rtt) {
            send_ping(inst, s);
            s.last_ping = now;
        }
    }
    // Tail probe.
    if (s.send_buf.head < s.send_seq && now - std::min(now, s.last_send_time) > 4 * s.rtt + 100'000) {
        std::uint64_t start = s.send_seq > mss ? s.send_seq - mss : 0;
        if (window_end > mss) start = std::min(start, window_end - mss);
        start = std::max(start, s.send_buf.head);
        const std::uint64_t len = std::min(mss, s.send_buf.write_head - start);
        const long sent = zulk_send_data_packet(inst, s, start, len);
        if (sent > static_cast<long>(header_size)) {
            s.last_send_time = now;
            s.send_seq = std::max(s.send_seq, start + static_cast<std::uint64_t>(sent) - header_size);
        } else {
            zulk_print_message(send_packet_module,
                               L"zulk_send_data_packet failed: result = %d, start_seq = %llx, len = %d, "
                               L"send_buf.head_seq = %llx, send_buf.readable_seq = %llx",
                               static_cast<int>(sent), start, static_cast<int>(len), s.send_buf.head,
                               s.send_buf.readable);
        }
        zulk_verbose_message(send_packet_module,
                             L"send timeout: seq = %llx, port = %d, id = %d, send_buf.head_seq = %llx, "
                             L"send_buf.readable_seq = %llx, session->last_send_data_time = %llu, session->rtt_usec = "
                             L"%llu, n = %d",
                             start, s.vport, s.id, s.send_buf.head, s.send_buf.readable, s.last_send_time, s.rtt,
                             static_cast<int>(sent));
    }
    zulk_shrink_data_buf(inst.budget, s.send_buf, now);
    zulk_shrink_data_buf(inst.budget, s.recv_buf, now);
}

}  // namespace kyv::zulk
