// The end point through which a session channel sends and receives whole protocol messages, and its two kinds:
//
//   KyvtTxCtrlEndPoint   encodes each message onto one connected transport (TCP, zulk or WebSocket) and decodes
//                        the incoming ones; one whole message is written at a time, flushed before the send returns
//   KyvtLocalLoopback    one side of the in-process pair of a local transfer: the message object itself reaches
//                        the other side, shared by reference; nothing is encoded
//
// Threads: the channel's sender thread sends and its receiver thread receives, at the same time; any thread may
// send a signal (it never lands inside another message), close, or read the counters.
#pragma once

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/socket.h"
#include "proto/msg/message.h"
#include "transport/channel_context.h"
#include "transport/clock.h"
#include "transport/recorder.h"
#include "transport/util_holder.h"

namespace kyv {

using KyvtMessage = std::shared_ptr<proto::msg::KyvpMessage>;

// The message kinds of the send and release operations, in their order.
enum class KyvtMessageKind : std::uint8_t {
    welcome,
    hello,
    request,
    response,
    file_request,
    file_response,
    file_sync_request,
    file_sync_response,
    data_chunk,
    text_block,
    signal,
    nop,
    compressed,
    secure,
};
// The kind of a type byte: every type with bit 7 clear but 0 is a signal; nullopt for 0 and unknown types.
std::optional<KyvtMessageKind> kind_of_type(std::uint8_t type) noexcept;

// A set of message kinds: those that one `receive_message` takes.
class KyvtMessageKinds {
  public:
    constexpr KyvtMessageKinds(std::initializer_list<KyvtMessageKind> kinds) noexcept {
        for (KyvtMessageKind k : kinds) bits_ |= bit(k);
    }
    // Every kind but the Welcome and the Hello, which arrive only through their own receives.
    static constexpr KyvtMessageKinds received() noexcept {
        using K = KyvtMessageKind;
        return {K::request,       K::response,          K::file_request,
                K::file_response, K::file_sync_request, K::file_sync_response,
                K::data_chunk,    K::text_block,        K::signal,
                K::nop,           K::compressed,        K::secure};
    }
    constexpr bool contains(KyvtMessageKind kind) const noexcept { return (bits_ & bit(kind)) != 0; }

  private:
    static constexpr std::uint16_t bit(KyvtMessageKind kind) noexcept {
        return static_cast<std::uint16_t>(1U << static_cast<unsigned>(kind));
    }
    std::uint16_t bits_ = 0;
};

struct KyvtBandwidthSettings {
    std::int64_t send_limit = -1;     // bit/s, -1: unlimited
    std::int64_t receive_limit = -1;  // bit/s, -1: unlimited
    bool load_management = false;
    bool disabled = false;
};

class KyvtEndPoint {
  public:
    KyvtEndPoint() = default;
    KyvtEndPoint(const KyvtEndPoint&) = delete;
    KyvtEndPoint& operator=(const KyvtEndPoint&) = delete;
    virtual ~KyvtEndPoint() = default;

    virtual bool is_loopback() const noexcept = 0;

    // Connection limits in bit/s (-1: unlimited) under the session's contexts (null: none of that direction).
    virtual void setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit,
                             KyvtBandwidthManagedChannelContext* session_send,
                             KyvtBandwidthManagedChannelContext* session_receive, bool load_management,
                             bool disable) = 0;
    // The settings last given to setup_bwmgt; `out` is left as it is where there are none.
    virtual void get_bwmgt(KyvtBandwidthSettings& out) const = 0;
    // The transfer time-out t (0: none) and the receive wake-up it implies (`specified` seconds when not 0).
    virtual void set_timeout(std::uint32_t t, std::uint32_t specified) = 0;
    virtual std::uint32_t get_timeout() const = 0;
    // A short receive time-out for idle waits; applied once per end point.
    virtual void set_short_recv_timeout() = 0;
    // The negotiated congestion-mode bit (zulk only).
    virtual void set_congestion_mode(std::int32_t mode_bit) = 0;
    virtual void* get_zulk_context() const = 0;
    virtual void set_timeout_monitor_sending(bool on) = 0;
    virtual bool is_timeout_monitor_sending() const = 0;
    // While on, a caught SIGINT or SIGTERM ends a blocked receive.
    virtual void set_signal_handling(bool on) = 0;
    virtual bool get_signal_handling() const = 0;

    // Closes the transport at once.
    virtual void close() = 0;
    // When `condition`: closes, at once when `abort`, else after the sender finished and the buffer went out.
    virtual void close_if(bool condition, bool abort, bool verbose) = 0;
    // Sends a session-level signal with `code` and returns it; a send that failed with IvraStdException is
    // logged and gives null.
    virtual KyvtMessage send_signal(std::uint16_t code) = 0;

    // One operation per kind; the caller keeps its reference. A null message raises IvraNullPointerException.
    void send_welcome(const KyvtMessage& m) { send_kind(KyvtMessageKind::welcome, m); }
    void send_hello(const KyvtMessage& m) { send_kind(KyvtMessageKind::hello, m); }
    void send_request(const KyvtMessage& m) { send_kind(KyvtMessageKind::request, m); }
    void send_response(const KyvtMessage& m) { send_kind(KyvtMessageKind::response, m); }
    void send_file_request(const KyvtMessage& m) { send_kind(KyvtMessageKind::file_request, m); }
    void send_file_response(const KyvtMessage& m) { send_kind(KyvtMessageKind::file_response, m); }
    void send_file_sync_request(const KyvtMessage& m) { send_kind(KyvtMessageKind::file_sync_request, m); }
    void send_file_sync_response(const KyvtMessage& m) { send_kind(KyvtMessageKind::file_sync_response, m); }
    void send_data_chunk(const KyvtMessage& m) { send_kind(KyvtMessageKind::data_chunk, m); }
    void send_text_block(const KyvtMessage& m) { send_kind(KyvtMessageKind::text_block, m); }
    void send_signal_message(const KyvtMessage& m) { send_kind(KyvtMessageKind::signal, m); }
    void send_nop(const KyvtMessage& m) { send_kind(KyvtMessageKind::nop, m); }
    void send_compressed(const KyvtMessage& m) { send_kind(KyvtMessageKind::compressed, m); }
    void send_secure(const KyvtMessage& m) { send_kind(KyvtMessageKind::secure, m); }
    // The send operation of the message's own kind; an unknown type raises KyvpMessageException.
    void send_message(const KyvtMessage& m);

    // The next message, which must be a Welcome (Hello); null when the peer closed first. Another kind raises
    // IvraIllegalArgumentException. Loopback: waits until a message is there.
    virtual KyvtMessage receive_welcome() = 0;
    virtual KyvtMessage receive_hello() = 0;
    // At most one message, of one of the `accepted` kinds; another kind raises IvraNullPointerException (an unknown
    // type, the Welcome or the Hello KyvpMessageException) before its body is read. Network: blocks until a
    // message or the end of the stream, which sets `end_of_stream` and gives null; a read that the short receive
    // time-out ended raises KyvtTimeoutException. Loopback: gives null at once when nothing is there, and never
    // reports an end.
    virtual KyvtMessage receive_message(bool& end_of_stream, KyvtMessageKinds accepted) = 0;
    // Loopback: waits at most 16 ms for a message to arrive; network: nothing (its receive blocks).
    virtual void wait_for_message() {}
    // Ends a wait_for_message at once: the waiter has something else to look at (a stop, the end of the session).
    virtual void interrupt_wait() {}
    // The sender wrote its last message: an orderly close of a network transport may go on.
    virtual void set_sender_finished() {}
    // The peer has read this side's abort signal and answered it: an aborted transfer's close need not wait for
    // the peer to close first (see TransportStream::lift_budget).
    virtual void set_abort_answered() {}
    // An aborted transfer that reads what its peer still sends, until the peer closes (see
    // TransportStream::lift_budget).
    virtual bool drains_after_abort() const { return false; }
    // The peer has taken more of what this side sent (see TransportStream::note_peer_progress).
    virtual void note_peer_progress() {}

    // Gives a received message back: the holder is emptied and the end point's reference dropped.
    void release_welcome(KyvtMessage& m) { release_kind(KyvtMessageKind::welcome, m); }
    void release_hello(KyvtMessage& m) { release_kind(KyvtMessageKind::hello, m); }
    void release_request(KyvtMessage& m) { release_kind(KyvtMessageKind::request, m); }
    void release_response(KyvtMessage& m) { release_kind(KyvtMessageKind::response, m); }
    void release_file_request(KyvtMessage& m) { release_kind(KyvtMessageKind::file_request, m); }
    void release_file_response(KyvtMessage& m) { release_kind(KyvtMessageKind::file_response, m); }
    void release_file_sync_request(KyvtMessage& m) { release_kind(KyvtMessageKind::file_sync_request, m); }
    void release_file_sync_response(KyvtMessage& m) { release_kind(KyvtMessageKind::file_sync_response, m); }
    void release_data_chunk(KyvtMessage& m) { release_kind(KyvtMessageKind::data_chunk, m); }
    void release_text_block(KyvtMessage& m) { release_kind(KyvtMessageKind::text_block, m); }
    void release_signal(KyvtMessage& m) { release_kind(KyvtMessageKind::signal, m); }
    void release_nop(KyvtMessage& m) { release_kind(KyvtMessageKind::nop, m); }
    void release_compressed(KyvtMessage& m) { release_kind(KyvtMessageKind::compressed, m); }
    void release_secure(KyvtMessage& m) { release_kind(KyvtMessageKind::secure, m); }
    // The release operation of the message's own kind; null does nothing.
    void release_message(KyvtMessage& m);

    virtual std::int64_t get_elapsed_usec() const = 0;
    virtual std::uint64_t get_tx_bytes() const = 0;
    virtual std::uint64_t get_rx_bytes() const = 0;
    // Bits per second since the start.
    virtual double get_average_tx_bps() const = 0;
    virtual double get_average_rx_bps() const = 0;
    // Over the last `window_usec`; `covered` (may be null) tells whether the samples spanned the whole window.
    virtual double get_current_tx_bps(std::int32_t window_usec, bool* covered) const = 0;
    virtual double get_current_rx_bps(std::int32_t window_usec, bool* covered) const = 0;

  protected:
    virtual void send_kind(KyvtMessageKind kind, const KyvtMessage& m) = 0;
    virtual void release_kind(KyvtMessageKind kind, KyvtMessage& m) = 0;
};

// ---- network --------------------------------------------------------------------------------------------------

class KyvtTxCtrlEndPoint final : public KyvtEndPoint, public KyvuStatisticsRecorder {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtTxCtrlEndPoint";

    // Over a connected transport, which the end point takes over.
    static std::unique_ptr<KyvtTxCtrlEndPoint> create_tcp(ivra::platform::Socket socket);
    static std::unique_ptr<KyvtTxCtrlEndPoint> create_zulk(std::int32_t handle, void* zulk_context);
    static std::unique_ptr<KyvtTxCtrlEndPoint> create_websocket(std::int32_t session, bool secure);
    explicit KyvtTxCtrlEndPoint(std::unique_ptr<KyvtTransportUtil> util);
    ~KyvtTxCtrlEndPoint() override;

    bool is_loopback() const noexcept override { return false; }
    void setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit,
                     KyvtBandwidthManagedChannelContext* session_send,
                     KyvtBandwidthManagedChannelContext* session_receive, bool load_management, bool disable) override;
    void get_bwmgt(KyvtBandwidthSettings& out) const override;
    void set_timeout(std::uint32_t t, std::uint32_t specified) override;
    std::uint32_t get_timeout() const override;
    void set_short_recv_timeout() override;
    void set_congestion_mode(std::int32_t mode_bit) override;
    void* get_zulk_context() const override;
    void set_timeout_monitor_sending(bool on) override;
    bool is_timeout_monitor_sending() const override;
    void set_signal_handling(bool on) override;
    bool get_signal_handling() const override;
    void close() override;
    void close_if(bool condition, bool abort, bool verbose) override;
    KyvtMessage send_signal(std::uint16_t code) override;
    KyvtMessage receive_welcome() override;
    KyvtMessage receive_hello() override;
    KyvtMessage receive_message(bool& end_of_stream, KyvtMessageKinds accepted) override;
    std::int64_t get_elapsed_usec() const override;
    std::uint64_t get_tx_bytes() const override;
    std::uint64_t get_rx_bytes() const override;
    double get_average_tx_bps() const override;
    double get_average_rx_bps() const override;
    double get_current_tx_bps(std::int32_t window_usec, bool* covered) const override;
    double get_current_rx_bps(std::int32_t window_usec, bool* covered) const override;

    void start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) override;
    std::uint32_t get_interval_sec() const override;
    bool record_if_due(std::chrono::microseconds* wait, bool forced) override;

    void set_sender_finished() override;
    void set_abort_answered() override;
    // See TransportStream::lift_budget.
    void lift_budget(KyvtAbortClose close);
    bool drains_after_abort() const override;
    void note_peer_progress() override;
    // The socket of a TCP end point, else -1.
    std::int64_t get_tcp_socket() const;
    bool is_zulk() const;
    std::int32_t get_zulk_socket() const;
    bool is_websocket() const;
    std::int32_t get_websocket_socket() const;
    void set_close_on_destroy();
    // Transport statistics are never shared with another process here: logs "Internal error." and throws
    // KyvInterProcessException, owned by the statistics record of the transport's kind.
    [[noreturn]] void write_statistics_shared_data();

    KyvtTxCtrlEndPointUtil& holder() noexcept { return holder_; }

  protected:
    void send_kind(KyvtMessageKind kind, const KyvtMessage& m) override;
    void release_kind(KyvtMessageKind kind, KyvtMessage& m) override;

  private:
    KyvtTransportUtil& util() const;
    // One message; `gate` sees its type byte first and may refuse it.
    std::optional<proto::msg::KyvpMessage> read_one(std::function<void(std::uint8_t)> gate);
    KyvtMessage receive_opening(KyvtMessageKind kind);

    class Sink;
    class Source;
    KyvtTxCtrlEndPointUtil holder_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Source> source_;
    bool short_timeout_applied_ = false;
};

// ---- loopback -------------------------------------------------------------------------------------------------

// One direction of a loopback pair, bounded by the summed encoded lengths of what it holds: below its capacity
// it takes a message of any size.
class KyvtLocalLoopbackQueue {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtLocalLoopbackQueue";

    KyvtLocalLoopbackQueue() = default;
    KyvtLocalLoopbackQueue(const KyvtLocalLoopbackQueue&) = delete;
    KyvtLocalLoopbackQueue& operator=(const KyvtLocalLoopbackQueue&) = delete;

    void set_capacity(std::uint64_t bytes);
    // Appends unless the queue is full; a wrapper or an unknown type raises IvraIllegalArgumentException.
    bool push(const KyvtMessage& message);
    // As push, with the message's encoded length measured by the caller.
    bool push(const KyvtMessage& message, std::uint64_t length);
    // The oldest message, or null when the queue is empty.
    KyvtMessage pop();
    // Each waits at most 16 ms while the queue is full (empty); callers look again.
    void wait_for_space();
    void wait_for_message();
    // Ends the current waits for a message at once, without one.
    void wake();
    // The transfer was aborted: the file data queued for the peer is dropped, and from now on file data is taken
    // and dropped and every other message is taken whatever the total, so that no sender waits for a peer that
    // reads no more. Signals, requests and responses still arrive in order.
    void abort();
    bool is_aborted() const;
    std::uint64_t total() const;

  private:
    mutable std::mutex mutex_;  // guards the sequence, the total and the capacity
    std::condition_variable changed_;
    std::uint64_t total_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t wakeups_ = 0;
    bool aborted_ = false;
    std::deque<std::pair<KyvtMessage, std::uint64_t>> messages_;  // with the length counted in the total
};

class KyvtLocalLoopback final : public KyvtEndPoint {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtLocalLoopbackChannelEndPoint";

    KyvtLocalLoopback(KyvtLocalLoopbackQueue& outbound, KyvtLocalLoopbackQueue& inbound)
        : outbound_(outbound), inbound_(inbound) {}

    bool is_loopback() const noexcept override { return true; }
    // The other end of the pair, whose receive limits this end's sends take (the pair sets it).
    void set_peer(KyvtLocalLoopback* peer) noexcept { peer_ = peer; }
    // The rate limits hold in the process too: before a message is queued, the sender waits for the budget of its
    // bytes in its own send limits and in the receiving end's receive limits. Time-outs and congestion mean nothing
    // here.
    void setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit,
                     KyvtBandwidthManagedChannelContext* session_send,
                     KyvtBandwidthManagedChannelContext* session_receive, bool load_management, bool disable) override;
    void get_bwmgt(KyvtBandwidthSettings& out) const override;
    void set_timeout(std::uint32_t, std::uint32_t) override {}
    std::uint32_t get_timeout() const override { return 0; }
    void set_short_recv_timeout() override {}
    void set_congestion_mode(std::int32_t) override {}
    void* get_zulk_context() const override;
    void set_timeout_monitor_sending(bool) override {}
    bool is_timeout_monitor_sending() const override { return false; }
    void set_signal_handling(bool) override {}
    bool get_signal_handling() const override { return false; }
    // Ends a wait for the opening message: once the peer has closed and nothing is queued, there is none.
    void close() override;
    void close_if(bool, bool, bool) override {}
    // Failures pass to the caller.
    KyvtMessage send_signal(std::uint16_t code) override;
    KyvtMessage receive_welcome() override;
    KyvtMessage receive_hello() override;
    KyvtMessage receive_message(bool& end_of_stream, KyvtMessageKinds accepted) override;
    void wait_for_message() override { inbound_.wait_for_message(); }
    void interrupt_wait() override { inbound_.wake(); }
    std::int64_t get_elapsed_usec() const override;
    std::uint64_t get_tx_bytes() const override;
    std::uint64_t get_rx_bytes() const override;
    double get_average_tx_bps() const override { return average(get_tx_bytes()); }
    double get_average_rx_bps() const override { return average(get_rx_bytes()); }
    // No throughput window is kept.
    double get_current_tx_bps(std::int32_t, bool*) const override { return 0.0; }
    double get_current_rx_bps(std::int32_t, bool*) const override { return 0.0; }

  protected:
    void send_kind(KyvtMessageKind kind, const KyvtMessage& m) override;
    void release_kind(KyvtMessageKind kind, KyvtMessage& m) override;

  private:
    KyvtMessage receive_opening(KyvtMessageKind kind);
    void count_received(const KyvtMessage& m);
    double average(std::uint64_t bytes) const;
    // Waits until this end's send budget and the peer's receive budget granted `bytes`, in steps of at most 16 ms;
    // an aborted queue, a closed end point or a stop signal ends the wait early.
    void take_budget(std::uint64_t bytes);

    KyvtLocalLoopbackQueue& outbound_;
    KyvtLocalLoopbackQueue& inbound_;
    std::atomic<bool> closed_{false};
    KyvtLocalLoopback* peer_ = nullptr;
    KyvtBandwidthManagedChannelContext send_budget_{Direction::outbound};
    KyvtBandwidthManagedChannelContext receive_budget_{Direction::inbound};
    std::atomic<bool> budget_off_{true};  // until setup_bwmgt sets limits
    mutable std::mutex settings_mutex_;   // guards settings_
    std::optional<KyvtBandwidthSettings> settings_;
    mutable std::mutex send_mutex_;     // guards bytes_sent_
    mutable std::mutex receive_mutex_;  // guards bytes_received_
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    const SteadyTime start_ = steady_now();
};

// The two ends of an in-process transfer: the client uses `a`, the in-process server `b`.
struct KyvtLocalLoopbackPair {
    // Messages pass by reference: this bounds the file data that one side holds for the other.
    static constexpr std::uint64_t queue_capacity = 0x1000000;

    KyvtLocalLoopbackPair();
    // Both directions, as KyvtLocalLoopbackQueue::abort.
    void abort();
    KyvtLocalLoopbackQueue a_to_b;
    KyvtLocalLoopbackQueue b_to_a;
    KyvtLocalLoopback a{a_to_b, b_to_a};
    KyvtLocalLoopback b{b_to_a, a_to_b};
};

}  // namespace kyv
