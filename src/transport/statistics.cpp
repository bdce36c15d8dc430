#include "transport/statistics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/host.h"
#include "runtime/log.h"

namespace kyv {

TransportStatistics::TransportStatistics(std::wstring_view owner) : start_time(steady_now()) {
    if (const auto now = ivra::platform::wall_now()) {
        created = WallTime(std::chrono::seconds(now->seconds) + std::chrono::microseconds(now->microseconds));
        return;
    }
    start_time_error = errno != 0 ? errno : -1;
    ivra::log_info(owner, L"Initializing a data and time on a statistics for a module generating chunk data (err=%d).",
                   start_time_error);
}

TransportStatistics& TransportStatistics::operator=(const TransportStatistics& o) {
    if (this == &o) return *this;
    description = o.description;
    start_time = o.start_time;
    start_time_error = o.start_time_error;
    created = o.created;
    tx_acquire_begin = o.tx_acquire_begin;
    tx_acquire_wait_usec = o.tx_acquire_wait_usec;
    tx_acquired_bytes = o.tx_acquired_bytes;
    tx_begin = o.tx_begin;
    tx_time_usec = o.tx_time_usec;
    tx_bytes = o.tx_bytes;
    tx_count = o.tx_count;
    rx_acquire_begin = o.rx_acquire_begin;
    rx_acquire_wait_usec = o.rx_acquire_wait_usec;
    rx_acquired_bytes = o.rx_acquired_bytes;
    rx_begin = o.rx_begin;
    rx_time_usec = o.rx_time_usec;
    rx_bytes = o.rx_bytes;
    interval_tx_acquired_bytes = o.interval_tx_acquired_bytes;
    interval_tx_bytes = o.interval_tx_bytes;
    interval_rx_acquired_bytes = o.interval_rx_acquired_bytes;
    interval_rx_bytes = o.interval_rx_bytes;
    return *this;
}

void TransportStatistics::set_description(std::wstring_view local, std::wstring_view foreign) {
    description = L"PID " + std::to_wstring(::getpid()) + L", Local " + std::wstring(local.empty() ? L"?" : local) +
                  L", Foreign " + std::wstring(foreign.empty() ? L"?" : foreign);
}

void TransportStatistics::reset() {
    std::wstring keep = std::move(description);
    const int error = start_time_error;
    const TransportStatistics zero{Blank{}};
    *this = zero;
    start_time_error = error;
    start_time = SteadyTime{};
    created = WallTime{};
    description = std::move(keep);
    reset_tail();
}

void TransportStatistics::add_tx(std::uint64_t bytes) {
    const SteadyTime now = steady_now();
    std::lock_guard lock(tx_mutex);
    tx_time_usec += static_cast<std::uint64_t>(usec_between(tx_begin, now));
    tx_bytes += bytes;
    ++tx_count;
}

void TransportStatistics::add_rx(std::uint64_t bytes) {
    const SteadyTime now = steady_now();
    std::lock_guard lock(rx_mutex);
    rx_time_usec += static_cast<std::uint64_t>(usec_between(rx_begin, now));
    rx_bytes += bytes;
}

std::int64_t TransportStatistics::get_elapsed_usec() const {
    if (start_time_error != 0) return 0;
    return usec_between(start_time, steady_now());
}

namespace {
double average_bps(std::uint64_t bytes, std::int64_t elapsed_usec) {
    if (elapsed_usec <= 0) return 0.0;
    return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(elapsed_usec) / 1000.0);
}
}  // namespace

double TransportStatistics::get_average_tx_bps() const {
    return average_bps(tx_bytes_locked(), get_elapsed_usec());
}

double TransportStatistics::get_average_rx_bps() const {
    return average_bps(rx_bytes_locked(), get_elapsed_usec());
}

std::uint64_t TransportStatistics::tx_bytes_locked() const {
    std::lock_guard lock(tx_mutex);
    return tx_bytes;
}

std::uint64_t TransportStatistics::rx_bytes_locked() const {
    std::lock_guard lock(rx_mutex);
    return rx_bytes;
}

void KyvtSocketUtilStatistics::reset_tail() {
    socket = -1;
    cwnd_bytes = 0;
    rtt_usec = 0;
    retrans = 0;
    estats_available = false;
}

void KyvtWebSocketUtilStatistics::reset_tail() {
    KyvtSocketUtilStatistics::reset_tail();
    connection_id = -1;
}

namespace {
std::atomic<ZulkSessionSampler*> zulk_sampler{nullptr};

void zero_session_tail(KyvtZulkUtilStatistics& s) {
    s.cwnd_bytes = s.rtt_usec = s.retrans_bytes = s.congestion_count = s.mss = s.max_throughput = 0;
    s.long_wait_count = s.send_buffered_bytes = s.recv_buffered_bytes = s.peer_throughput = 0;
    s.local_rx_throughput = s.peer_window = s.send_head_seq = s.reserved = 0;
    s.session_state = 0;
}
}  // namespace

void set_zulk_session_sampler(ZulkSessionSampler* sampler) noexcept {
    zulk_sampler.store(sampler);
}

void KyvtZulkUtilStatistics::sample_session() {
    if (socket_id < 1 || socket_id > 65535) {
        errno = EINVAL;
        zero_session_tail(*this);
        return;
    }
    ZulkSessionSampler* sampler = zulk_sampler.load();
    if (sampler == nullptr || !sampler->sample(socket_id, *this)) zero_session_tail(*this);
}

void KyvtZulkUtilStatistics::reset_tail() {
    socket_id = -1;
    zero_session_tail(*this);
}

}  // namespace kyv
