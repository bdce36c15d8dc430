// The byte stream of one connected transport, written once for TCP, zulk and WebSocket: a StreamSocket makes the
// raw calls of its kind and says where the kinds differ; TransportStream does the rest.
//
//  - Reads go through a 64 KiB receive buffer, so the many small reads of a message reader cost no socket call; a
//    read of 64 KiB or more into an empty buffer goes straight into the caller's memory.
//  - Sends take budget from the outbound channel context first; out of budget, the sender sleeps to the end of the
//    slice. Receives take budget before the call; what did not arrive stays as budget left.
//  - Socket time-outs wake a blocked call every d seconds (an eighth of the transfer time-out); a run of consecutive
//    time-outs arms the monitor, which ends the transfer once it has run for the whole time-out, ends an idle wait
//    early under the short receive time-out, and stops a receive when a signal was caught.
//  - Closing claims the handle under the share lock, so exactly one thread closes it: it wakes the blocked calls,
//    waits until no call is inside the socket any more, and only then releases the handle, which can therefore never
//    be reused under a thread still using it.
//
// Threads: the sender thread calls send, write and flush, the receiver thread read; any thread may close. The share
// lock guards the user counts and the handle, the monitor lock the time-out monitor; no socket call is made under
// either. The send-buffer lock is held for a whole write or flush, socket calls included: a signal written by another
// thread, or the flush of an orderly close, never meets a half-staged buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "transport/buffer.h"
#include "transport/channel_context.h"
#include "transport/clock.h"
#include "transport/statistics.h"

namespace kyv {

// Texts that name the kind of transport in logs and exceptions.
struct StreamTexts {
    const wchar_t* owner;          // "_kyv::transport::KyvtSocketUtil"
    const wchar_t* close_log;      // "just_close tcp[%d, share=%d, ex=%d] ..."
    const wchar_t* unbound_send;   // "No socket is bound at _send."
    const wchar_t* unbound_recv;   // "No socket is bound at _recv."
    const wchar_t* receive_error;  // "Socket error in receiving on a socket."
    const wchar_t* signal_stop;    // "Stop on a socket by a signal (sock=%d, errno=%d, signum=%d)."
};

// The raw calls of one kind of transport over its handle.
class StreamSocket {
  public:
    virtual ~StreamSocket() = default;
    virtual const StreamTexts& texts() const noexcept = 0;
    // One call each: bytes moved, 0 at end of stream (receive), -1 with `error`.
    virtual long send(std::int64_t handle, const std::uint8_t* data, std::size_t length, int& error) = 0;
    virtual long receive(std::int64_t handle, std::uint8_t* buffer, std::size_t length, int& error) = 0;
    // The errors that mean "the socket's own time-out passed" or "a signal interrupted the call".
    virtual bool is_timeout_error(int error) const noexcept = 0;
    // True when a monitored send that timed out is final at once (TCP); else it is retried until the time-out.
    virtual bool send_timeout_is_final() const noexcept = 0;
    // True when "set_timeout_monitor_sending %d" shows the stored monitoring-off flag (TCP), else the given flag.
    virtual bool logs_stored_monitoring_flag() const noexcept { return false; }
    // True when the transport moved data although the call timed out (the call is then simply retried).
    virtual bool progressed(std::int64_t /*handle*/) noexcept { return false; }
    // Applies send time-out t and receive time-out d seconds (0: none); 0 or an error number.
    virtual int apply_timeouts(std::int64_t handle, std::uint32_t send_seconds, std::uint32_t receive_seconds) = 0;
    // The orderly end of sending before the close (TCP: shutdown); 0 or an error number.
    virtual int finish(std::int64_t /*handle*/) noexcept { return 0; }
    // Ends the sending half alone, so that the peer reads the end of the stream while this side still reads
    // (TCP); false where the transport cannot.
    virtual bool finish_sending(std::int64_t /*handle*/) noexcept { return false; }
    // Wakes every thread blocked in a call on the handle.
    virtual void interrupt(std::int64_t handle) noexcept = 0;
    // Gives the handle back to the system; 0 or an error number.
    virtual int release(std::int64_t handle) noexcept = 0;
};

// How the orderly close of an aborted transfer's connection waits for the peer (see TransportStream::lift_budget).
enum class KyvtAbortClose : std::uint8_t {
    // The connection alone carries the session: it ends its sending half where the transport can (TCP), then
    // waits until the peer has answered the signal or closed.
    answer_after_end,
    // One connection of a bond: the peer may still be reading, on the other connections, what came before the
    // signal, and an end of this stream would fail it there. It waits for the answer before it ends anything.
    answer_before_end,
    // A further connection of a bond, closed after the one that waited for the answer: it reads on until then and
    // closes without a wait of its own.
    no_wait,
};

class TransportStream {
  public:
    TransportStream(std::unique_ptr<StreamSocket> socket, std::int64_t handle, TransportStatistics& statistics);
    ~TransportStream();
    TransportStream(const TransportStream&) = delete;
    TransportStream& operator=(const TransportStream&) = delete;

    // Exactly `length` bytes, or 0 when the stream ended before the first. `idle_wait`: the caller waits for the
    // first bytes of a new message, which the short receive time-out may end with KyvtTimeoutException.
    std::size_t read(std::span<std::uint8_t> buffer, bool idle_wait);
    // What is there: at least one byte and at most `buffer.size()`; 0 at the end of the stream.
    std::size_t read_some(std::span<std::uint8_t> buffer);
    // Sends as many bytes of `data` as the budget grants now (at least one); returns their count.
    std::size_t send(std::span<const std::uint8_t> data);
    // Stages bytes in the send buffer, sending whenever it fills; large blocks go straight to the socket.
    void write(std::span<const std::uint8_t> data);
    // Sends everything the send buffer holds.
    void flush();

    // Orderly close: waits for the sender and flushes unless `abort`; then shuts down and closes.
    void close(bool abort, bool verbose);
    // Closes at once; idempotent and safe from any thread.
    void just_close();
    bool is_closed() const;

    // Time-outs: t seconds for the transfer, receive wake-ups every d seconds (see `receive_timeout_seconds`).
    // Returns 0 or the error number of a refused socket option.
    int set_timeout(std::uint32_t t, std::uint32_t specified, std::wstring_view kind_text);
    static std::uint32_t receive_timeout_seconds(std::uint32_t t, std::uint32_t specified) noexcept;
    std::uint32_t timeout() const;
    void store_timeout(std::uint32_t t);
    void set_short_recv_timeout_active();
    bool short_recv_timeout_active() const noexcept { return short_active_.load(); }

    void setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv, KyvtBandwidthManagedChannelContext* session_send,
                     KyvtBandwidthManagedChannelContext* session_recv, bool load_management, bool disable);
    struct BandwidthSettings {
        std::int64_t send_limit = -1;
        std::int64_t receive_limit = -1;
        bool load_management = false;
        bool disabled = false;
    };
    BandwidthSettings bandwidth() const;

    // From now on sends and receives take no bandwidth budget, and a wait for it ends: an aborted transfer
    // completes the message in progress and sends its signal at once (what is queued behind them the session
    // discards). Its receiving side reads on until the close, and the orderly close waits, as `close` says, until
    // the peer has answered the signal or the receiving side has read the peer's end: a peer still reading what
    // came before the signal would otherwise meet a closed connection and lose the signal with it. The wait ends
    // after the close limit without news from the peer; each note_peer_progress starts that limit again.
    void lift_budget(KyvtAbortClose close);
    bool is_budget_lifted() const noexcept { return budget_lifted_.load(); }
    void set_sender_finished();
    // The peer has read the abort's signal (see lift_budget).
    void set_abort_answered();
    // The peer has taken more of what this side sent: it is still working through what came before the signal.
    void note_peer_progress();
    void set_signal_handling(bool on);
    bool signal_handling() const noexcept { return signal_handling_.load(); }
    void set_timeout_monitor_sending(bool on);
    bool is_timeout_monitor_sending() const noexcept { return !send_monitoring_off_.load(); }
    void set_close_on_destroy() noexcept { close_on_destroy_ = true; }

    // The handle while open, -1 once closed or closing.
    std::int64_t handle() const;
    StreamSocket& socket() noexcept { return *socket_; }
    KyvtBandwidthManagedChannelContext& outbound() noexcept { return outbound_; }
    KyvtBandwidthManagedChannelContext& inbound() noexcept { return inbound_; }
    const wchar_t* owner() const noexcept { return texts_.owner; }

  private:
    struct MonitorState {
        bool armed = false;
        bool progress = false;  // timed out, but the transport moved data meanwhile: retry, unarmed
        std::uint32_t count = 0;
    };
    // Counts the caller as a user of the handle; -1 when it is closed.
    std::int64_t lock_shared_socket();
    void unlock_shared_socket();
    // A shared use of the handle for one scope.
    struct SharedUse {
        explicit SharedUse(TransportStream& s) : stream(s), handle(s.lock_shared_socket()) {}
        ~SharedUse() { stream.unlock_shared_socket(); }
        SharedUse(const SharedUse&) = delete;
        SharedUse& operator=(const SharedUse&) = delete;
        TransportStream& stream;
        const std::int64_t handle;
    };
    std::size_t read_until(std::span<std::uint8_t> buffer, bool idle_wait, bool exact);
    long raw_send(std::span<const std::uint8_t> data, MonitorState& monitor, int& error);
    long raw_receive(std::span<std::uint8_t> buffer, MonitorState& monitor, int& error);
    std::size_t acquire_recv_budget(std::size_t wanted);
    void update_timeout_monitor(long result, int error, const wchar_t* call, MonitorState& out);
    bool check_timeout(int error, const MonitorState& monitor, std::size_t progressed, bool idle_wait, bool is_send);
    void wait_for_budget(KyvtBandwidthManagedChannelContext& context);
    void flush_buffer();  // under send_buffer_mutex_

    std::unique_ptr<StreamSocket> socket_;
    const StreamTexts& texts_;
    TransportStatistics& statistics_;

    mutable std::mutex share_mutex_;  // guards handle_, closing_, shared_users_, exclusive_users_
    std::condition_variable share_changed_;
    std::int64_t handle_;
    std::int64_t closing_handle_ = -1;
    int shared_users_ = 0;
    int exclusive_users_ = 0;

    std::mutex send_buffer_mutex_;  // guards send_buffer_
    KyvtBuffer send_buffer_;
    KyvtBuffer receive_buffer_;
    std::int64_t inbound_budget_left_ = 0;  // receiver thread only
    KyvtBandwidthManagedChannelContext outbound_{Direction::outbound};
    KyvtBandwidthManagedChannelContext inbound_{Direction::inbound};

    mutable std::mutex settings_mutex_;  // guards the bandwidth settings
    BandwidthSettings bandwidth_;
    std::atomic<bool> bandwidth_off_{false};
    std::atomic<bool> budget_lifted_{false};
    std::atomic<KyvtAbortClose> abort_close_{KyvtAbortClose::answer_after_end};

    void flush_quietly();
    // The receive side met the end of the stream or an error.
    void mark_receive_ended();
    // How long an orderly close waits for the sending side to finish before it closes without it.
    static constexpr std::chrono::seconds orderly_close_limit{10};
    std::mutex finished_mutex_;  // guards sender_finished_, receive_ended_, abort_answered_ and peer_progress_
    std::condition_variable finished_changed_;
    bool sender_finished_ = false;
    bool receive_ended_ = false;
    bool abort_answered_ = false;
    SteadyTime peer_progress_{};
    // Waits up to the close limit, renewed by each note_peer_progress, for the peer's answer or its end.
    void wait_for_answer();

    mutable std::mutex monitor_mutex_;  // guards the time-out monitor
    std::uint32_t timeout_ = 0;
    bool monitor_armed_ = false;
    std::uint32_t monitor_count_ = 0;
    SteadyTime monitor_start_{};

    std::atomic<bool> short_active_{false};
    std::atomic<bool> send_monitoring_off_{false};
    std::atomic<bool> signal_handling_{false};
    bool close_on_destroy_ = true;
};

}  // namespace kyv
