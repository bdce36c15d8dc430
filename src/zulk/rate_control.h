// Congestion and rate control. MODEST, FAIR and FAIR_FAST_START keep a congestion window in bytes that follows
// CUBIC (integer arithmetic, t in ms), with a delay-based exit from slow start, reductions on loss with rising
// delay, a three-round halving when one round loses much, and a TCP-friendly lower bound. AGGRESSIVE keeps no
// window: it sends at a rate derived from the receive throughput that the peer reports.
#pragma once

#include <array>
#include <cstdint>

namespace kyv::zulk {

enum class Mode : int { modest = 0, fair = 1, fair_fast_start = 2, aggressive = 3 };

inline constexpr std::uint64_t initial_cwnd = 89'560;
inline constexpr std::uint64_t aggressive_initial_rate = 1'310'720;
inline constexpr std::uint64_t aggressive_window = 10'000'000'000ull;

struct CongestionState {
    bool slow_start = true;
    bool first_epoch = true;
    bool halved = false;
    bool halving_check = false;
    std::uint64_t halved_round = 0;
    int throughput_samples = 0;

    std::uint64_t ref_rtt = 0;         // CUBIC's delay minimum
    std::uint64_t congestion_rtt = 0;  // average round-trip time at congestion events; 0 unset
    std::uint64_t cwnd = 0;
    std::uint64_t adjusted_cwnd = 0;
    std::uint64_t last_max_cwnd = 0;
    std::uint64_t saved_cwnd = 0;
    std::uint64_t k = 0;       // ms
    std::uint64_t origin = 0;  // bytes
    std::uint64_t cnt = 1;
    std::uint64_t last_event_mss = 0;
    std::uint64_t tcp_acc = 0;
    std::uint64_t tcp_cwnd = 0;
    std::uint64_t epoch_start_ms = 0;

    std::uint64_t round = 0;
    std::uint64_t round_end = 0;
    std::uint64_t round_bytes = 0;
    std::uint64_t round_lost = 0;
    std::array<std::uint64_t, 16> round_rates{};  // newest first, 0.01 %
    std::uint64_t round_rate_avg = 0;
    std::uint64_t round_max_inflight = 0;
    int delay_samples = 0;
    std::uint64_t delay_min = 0;
    std::uint64_t halved_bytes = 0;

    std::uint64_t modest_threshold = 20'000;
    std::uint64_t send_rate = 0;  // AGGRESSIVE, bytes per second
    std::uint64_t throughput_avg = 0;
};

struct Session;

// The start values at establishment, in the session's configured mode.
void zulk_start_congestion(Session& s);
// A change of mode that the caller asked for: the mode's flags, window, cnt and rate start again; what the session
// has learnt of its path (round-trip times, rounds, the CUBIC epoch, a halving) stays.
void zulk_change_congestion_mode(Session& s, Mode mode);
// An acknowledgement (control main or single) or a control loss packet, modes 0 to 2.
enum class AckKind { control_main, control_single, control_loss };
struct AckInfo {
    AckKind kind = AckKind::control_main;
    std::uint64_t write_head = 0;
    std::uint64_t gap_start = 0;
    std::uint64_t gap_end = 0;
    std::uint32_t peak_mbps = 0;
    std::uint32_t throughput = 0;
};
void zulk_update_cwnd(Session& s, const AckInfo& ack, std::uint64_t now);
void zulk_update_throughput(Session& s, const AckInfo& ack);
void zulk_on_congestion(Session& s, bool long_spacing, std::uint64_t now);
// The adjusted window from the window and the retransmission rate, never below one MSS; recomputed at the end of
// each acknowledgement.
void zulk_adjust_cwnd(Session& s);
std::uint64_t integer_cube_root(std::uint64_t v);

}  // namespace kyv::zulk
