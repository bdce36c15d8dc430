// What passed through one transport: bytes and calls per direction, time inside the socket calls, time spent
// waiting for bandwidth budget and the budget granted. The stream that owns a record writes it; readers lock the
// half they read (tx_mutex, rx_mutex), and a full copy takes tx_mutex, then rx_mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "transport/clock.h"

namespace kyv {

class TransportStatistics {
  public:
    // Reads the time of day at the start; when it cannot be read, `start_time_error` keeps the error, the owner
    // class logs it, and the elapsed time and both averages read 0 for the record's life.
    explicit TransportStatistics(std::wstring_view owner);
    TransportStatistics(const TransportStatistics& other) { *this = other; }
    // Copies every field but the mutexes, without locking; see `copy_locked`.
    TransportStatistics& operator=(const TransportStatistics& other);
    virtual ~TransportStatistics() = default;

    // "PID n, Local a, Foreign b", "?" for an empty address.
    void set_description(std::wstring_view local, std::wstring_view foreign);
    // Counters, times and samples back to 0; the description and `start_time_error` stay.
    void reset();

    // After each socket call, with the bytes moved (0 for a failed call).
    void add_tx(std::uint64_t bytes);
    void add_rx(std::uint64_t bytes);

    std::int64_t get_elapsed_usec() const;
    double get_average_tx_bps() const;
    double get_average_rx_bps() const;
    std::uint64_t tx_bytes_locked() const;
    std::uint64_t rx_bytes_locked() const;

    mutable std::mutex tx_mutex;
    mutable std::mutex rx_mutex;
    std::wstring description;
    SteadyTime start_time;
    int start_time_error = 0;
    WallTime created;

    SteadyTime tx_acquire_begin{};
    std::uint64_t tx_acquire_wait_usec = 0;
    std::uint64_t tx_acquired_bytes = 0;
    SteadyTime tx_begin{};
    std::uint64_t tx_time_usec = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t tx_count = 0;

    SteadyTime rx_acquire_begin{};
    std::uint64_t rx_acquire_wait_usec = 0;
    std::uint64_t rx_acquired_bytes = 0;
    SteadyTime rx_begin{};
    std::uint64_t rx_time_usec = 0;
    std::uint64_t rx_bytes = 0;

    // Snapshot fields: differences to the previous snapshot, set by the recorders.
    std::uint64_t interval_tx_acquired_bytes = 0;
    std::uint64_t interval_tx_bytes = 0;
    std::uint64_t interval_rx_acquired_bytes = 0;
    std::uint64_t interval_rx_bytes = 0;

  protected:
    virtual void reset_tail() {}

  private:
    struct Blank {};
    explicit TransportStatistics(Blank) {}
};

// Copies a live record under its two mutexes.
template <class Record>
void copy_locked(Record& to, const Record& from) {
    std::scoped_lock tx(from.tx_mutex);
    std::scoped_lock rx(from.rx_mutex);
    to = from;
}

// A TCP connection, with the kernel's view of it.
class KyvtSocketUtilStatistics : public TransportStatistics {
  public:
    KyvtSocketUtilStatistics() : TransportStatistics(L"_kyv::transport::KyvtSocketUtilStatistics") {}

    std::int64_t socket = -1;
    std::uint64_t cwnd_bytes = 0;
    std::uint32_t rtt_usec = 0;
    std::uint32_t retrans = 0;
    std::uint32_t reserved[3] = {0, 0, 0};
    bool estats_available = false;

  protected:
    explicit KyvtSocketUtilStatistics(std::wstring_view owner) : TransportStatistics(owner) {}
    void reset_tail() override;
};

// A WebSocket connection: its index in the WebSocket connection table, then the TCP socket beneath it.
class KyvtWebSocketUtilStatistics : public KyvtSocketUtilStatistics {
  public:
    KyvtWebSocketUtilStatistics() : KyvtSocketUtilStatistics(L"_kyv::transport::KyvtWebSocketUtilStatistics") {}

    std::int32_t connection_id = -1;

  protected:
    void reset_tail() override;
};

// A connection of the reliable UDP protocol; the tail is copied from its session at each snapshot.
class KyvtZulkUtilStatistics : public TransportStatistics {
  public:
    KyvtZulkUtilStatistics() : TransportStatistics(L"_kyv::transport::KyvtZulkUtilStatistics") {}

    std::int32_t socket_id = -1;  // 1 to 65535 when bound
    std::uint64_t cwnd_bytes = 0;
    std::uint64_t rtt_usec = 0;
    std::uint64_t retrans_bytes = 0;
    std::uint64_t congestion_count = 0;
    std::uint64_t mss = 0;
    std::uint64_t max_throughput = 0;  // bytes per second
    std::uint64_t long_wait_count = 0;
    std::uint64_t send_buffered_bytes = 0;
    std::uint64_t recv_buffered_bytes = 0;
    std::uint64_t peer_throughput = 0;
    std::uint64_t local_rx_throughput = 0;
    std::uint64_t peer_window = 0;
    std::uint64_t send_head_seq = 0;
    std::int64_t session_state = 0;
    std::uint64_t reserved = 0;

    // Copies the session's figures of `socket_id`; all zero (and errno EINVAL) for an id outside 1 to 65535.
    void sample_session();

  protected:
    void reset_tail() override;
};

// Reads the figures of a UDP protocol session; the UDP protocol library installs one.
class ZulkSessionSampler {
  public:
    virtual ~ZulkSessionSampler() = default;
    // False when the id names no session.
    virtual bool sample(std::int32_t socket_id, KyvtZulkUtilStatistics& into) = 0;
};
void set_zulk_session_sampler(ZulkSessionSampler* sampler) noexcept;

}  // namespace kyv
