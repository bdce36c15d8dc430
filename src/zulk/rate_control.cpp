// Congestion control of one session, run on the session thread for every acknowledgement and loss report.
// Windows are in bytes, CUBIC's time in ms: W(t) = origin ± (|t - K|^3 * 410 / 2^40) * MSS, with K the cube root
// of (W_max - W) * 2^40 / 410 / MSS. All arithmetic is integer.
#include "zulk/rate_control.h"

#include <algorithm>
#include <cmath>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

__extension__ using u128 = unsigned __int128;

// Products are formed in 128 bits and narrowed here, so a result that is too large becomes the
// maximum instead of wrapping to a small number.
std::uint64_t saturate(u128 v) {
    return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}
std::uint64_t mss_of(const Session& s) {
    return static_cast<std::uint64_t>(s.mss);
}

}  // namespace

// The largest r with r³ <= v, so 26 gives 2 and 27 gives 3. A double holds just 53 bits of `v`, so
// the estimate can be slightly off and the two loops correct it. The cube is taken in 128 bits
// because that of r + 1 can exceed 64.
std::uint64_t integer_cube_root(std::uint64_t v) {
    if (v == 0) return 0;
    auto r = static_cast<std::uint64_t>(std::cbrt(static_cast<double>(v)));
    auto cube = [](std::uint64_t x) { return static_cast<u128>(x) * x * x; };
    while (r > 0 && cube(r) > v) --r;
    while (cube(r + 1) <= v) ++r;
    return r;
}

namespace {

// What a session starts from in a mode: at establishment, and when the caller asks for another mode.
void start_mode(Session& s, Mode mode) {
    CongestionState& c = s.cc;
    s.mode = mode;
    c.slow_start = true;
    c.first_epoch = true;
    s.burst = true;
    c.cwnd = initial_cwnd;
    // `cnt` divides the acknowledged bytes before they are added to the window: 1 adds them all,
    // which about doubles the window per round trip, and 5 adds a fifth.
    c.cnt = mode == Mode::modest ? 5 : 1;
    // Aggressive mode sends by a fixed window. `zulk_adjust_cwnd` returns early in this mode, so
    // the value set here stays.
    if (mode == Mode::aggressive) {
        s.send_rate = aggressive_initial_rate;
        c.adjusted_cwnd = aggressive_window;
    } else {
        c.adjusted_cwnd = initial_cwnd;
    }
}

}  // namespace

void zulk_start_congestion(Session& s) {
    CongestionState& c = s.cc;
    c.tcp_cwnd = c.cwnd;
    c.last_event_mss = mss_of(s);
    // The first round ends once the peer's write head passes what has been sent up to now.
    c.round_end = s.send_seq;
    c.modest_threshold = 20'000;
    start_mode(s, s.mode);
}

void zulk_change_congestion_mode(Session& s, Mode mode) {
    start_mode(s, mode);
}

// Derives the window used for sending by taking the share of retransmissions out of `cwnd`. With
// `cwnd` 100,000 and an RTT of 99,999 µs the rate is 1,000,000 bytes/s; retransmissions of 250,000
// bytes/s leave 75,000. A rate of 0 falls to the 1,024 branch, which avoids a division by zero.
void zulk_adjust_cwnd(Session& s) {
    CongestionState& c = s.cc;
    if (s.mode == Mode::aggressive) return;
    std::uint64_t w = c.cwnd;
    if (s.retrans_rate != 0) {
        const std::uint64_t rate = saturate(static_cast<u128>(c.cwnd) * 1'000'000 / (s.rtt + 1));
        w = s.retrans_rate < rate ? saturate(static_cast<u128>(rate - s.retrans_rate) * c.cwnd / rate) : 1'024;
    }
    // At least one full packet must fit, or sending would stall.
    c.adjusted_cwnd = std::max(w, mss_of(s));
}

// The multiplicative decrease: remembers the old window as the peak, shrinks `cwnd` and sets up
// the cubic curve back to that peak. `long_spacing` marks a cut confirmed by a trial halving in
// `round_end`.
void zulk_on_congestion(Session& s, bool long_spacing, std::uint64_t now) {
    CongestionState& c = s.cc;
    const std::uint64_t now_ms = now / 1000;
    const std::uint64_t rtt_ms = s.rtt / 1000;
    // Keeps one congestion episode from cutting the window repeatedly. With an RTT of 50 ms, a cut
    // at 1,000 ms sets the epoch start to 1,050, so the next is possible from 1,190, or from 2,190
    // with long spacing.
    if (now_ms < c.epoch_start_ms + 2 * rtt_ms + (long_spacing ? 1'040 : 40)) return;
    // During a trial halving, or while its result is judged, the cut starts from the window saved
    // before it, so the two reductions do not multiply.
    if (c.halved || c.halving_check) c.cwnd = c.saved_cwnd;
    zulk_verbose_message(rate_control_module, L"cur: session->last_max_cwnd = %llu, session->cwnd = %llu",
                         c.last_max_cwnd, c.cwnd);
    // A window that has not regained its former peak after this time suggests that other flows
    // need room, so the new peak is set lower, to about 85 %: 100,000 becomes 85,009.
    if (c.cwnd < c.last_max_cwnd && now_ms > c.epoch_start_ms + rtt_ms + 1'000)
        c.last_max_cwnd = c.cwnd * 1'741 / 2'048;
    else
        c.last_max_cwnd = c.cwnd;
    // Keeps about 70 %: 100,000 becomes 70,019, and modest mode halves that again.
    c.cwnd = c.cwnd * 717 / 1'024;
    if (s.mode == Mode::modest) c.cwnd /= 2;
    c.cwnd = std::max(c.cwnd, mss_of(s));
    zulk_verbose_message(rate_control_module, L"new: session->last_max_cwnd = %llu, session->cwnd = %llu",
                         c.last_max_cwnd, c.cwnd);
    c.last_event_mss = mss_of(s);
    if (c.cwnd < c.last_max_cwnd) {
        // K is the time in ms that the curve takes to climb back to the peak; the constant is 2^40
        // / 410. A gap of 30,000 bytes at an MSS of 1,000 gives 4,316 ms.
        c.k = integer_cube_root(saturate(static_cast<u128>(c.last_max_cwnd - c.cwnd) * 2'681'735'677u / mss_of(s)));
        c.origin = c.last_max_cwnd;
    } else {
        // When the lower limit of one MSS leaves no gap to the peak, the curve begins at its flat
        // point and grows from the current window.
        c.k = 0;
        c.origin = c.cwnd;
    }
    c.slow_start = false;
    c.first_epoch = false;
    c.round = 0;
    c.halved_round = 0;
    // Nearly stops growth until `ack_branch` computes `cnt` from the curve, which it does once the
    // epoch start has passed.
    c.cnt = 10'000;
    c.tcp_acc = mss_of(s);
    c.tcp_cwnd = c.cwnd;
    // A cut after a trial halving leaves the RTT references and the epoch start as they were,
    // since it rests on loss and not on delay.
    if (!long_spacing) {
        c.congestion_rtt = c.congestion_rtt ? (c.congestion_rtt + s.rtt) / 2 : s.rtt;
        // Moves the reference halfway towards the average, so it can rise after a route has become
        // longer; `ack_branch` otherwise just lowers it.
        c.ref_rtt = (s.rtt_avg + c.ref_rtt) / 2;
        // One RTT ahead, because acknowledgements until then still reflect the old window.
        c.epoch_start_ms = now_ms + rtt_ms;
    }
    if (s.mode == Mode::modest) {
        const std::uint64_t m = s.rtt > s.rtt_min ? s.rtt - s.rtt_min : 0;
        if (m / 2 < c.modest_threshold) c.modest_threshold = m < 40'000 ? 20'000 : m / 2;
        zulk_verbose_message(rate_control_module, L"state->modest_mode_threshold_usec = %llu", c.modest_threshold);
    }
    ++s.congestion_events;
    zulk_verbose_message(rate_control_module,
                         L"congestion occurred: bic_origin_point = %llu, k = %llu, xackh->rtt_usec = %llu, "
                         L"congestion_rtt_ave_usec = %llu",
                         c.origin, c.k, s.rtt, c.congestion_rtt);
}

namespace {

// Judges a reported gap. Loss counts as congestion readily when the RTT shows a queue, and without
// one just when it is very heavy, so that random loss on a line does not shrink the window.
void loss_branch(Session& s, const AckInfo& ack, std::uint64_t now) {
    CongestionState& c = s.cc;
    const std::uint64_t size = ack.gap_end > ack.gap_start ? ack.gap_end - ack.gap_start : 0;
    c.round_lost += size;
    s.lost_since_report += size;
    const std::uint64_t advance = ack.write_head > s.report_write_head ? ack.write_head - s.report_write_head : 0;
    const std::uint64_t total = std::max(s.period_bytes, advance);
    zulk_verbose_message(rate_control_module,
                         L"%llu: packet loss: seq = %llx, size = %llu, total_loss_bytes = %llu, tmp_total_byte = %lld",
                         now, ack.gap_start, size, s.lost_since_report, static_cast<long long>(total));
    // Loss in units of 1/10,000: 30,000 bytes lost with a total of 99,999 gives 3,000, or 30 %.
    // The added 1 avoids a division by zero.
    const std::uint64_t r = saturate(static_cast<u128>(s.lost_since_report) * 10'000 / (total + 1));
    zulk_verbose_message(rate_control_module,
                         L"last_check_loss_byte = %llu, loss_rate_cur = %llu, loss_rate_ave = %llu, rtt_min_usec = "
                         L"%llu, rtt_max_usec = %llu",
                         s.lost_since_report, r, s.loss_rate_avg, s.rtt_min, s.rtt_max);
    // A queue is assumed when the RTT is in the upper half of its range or over twice the minimum,
    // provided the range is wider than 5 ms. With 20,000 and 40,000 µs as limits, that is from
    // 30,001 on.
    const bool delay = (s.rtt > (s.rtt_min + s.rtt_max) / 2 || s.rtt > 2 * s.rtt_min) && s.rtt_max > s.rtt_min + 5'000;
    if (!delay) {
        // Over 30 % loss, and more than ten packets' worth of data so that a tiny sample does not
        // decide.
        if (r > 3'000 && total > 10 * mss_of(s)) {
            zulk_verbose_message(rate_control_module, L"congestion type 4");
            zulk_on_congestion(s, false, now);
        }
        return;
    }
    // Either 10 percentage points above the average or over ten times it. At an average of 50 (0.5
    // %), the second test already holds from 511. Several of the tests here may hold together, but
    // the first cut moves the epoch start ahead and the spacing test in `zulk_on_congestion` turns
    // the others away.
    if (r > s.loss_rate_avg + 1'000 || r > 10 * (s.loss_rate_avg + 1)) {
        zulk_verbose_message(rate_control_module, L"congestion type 1");
        zulk_on_congestion(s, false, now);
    }
    // The RTT is above its reference and close to the highest seen. Skipped until a first cut has
    // been made.
    if (!c.first_epoch && s.rtt > c.ref_rtt + 2'000 && s.rtt + 2'000 > s.rtt_max) {
        zulk_verbose_message(rate_control_module, L"congestion type 2");
        zulk_on_congestion(s, false, now);
    }
    // The RTT exceeds the average at which earlier cuts happened; 0 means that none has been
    // recorded.
    if (c.congestion_rtt != 0 && s.rtt > c.ref_rtt + 2'000 && s.rtt > c.congestion_rtt + 2'000) {
        zulk_verbose_message(rate_control_module, L"congestion type 3");
        zulk_on_congestion(s, false, now);
    }
}

// Closes a round, about one RTT of data: computes its loss rate, runs the trial halving, and
// shifts the history. The trial halves the window for a few rounds to learn whether the loss
// depends on the sending rate; if loss stays, the old window returns.
void round_end(Session& s, std::uint64_t ack, std::uint64_t now, int grow) {
    CongestionState& c = s.cc;
    const std::uint64_t mss = mss_of(s);
    zulk_verbose_message(rate_control_module,
                         L"%llu: round end: end_seq = %llx, ack_head_seq = %llx, send_next_seq = %llx, next_round_len "
                         L"= %llu, rtt_min_usec = %llu, rtt_usec = %llu",
                         now, c.round_end, ack, s.send_seq, s.send_seq - std::min(s.send_seq, c.round_end), s.rtt_min,
                         s.rtt);
    std::uint64_t rate = 0;
    // Too little data for a useful rate: the round is recorded with 0 and a trial in progress is
    // dropped.
    if (c.round_bytes < 10'001) {
        c.halved = false;
        c.halving_check = false;
    } else {
        rate = saturate(static_cast<u128>(c.round_lost) * 10'000 / c.round_bytes);
        std::uint64_t sum = rate;
        // Averages this round with the 15 before it; entry 15 is left out because the shift below
        // discards it.
        for (int i = 0; i < 15; ++i) sum += c.round_rates[i];
        c.round_rate_avg = sum / 16;
        if (c.halved) c.halved_bytes += s.send_seq - std::min(s.send_seq, c.round_end);
        if (c.halving_check) {
            const std::uint64_t packets = c.halved_bytes / mss;
            const std::uint64_t expected = c.round_rate_avg * packets / 10'000;
            zulk_verbose_message(rate_control_module,
                                 L"round_loss_rate = %llu, round_loss_rate_ave = %llu, half_cwnd_total_round_bytes = "
                                 L"%llu, val = %llu, %llu",
                                 rate, c.round_rate_avg, c.halved_bytes, packets, expected);
            const std::uint64_t recent = rate + c.round_rates[0] + c.round_rates[1] + c.round_rates[2];
            // Requires more than 2 expected lost packets, so that a low count means something, and
            // a mean over the last four rounds below an eighth of the average. With an average of
            // 400 and 150 packets, 6 losses are expected and `recent` must be under 200.
            if (expected > 2 && 2 * recent < c.round_rate_avg) {
                zulk_verbose_message(rate_control_module, L"half_cwnd fixed");
                zulk_on_congestion(s, true, now);
            }
            zulk_verbose_message(rate_control_module, L"%llu < %llu", 2 * recent, c.round_rate_avg);
            // Cleared after the call above, which needs the flag to start from `saved_cwnd`.
            c.halving_check = false;
        }
        zulk_verbose_message(rate_control_module, L"session->half_cwnd_round_num = %d, session->round_num = %llu",
                             static_cast<int>(c.halved_round), c.round);
        // Starts a trial at the earliest 21 rounds after the last one or after a cut, since a cut
        // sets both round counters to 0.
        if (c.round_lost > 2 * mss && c.round > c.halved_round + 20) {
            c.halved = true;
            c.saved_cwnd = c.cwnd;
            zulk_verbose_message(rate_control_module, L"half cwnd = %llu -> %llu", c.cwnd, c.cwnd / 2);
            c.cwnd /= 2;
            c.halved_round = c.round;
            c.halved_bytes = 0;
        } else if (c.halved && c.round > c.halved_round + 3) {
            // After more than three rounds at half size the window returns at once; the end of the
            // next round judges the result.
            c.halved = false;
            c.halving_check = true;
            c.cwnd = std::max(c.cwnd, c.saved_cwnd);
        }
        zulk_verbose_message(rate_control_module,
                             L"half_cwnd = %d, round_loss_bytes = %llu, round_loss_rate = %llu, round_loss_rate_ave = "
                             L"%llu",
                             static_cast<int>(c.halved), c.round_lost, rate, c.round_rate_avg);
    }
    ++c.round;
    // Must come before `round_end` is overwritten: the new round consists of what was sent since
    // the old mark.
    c.round_bytes = s.send_seq - std::min(s.send_seq, c.round_end);
    c.round_lost = 0;
    c.round_end = s.send_seq;
    // The ranges overlap, so the copy runs from the back; the oldest rate drops out and entry 0
    // becomes free.
    std::copy_backward(c.round_rates.begin(), c.round_rates.end() - 1, c.round_rates.end());
    c.round_rates[0] = rate;
    const auto& h = c.round_rates;
    zulk_verbose_message(rate_control_module,
                         L"round_loss_rate: 0:%llu, 1:%llu, 2:%llu, 3:%llu, 4:%llu, 5:%llu, 6:%llu, 7:%llu, 8:%llu, "
                         L"9:%llu, 10:%llu, 11:%llu, 12:%llu, 13:%llu, 14:%llu, 15:%llu",
                         h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14],
                         h[15]);
    c.round_max_inflight = 0;
    c.delay_samples = 0;
    c.delay_min = 0;
    if (s.mode == Mode::modest) {
        // Modest mode reacts to queueing delay alone, once per round. Without it a window in use
        // doubles up to 100,000 and then gains 100,000 per round: 60,000, 100,000, 200,000.
        if (s.rtt >= s.rtt_min + c.modest_threshold) {
            zulk_on_congestion(s, false, now);
            zulk_verbose_message(rate_control_module, L"dec cwnd: cwnd = %llu", c.cwnd);
        } else if (grow != 0) {
            c.cwnd = c.cwnd < 100'000 ? std::min<std::uint64_t>(2 * c.cwnd, 100'000) : c.cwnd + 100'000;
            c.cnt = 5;
            zulk_verbose_message(rate_control_module, L"inc cwnd: cwnd = %llu", c.cwnd);
        }
    }
}

// Grows the window for an acknowledgement. The order matters: a round end may cut the window
// first, then `cnt` is chosen from the curve or slow start, lowered for fairness to TCP, and
// applied last.
void ack_branch(Session& s, const AckInfo& ack, std::uint64_t now) {
    CongestionState& c = s.cc;
    const std::uint64_t mss = mss_of(s);
    if (c.ref_rtt == 0 || s.rtt < c.ref_rtt) c.ref_rtt = s.rtt;
    const std::uint64_t inflight = s.send_seq > ack.write_head ? s.send_seq - ack.write_head : 0;
    c.round_max_inflight = std::max(c.round_max_inflight, inflight);
    int grow = 0;
    // The window grows just when the sender nearly fills it; otherwise a slow writer would build
    // up a window that the path has never carried. Values 1 and 2 have the same effect and differ
    // in the log.
    if (c.round_max_inflight + 3 * mss + 12 >= c.adjusted_cwnd)
        grow = 1;
    else if (c.adjusted_cwnd < c.round_max_inflight * 17 / 16)
        grow = 2;
    const std::uint64_t previous = s.peer_write_head;
    // Needs `peer_write_head` to hold the position from before this acknowledgement. Counts at
    // least one MSS, even when the head has not moved.
    const std::uint64_t forward = std::max(ack.write_head > previous ? ack.write_head - previous : 0, mss);
    zulk_verbose_message(rate_control_module,
                         L"%llu: grow_cwnd = %d, floating_bytes = %lld, forward_size = %llu, adjusted_cwnd = %llu, "
                         L"rtt_usec = %llu",
                         now, grow, static_cast<long long>(inflight), forward, c.adjusted_cwnd, s.rtt);
    if (ack.write_head > c.round_end) round_end(s, ack.write_head, now, grow);

    const std::uint64_t now_ms = now / 1000;
    if (!c.slow_start) {
        if (now_ms > c.epoch_start_ms) {
            // Adding the reference RTT aims at where the curve will be one round trip from now.
            const std::uint64_t t = now_ms - c.epoch_start_ms + c.ref_rtt / 1000;
            const std::uint64_t offs = std::min<std::uint64_t>(t > c.k ? t - c.k : c.k - t, 10'000'000);
            // The shift comes before the multiplication by the MSS, so the curve moves in whole
            // packets: below 1,390 ms from K it is flat, and at 4,316 ms it is 29 packets away.
            const std::uint64_t delta =
                saturate((static_cast<u128>(offs) * offs * offs * 410 >> 40) * c.last_event_mss);
            const std::uint64_t target = t >= c.k ? c.origin + delta : (c.origin > delta ? c.origin - delta : 0);
            // Chosen so that one window of acknowledged bytes reaches the target: from 100,000 to
            // 104,000 gives 25. Above the target the window practically stands still.
            c.cnt = target > c.cwnd ? c.cwnd / (target - c.cwnd) : 100 * c.cwnd;
            // Until the first cut, growth is kept to at least a twentieth of the acknowledged
            // bytes.
            if (c.first_epoch) c.cnt = std::min<std::uint64_t>(c.cnt, 20);
            zulk_verbose_message(rate_control_module,
                                 L"k = %llu, t = %llu, delta = %llu, cnt = %llu, origin_point = %llu, target = %llu, "
                                 L"cwnd = %llu, rtt_usec = %llu, rtt_ave_usec = %llu, last_congestion_rtt_min_usec = "
                                 L"%llu",
                                 c.k, t, delta, c.cnt, c.origin, target, c.cwnd, s.rtt, s.rtt_avg, c.ref_rtt);
        }
    } else {
        bool end = false;
        if (s.mode == Mode::fair || s.mode == Mode::fair_fast_start) {
            // Takes the minimum of the round's first eight RTT samples, so that a single slow one
            // does not end slow start. `round_end` resets the count.
            if (c.delay_samples < 8) {
                c.delay_min = c.delay_samples == 0 ? s.rtt : std::min(c.delay_min, s.rtt);
                ++c.delay_samples;
            } else {
                // The allowed extra delay: a minimum RTT of 400,000 µs gives 25,000, while 100,000
                // gives 6,250 and is raised to 20,000.
                const std::uint64_t limit = std::clamp<std::uint64_t>(s.rtt_min / 16, 20'000, 32'000);
                if (c.delay_min > s.rtt_min + limit) {
                    zulk_verbose_message(rate_control_module,
                                         L"delay detected: rtt_usec = %llu, state->rtt_min_usec = %llu, delay_limit = "
                                         L"%llu",
                                         s.rtt, s.rtt_min, limit);
                    end = true;
                    c.cnt = 20;
                }
            }
        } else if (s.mode == Mode::modest && s.rtt > s.rtt_min + c.modest_threshold) {
            end = true;
        }
        if (end) {
            c.slow_start = false;
            zulk_verbose_message(rate_control_module, L"state->in_hystart = 0");
        }
        zulk_verbose_message(rate_control_module, L"cnt = %llu, cwnd = %llu, rtt_usec = %llu, rtt_ave_usec = %llu",
                             c.cnt, c.cwnd, s.rtt, s.rtt_avg);
    }
    if (s.mode == Mode::fair || s.mode == Mode::fair_fast_start) {
        // Estimates the window an ordinary TCP flow would have, adding one MSS per 15/8 windows
        // acknowledged. At a window of 80,000 the step is 150,000; 300,001 collected bytes add two
        // MSS and leave 1.
        c.tcp_acc += forward;
        const std::uint64_t step = std::max<std::uint64_t>(c.cwnd * 15 / 8, 1);
        if (c.tcp_acc > step) {
            const std::uint64_t k = (c.tcp_acc - 1) / step;
            c.tcp_acc -= k * step;
            c.tcp_cwnd += k * mss;
        }
        if (c.tcp_cwnd > c.cwnd) {
            // Speeds up growth when the curve lags behind that estimate; a `cnt` that is already
            // smaller stays.
            c.cnt = std::min(c.cnt, c.cwnd / (c.tcp_cwnd - c.cwnd));
            zulk_verbose_message(rate_control_module, L"adjust to tcp cnt: cnt = %llu", c.cnt);
        }
    }
    // The divisions above give 0 when the goal is more than twice the window. A divisor of 1
    // prevents a division by zero and limits growth to the acknowledged bytes.
    if (c.cnt == 0) c.cnt = 1;
    // Growth is suspended during a trial halving, or its loss figures would not belong to the
    // halved window.
    if (!c.halved && grow != 0) c.cwnd += forward / c.cnt;
    if (s.mode == Mode::fair_fast_start && c.slow_start && ack.kind == AckKind::control_single) {
        // Bandwidth times delay at 70 % of the reported peak, as 87,500 bytes/s is 0.7 Mbit/s. A
        // peak of 100 and an RTT of 49,900 µs give 437,500 bytes, to which the window jumps at
        // once.
        const std::uint64_t estimate = (s.rtt + 100) * (std::uint64_t{ack.peak_mbps} * 875'000 / 10) / 1'000'000;
        if (c.cwnd < estimate) {
            c.cwnd = estimate;
            c.cnt = 20;
        }
        zulk_verbose_message(rate_control_module,
                             L"max_throughput_mbps = %d, rtt_usec = %llu, rtt_min_usec = %llu, rtt_max_usec = %llu, "
                             L"estimate_cwnd = %llu",
                             static_cast<int>(ack.peak_mbps), s.rtt, s.rtt_min, s.rtt_max, estimate);
    }
    // Last, so that the sending window follows from the final `cwnd`.
    zulk_adjust_cwnd(s);
}

}  // namespace

void zulk_update_cwnd(Session& s, const AckInfo& ack, std::uint64_t now) {
    if (ack.kind == AckKind::control_loss)
        loss_branch(s, ack, now);
    else
        ack_branch(s, ack, now);
}

// Sets the pacing rate from what the peer reports receiving. It shares `slow_start` with the
// window code: ending it here also switches `ack_branch` to the cubic curve.
void zulk_update_throughput(Session& s, const AckInfo& ack) {
    CongestionState& c = s.cc;
    if (ack.kind == AckKind::control_main) {
        ++c.throughput_samples;
        const std::uint64_t sample = ack.throughput;
        s.peer_throughput = sample;
        if (c.throughput_samples >= 5) c.slow_start = false;
        // Follows a rise at once and a fall by an eighth of the difference: 8,000 with a sample of
        // 4,000 becomes 7,500.
        c.throughput_avg = sample > c.throughput_avg ? sample : (7 * c.throughput_avg + sample) / 8;
        zulk_verbose_message(rate_control_module, L"session->throughput_ave = %llu", c.throughput_avg);
        // Stays a sixteenth above the measured rate, so that the sender can discover more
        // capacity, and at or above a quarter of the peer's maximum.
        const std::uint64_t rate = std::max(c.throughput_avg * 17 / 16, s.peer_max_throughput / 4);
        if (c.slow_start)
            s.send_rate = std::min(s.send_rate, std::max(rate, s.send_rate));
        else
            s.send_rate = rate;
    } else if (ack.kind == AckKind::control_single && c.slow_start) {
        const std::uint64_t peak = std::uint64_t{ack.peak_mbps} * 125'000;
        // 125,000 bytes/s is 1 Mbit/s. The rate is replaced just when it lies below the peak, with
        // room left for retransmissions.
        if (s.send_rate < peak) s.send_rate = s.retrans_rate < peak ? peak - s.retrans_rate : 1'024;
        zulk_verbose_message(
            rate_control_module,
            L"max_throughput_mbps = %d, current_wan_throughput = %llu, rtt_usec = %llu, rtt_min_usec = "
            L"%llu, rtt_max_usec = %llu",
            static_cast<int>(ack.peak_mbps), s.send_rate, s.rtt, s.rtt_min, s.rtt_max);
    }
    // The session's own limit applies after every report, whichever branch set the rate.
    s.send_rate = std::min(s.send_rate, s.max_throughput);
}

}  // namespace kyv::zulk
