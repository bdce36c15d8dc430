// The receiving half of an established session, on the session thread: data packets are stored at their stream
// position and their gaps listed; young gaps are reported at once when 5 ms old, the full list once per RTO while
// data arrives; acknowledgements and reports from the peer free the send buffer and feed congestion control.
#include <algorithm>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

__extension__ using u128 = unsigned __int128;

// Computes a * b / d, rounded down, with a 128-bit product, so that bytes times 1,000,000 cannot
// overflow on the way. A divisor of 0 counts as 1, and a quotient too large for 64 bits becomes
// UINT64_MAX.
std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
    const u128 v = static_cast<u128>(a) * b / (d == 0 ? 1 : d);
    return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

void send_control_loss(Instance& inst, Session& s, Range gap) {
    std::uint8_t* out = inst.batch.next(s.peer);
    inst.batch.commit(build_control_loss(out, s.vport, s.id, s.recv_buf.readable, s.recv_buf.write_head, gap));
}

}  // namespace

// Checks for room in the gap list first, then writes the ring, and changes the list last, so a
// packet refused at either step leaves the gaps and stream positions as they were. The byte
// counters ahead of these checks include refused and repeated packets too.
void zulk_receive_data_packet(Instance& inst, Session& s, const Packet& p) {
    if (!s.recv_buf.ring) return;
    const std::uint64_t now = inst.now;
    const std::uint64_t len = p.body.size();
    const std::uint64_t seq = p.header.seq;
    // 0 means that no report is pending. The first packet then sets the deadline one RTO ahead,
    // and later packets do not push it back.
    if (s.report_due == 0) s.report_due = now + s.rto;
    s.bytes_since_report += len;
    // Times are in microseconds: a counting window closes after more than 1 ms and the largest
    // byte count is kept. Subtracting the smaller of the two times gives 0, not a huge unsigned
    // number, if the stored time is ahead of now.
    if (now - std::min(now, s.window_start) > 1'000) {
        s.window_peak = std::max(s.window_peak, s.window_bytes);
        s.window_start = now;
        s.window_bytes = 0;
    }
    s.window_bytes += len;

    // Taken before the write moves the write head; the comparisons below need the end of the
    // stream as it was before this packet.
    const std::uint64_t w = s.recv_buf.write_head;
    const std::uint64_t end = seq + len;
    if (end < seq) return;  // a sequence that wraps the stream is not data of this session
    // A packet whose gap could not be listed is dropped before it is stored: the peer sends it again.
    FillPlan plan;
    if (w < seq) {
        if (s.loss.full()) {
            zulk_print_message(send_packet_module, L"retransmit request buffer full");
            return;
        }
    } else if (seq < w) {
        plan = s.loss.plan(seq, end);
        // A split turns one gap into two and needs a free entry: bytes 2,000 to 3,000 arriving in
        // the gap [1,000, 5,000) leave [1,000, 2,000) and [3,000, 5,000). Other fills go ahead
        // even with a full list.
        if (plan.fill == Fill::split && s.loss.full()) {
            zulk_print_message(send_packet_module, L"retransmit request buffer full");
            return;
        }
    }
    const int err = zulk_write_data_buf(inst.budget, s.recv_buf, p.body.data(), seq, len, now);
    if (err != 0) {
        zulk_verbose_message(send_packet_module,
                             L"zulk_write_data_buf failed: err = %d, zulkh->seq = %llx, session->recv_buf.head_seq = "
                             L"%llx",
                             err, seq, s.recv_buf.head);
        return;
    }
    if (w < seq) {
        // A full young list costs only the early report; the gap still enters the full list below.
        if (s.loss.young_count < static_cast<int>(s.loss.young.size())) {
            s.loss.young[s.loss.young_count++] = {w, seq, now};
            zulk_verbose_message(send_packet_module,
                                 L"%llu: control loss packet enqueue: start_seq = %llx, end_seq = %llx", now, w, seq);
        } else {
            zulk_verbose_message(send_packet_module, L"control loss packet list full");
        }
        s.loss.add(w, seq);
    } else if (seq < w) {
        s.loss.apply(plan, seq, end);
    }
    // The write sets readable to end when the packet began at readable, but data behind it may
    // already be stored, so readable moves on to the next gap. Filling [1,000, 2,000) while the
    // next gap starts at 5,000 gives 2,000 first, then 5,000.
    if (s.loss.count == 0) {
        s.recv_buf.readable = s.recv_buf.write_head;
    } else if (s.recv_buf.readable == end) {
        s.recv_buf.readable = s.loss.smallest_start();
    }
    if (s.recv_buf.readable < s.recv_buf.head)
        zulk_print_message(send_packet_module,
                           L"unexpected: session->recv_buf.readable_seq = %llx, session->recv_buf.head_seq = %llx",
                           s.recv_buf.readable, s.recv_buf.head);

    s.bytes_since_single += len;
    const std::uint64_t mss = static_cast<std::uint64_t>(s.mss);
    const std::uint64_t spread = s.rtt_max > s.rtt_min ? s.rtt_max - s.rtt_min : 0;
    // The smallest of three limits: a tenth of the bytes that arrive during the round-trip spread,
    // 50 MSS, and an MSS scaled by throughput. At 20,971,520 bytes/s, a spread of 2,000 us and an
    // MSS of 1,236 these are 4,194, 61,800 and 12,360, so 4,194 applies. Without any spread the
    // limit is 0 and each stored packet is acknowledged.
    const std::uint64_t threshold = std::min({scaled(s.own_throughput, spread, 10'000'000), 50 * mss,
                                              std::max(mss, scaled(mss, s.own_throughput, 1u << 21))});
    if (s.bytes_since_single >= threshold) {
        zulk_send_control_single_packet(inst, s, 0);
        s.bytes_since_single = 0;
    }
    if (s.loss.young_count > 0 && now - std::min(now, s.loss.young_pass) > 1'000) zulk_reorder(inst, s);
}

// Goes through the young gaps once and packs those that stay at the front of the same array. kept
// never exceeds i, so no entry is overwritten before it is read.
void zulk_reorder(Instance& inst, Session& s) {
    const std::uint64_t now = inst.now;
    int kept = 0;
    for (int i = 0; i < s.loss.young_count; ++i) {
        const YoungGap g = s.loss.young[i];
        // Once readable has reached the gap's end, its bytes were late rather than lost, and the
        // entry is dropped without a report.
        if (s.recv_buf.readable < g.end) {
            if (now - std::min(now, g.time) > 5'000) {
                zulk_verbose_message(
                    send_packet_module,
                    L"%llu: control loss packet: readable_seq = %llx, start_seq = %llx, end_seq = %llx", now,
                    s.recv_buf.readable, g.start, g.end);
                // Reported from here once, since the entry is not kept; the gap list in s.loss is
                // not changed.
                send_control_loss(inst, s, {g.start, g.end});
            } else {
                s.loss.young[kept++] = g;
            }
        } else {
            zulk_verbose_message(send_packet_module, L"%llu: reorder: seq = %llx, len = %llu", now, g.start,
                                 g.end - g.start);
        }
    }
    s.loss.young_count = kept;
    s.loss.young_pass = now;
}

// Does the acknowledgement work for loss, main and single packets alike; a main packet gets here
// only when its report number is new.
void zulk_receive_control_loss_packet(Instance& inst, Session& s, const Packet& p) {
    AckInfo ack;
    ack.kind = p.header.kind == Kind::control_loss   ? AckKind::control_loss
               : p.header.kind == Kind::control_main ? AckKind::control_main
                                                     : AckKind::control_single;
    ack.write_head = p.v1;
    // Only a loss packet carries a gap in v2 and v3; in a main packet v2 is the peer's window.
    if (ack.kind == AckKind::control_loss) {
        ack.gap_start = p.v2;
        ack.gap_end = p.v3;
    }
    ack.peak_mbps = ack.kind == AckKind::control_single ? p.throughput : 0;
    ack.throughput = ack.kind == AckKind::control_main ? p.throughput : 0;
    // Acknowledgements beyond what was sent are not believed.
    const std::uint64_t ack_seq = std::min(p.header.seq, s.send_buf.write_head);
    ack.write_head = std::min(ack.write_head, s.send_buf.write_head);
    // Runs before the peer positions and the send buffer change, so congestion control still finds
    // the values of the previous acknowledgement there.
    if (s.mode == Mode::aggressive)
        zulk_update_throughput(s, ack);
    else
        zulk_update_cwnd(s, ack, inst.now);
    s.peer_top = ack.kind == AckKind::control_loss ? ack.gap_start : ack.write_head;
    s.peer_write_head = ack.write_head;
    s.peer_ack = ack_seq;
    // Repeated and older acknowledgements stop here. As ack_seq is also capped at the write head,
    // the free below gets a position inside the range it accepts.
    if (ack_seq > s.send_buf.head) {
        const int err = zulk_free_data_buf(s.send_buf, ack_seq);
        if (err != 0)
            zulk_print_message(send_packet_module,
                               L"zulk_free_data_buf failed: err = %d, zulkh->ack_seq = %llx, send_buf.head_seq = %llx, "
                               L"send_buf.write_head_seq = %llx",
                               err, ack_seq, s.send_buf.head, s.send_buf.write_head);
        // Bytes below the new head have left the ring, so sending must not resume there.
        if (s.send_seq < s.send_buf.head) s.send_seq = s.send_buf.head;
        inst.changed.notify_all();
    }
}

void received_control_main_packet(Instance& inst, Session& s, const Packet& p) {
    const std::uint64_t now = inst.now;
    zulk_verbose_message(send_packet_module,
                         L"%llu: received_control_main_packet: retrans[num/id] = %d/%d, total_loss = %d, ack_seq = "
                         L"%llx, write_head_seq = %llx, rtt_usec = %llu",
                         now, static_cast<int>(p.range_count()), static_cast<int>(p.index), static_cast<int>(p.missing),
                         p.header.seq, p.v1, s.rtt);
    // One report may span several packets with the same number. The first to arrive does the
    // accounting and empties the retransmission list; the others only append their ranges.
    if (static_cast<int>(p.report_number) != s.last_report_number) {
        zulk_receive_control_loss_packet(inst, s, p);
        s.retrans_count = 0;
        s.retrans_index = 0;
        s.last_report_number = p.report_number;
        s.carry = 0;
        s.peer_window = p.v2;
        const int mss = clamp_mss(p.mss);
        if (mss > s.mss) {
            s.mss = mss;
            zulk_verbose_message(send_packet_module, L"update mss = %d", mss);
        }
        if (s.rtt != 0) s.rtt_avg = s.rtt_avg ? (s.rtt_avg + s.rtt) / 2 : s.rtt;
        s.peer_throughput = p.throughput;
        s.peer_max_throughput = std::max<std::uint64_t>(s.peer_max_throughput, p.throughput);
        // Halving both totals after more than a second keeps their ratio but lets older traffic
        // count for less.
        if (now - s.last_totals_halving > 1'000'000) {
            s.total_bytes /= 2;
            s.total_lost /= 2;
            s.last_totals_halving = now;
        }
        const std::uint64_t write_head = std::min(p.v1, s.send_buf.write_head);
        const std::uint64_t advance = write_head > s.report_write_head ? write_head - s.report_write_head : 0;
        s.total_lost += s.lost_since_report;
        s.total_bytes += advance;
        // The rate is in units of 0.01 %: 5,000 lost of 999,999 bytes gives 50, or 0.5 %. Up to 10
        // MSS of traffic the previous value stays.
        if (s.total_bytes > 10 * static_cast<std::uint64_t>(s.mss))
            s.loss_rate_avg = scaled(s.total_lost, 10'000, s.total_bytes + 1);
        zulk_verbose_message(send_packet_module, L"total_loss = %llu, total_bytes = %llu, loss_rate_ave = %llu",
                             s.total_lost, s.total_bytes, s.loss_rate_avg);
        // Never moves back, so an older write head cannot make the same bytes count twice in
        // total_bytes.
        s.report_write_head = std::max(s.report_write_head, write_head);
        s.period_bytes = advance;
        s.lost_since_report = 0;
        // The ceiling for retransmission in bytes per second. With a window of 89,560 bytes and a
        // round trip of 19,999 us it is 4,478,000.
        const std::uint64_t m = s.mode == Mode::aggressive ? std::max(s.peer_throughput, s.peer_max_throughput / 4)
                                                           : scaled(s.cc.cwnd, 1'000'000, s.rtt + 1);
        // Spreads the missing bytes over one RTO: 50,000 bytes in 5,000 us asks for 10,000,000
        // bytes/s, which the ceiling above would cut to 4,478,000. The floor of 1,024 keeps
        // retransmission moving.
        s.retrans_rate = std::max<std::uint64_t>(1'024, std::min(m, scaled(p.missing, 1'000'000, s.rto)));
        zulk_verbose_message(send_packet_module,
                             L"xtcp throughput = (%llu, %llu, %llu, %llu)[byte/s], cwnd = %llu, loss = %d, time = "
                             L"%llu, retransmit_throughput = %llu",
                             s.peer_throughput, s.own_throughput, s.peer_max_throughput, s.send_rate, s.cc.cwnd,
                             static_cast<int>(p.missing), now, s.retrans_rate);
    }
    const std::size_t n = p.range_count();
    if (n == 0 || !s.send_buf.ranges) return;
    // A packet's ranges are taken whole or not at all, which keeps the index below within the
    // fixed array.
    if (static_cast<std::size_t>(s.retrans_count) + n > range_capacity) {
        zulk_print_message(send_packet_module, L"retransmit send buffer full");
        return;
    }
    Range* list = s.send_buf.ranges.get();
    for (std::size_t i = 0; i < n; ++i) list[s.retrans_count++] = p.range(i);
}

}  // namespace kyv::zulk
