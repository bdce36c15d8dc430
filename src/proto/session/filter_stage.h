// The filter stages of a channel: one class with a source, a transform and a sink, run on a thread of its own.
//
//   outbound  session handler (or bonding filter) -> [compressor] -> [encrypter] -> sender -> end point
//   inbound   end point -> receiver -> [decrypter] -> [decompressor] -> bonding filter (or session handler)
//
//   role          source                                   transform      sink
//   sender        session / bonding filter / upstream queue  -              end point, then the sent hooks
//   encrypter     session / bonding filter / compressor      encrypt        its own output queue
//   compressor    session / bonding filter                   compress       its own output queue
//   receiver      end point                                  -              decrypter / decompressor / session
//   decrypter     its own input queue                        decrypt        decompressor / session
//   decompressor  its own input queue                        decompress     session / bonding filter
//
// A stage made from another becomes that stage's source (outbound) or sink (inbound). An outbound stage ends when
// its source has ended and what it produced was taken; an inbound one when its producer finished and its queue is
// empty; any stage on abort. Every exception that a stage meets fails the session: 0xBFFC for a transport failure
// (the transport is then closed), 0xFFFE for a protocol or internal failure and 0xFFFF for any other, which also
// send an abort signal to the peer. The finished flag is always set, and the next stage notices it at once.
//
// Waits wake on work: a queue wait on its queue's put, take, close and producer end; the head of the outbound
// chain on the operation manager's wake-ups; every wait on stop and abort. The back-off (1, 2, 4 ... 64 ms) is only
// the longest a thread may take to notice.
//
// Threads: the stage's own thread runs `run` and everything it calls. The channel's thread creates, links, starts,
// stops and joins. abort_, failed_, finished_ and the statistics are atomics read by other threads; the two
// keep-alive fields are used only on the sender's thread (under the pause handler's mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>

#include "base/reason.h"
#include "base/thread_manager.h"
#include "proto/msg/message_io_filter.h"
#include "proto/session/filter_queue.h"
#include "proto/session/pause_handler.h"
#include "proto/session/stage_session.h"
#include "runtime/thread.h"
#include "transport/end_point.h"

namespace kyv::proto {

class KyvpSessionChannel;
using filter::KyvpFilterMessageQueue;

enum class StageRole : std::uint8_t { sender, encrypter, compressor, receiver, decrypter, decompressor };

// Reasons a stage ends a session with.
inline constexpr Reason reason_transport_failure = static_cast<Reason>(0xBFFC);
inline constexpr Reason reason_wrong_wrapper = static_cast<Reason>(0xBFFF);
inline constexpr Reason reason_protocol_failure = static_cast<Reason>(0xFFFE);
inline constexpr Reason reason_other_failure = static_cast<Reason>(0xFFFF);

// The decrypter and the decompressor are also the callback of the filter they read through: while memory for a data
// chunk is short, it asks them whether the application has finished (their own end test).
class KyvpFilterStage final : public ivra::IvraRunnable, public msg::filter::KyvpMessageIOFilterCallback {
  public:
    using Filter = msg::filter::KyvpMessageIOFilter;

    // A sender or receiver over an end point; `channel` may be null (tests).
    static std::unique_ptr<KyvpFilterStage> create(StageRole role, KyvtEndPoint& endpoint, KyvpStageSession& session,
                                                   KyvpSessionChannel* channel);
    KyvpFilterStage(const KyvpFilterStage&) = delete;
    KyvpFilterStage& operator=(const KyvpFilterStage&) = delete;
    // Stops and joins the thread first.
    ~KyvpFilterStage() override;

    // Neighbours. The sender makes an encrypter or compressor, the encrypter a compressor; the receiver makes a
    // decrypter or decompressor, the decrypter a decompressor. The new stage takes this stage's place next to the
    // session. A stage that already has such a neighbour, or a loopback end point, refuses with
    // IvraIllegalStateException. The caller owns the new stage.
    std::unique_ptr<KyvpFilterStage> create_encrypter(bool header, bool content, std::uint8_t suite, ByteView key,
                                                      std::uint8_t digest, bool mac_disabled);
    std::unique_ptr<KyvpFilterStage> create_encrypter_with_filter(bool header, bool content, Filter* filter);
    std::unique_ptr<KyvpFilterStage> create_decrypter(bool header, bool content, std::uint8_t suite, ByteView key,
                                                      std::uint8_t digest, bool mac_disabled);
    std::unique_ptr<KyvpFilterStage> create_decrypter_with_filter(bool header, bool content, Filter* filter);
    std::unique_ptr<KyvpFilterStage> create_compressor(bool header, bool content, std::uint16_t compression_code);
    std::unique_ptr<KyvpFilterStage> create_decompressor(bool header, bool content);
    // The bonding filter becomes the source (outbound head) or sink (inbound tail) in place of the session.
    void set_chbond_filter(KyvpSessionChannelBondingFilter* filter);

    void start();
    void stop();
    void join();
    // Sets abort and asks the thread to stop.
    void abort();
    // The sender of an aborted transfer: the message in progress is completed, and from now on only signals
    // leave, in clear; every other message that this channel's stages hold or get is dropped unsent. (A peer
    // accepts a signal in clear on an encrypted channel, and its deciphering counts only what it received.) A
    // bonded channel, whose peer puts the messages of all connections in order, drops nothing.
    void discard_unsent();
    bool is_discarding() const noexcept { return discarding_.load(); }

    void run() override;
    // The decrypter's and the decompressor's end test: abort, or the producer has finished and the queue is empty.
    bool is_app_finished() override { return inbound_finished(); }

    // For the stage before the sender or after the receiver: its exception fails the session through this stage.
    void on_stage_failure(Reason reason, bool transport);
    // The bonded sender's keep-alive clock (called by the pause handler under its mutex): a keep-alive NOP when due.
    Msg transport_idling(std::uint32_t timeout_sec, std::chrono::steady_clock::time_point now);
    // Puts a message into this stage's input queue (decrypter, decompressor), giving up when the stage stops.
    void put_msg(const Msg& message);

    StageRole role() const noexcept { return role_; }
    std::wstring_view class_name() const noexcept;
    bool is_outbound() const noexcept { return role_ <= StageRole::compressor; }
    bool is_finished() const noexcept { return finished_.load(); }
    bool is_aborted() const noexcept { return abort_.load(); }
    KyvtEndPoint* endpoint() const noexcept { return endpoint_; }
    KyvpFilterStage* sender() noexcept;
    KyvpFilterMessageQueue* queue() noexcept { return queue_.get(); }

    // Data-chunk bytes and microseconds of this stage's work (send, encryption, compression), and the other bytes.
    std::uint64_t data_bytes() const noexcept { return data_bytes_.load(); }
    // bytes * 8 * 1000 / (usec / 1000), 0 without elapsed time.
    float throughput() const noexcept;

  private:
    KyvpFilterStage(StageRole role, KyvpStageSession& session, KyvpSessionChannel* channel);
    // The name a role logs under.
    static std::wstring_view owner_of(StageRole role) noexcept;
    // The next wait of an idle loop in microseconds: 1 ms, then twice the last, at most 64 ms.
    static std::uint32_t next_backoff(std::uint32_t usec) noexcept;
    // Logs what a stage caught in the standard forms: the message at INFO, or the detail at DEBUG.
    static void log_exception(std::wstring_view owner, const ivra::IvraException& e,
                              std::source_location where = std::source_location::current());
    [[noreturn]] static void internal_error(std::wstring_view owner,
                                            std::source_location where = std::source_location::current());
    std::unique_ptr<KyvpFilterStage> make_neighbour(StageRole role, bool header, bool content,
                                                    std::unique_ptr<Filter> owned, Filter* filter);

    void dispatch_outbound();
    void dispatch_receiver();
    void dispatch_inbound_queue();
    bool source_done();
    void fetch(MessageSlots& slots);
    std::size_t process_outbound(MessageSlots& slots);
    void send_plain(Slot slot, const Msg& message);
    void send_wrapper(const Msg& wrapper);
    void report_send_failed(Slot slot, const Msg& message, const SentFacts& facts);
    void transform_and_queue(Slot slot, const Msg& message);
    void idle_wait_outbound(std::uint32_t usec);
    void handle_inbound(const Msg& message, bool unwrapped);
    void pass_on(Slot slot, const Msg& message);
    void unwrap(const Msg& wrapper);
    bool receiver_to_stop();
    // After this side aborted: reads what the peer still sends until the end of the stream (the aborted session
    // drops it), so that the peer, whose sending would otherwise fail, reads this side's signal before it meets
    // the close, and its answer to the signal is seen.
    void drain_to_end();
    bool inbound_finished();
    // At most one message from the end point; null when none came.
    Msg receive_one(bool& end_of_stream);
    void wait_on_eos();
    void idle_wait(std::uint32_t usec);
    // Ends this stage's idle wait, and nothing else.
    void wake_self();
    void wake();
    void fail(Reason reason, bool transport);
    void notify_transport_unavailable(Reason reason);
    void send_abort_signal(Reason reason);
    void close_transport();
    void finish_run();
    KyvpFilterStage& reporter() noexcept;
    bool flag_for(Slot slot) const noexcept;
    bool refuses_plain(Slot slot, const KyvpMessage& message) const;
    bool give_up_put() const noexcept;
    // Whether the channel drops `message` unsent (see discard_unsent).
    bool drops(const KyvpMessage& message) noexcept;
    bool is_bonded() const noexcept { return session_bonding_ != nullptr; }

    const StageRole role_;
    KyvpStageSession* const session_;
    KyvpSessionChannel* const channel_;
    KyvtEndPoint* endpoint_ = nullptr;
    KyvpSessionChannelBondingFilter* const session_bonding_;  // makes the channel a bonded one
    KyvpSessionChannelBondingFilter* bonding_ = nullptr;      // source or sink after set_chbond_filter
    bool session_is_neighbour_ = true;                        // source (outbound) or sink (inbound)
    KyvpFilterStage* upstream_ = nullptr;                     // outbound: the stage whose output queue this one reads
    KyvpFilterStage* consumer_ = nullptr;                     // outbound: the stage that reads this one's output queue
    KyvpFilterStage* producer_ = nullptr;                     // inbound: the stage that fills this one's input queue
    KyvpFilterStage* downstream_ = nullptr;                   // inbound: the stage whose input queue this one fills
    std::unique_ptr<KyvpFilterMessageQueue> queue_;
    bool header_flag_ = false;
    bool content_flag_ = false;
    std::unique_ptr<Filter> owned_filter_;
    Filter* filter_ = nullptr;

    KyvuThreadManager thread_;
    std::atomic<bool> abort_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> discarding_{false};  // the sender's flag; the stages before it read it through sender()

    std::mutex wake_mutex_;  // guards woken_
    std::condition_variable wake_cv_;
    bool woken_ = false;

    Msg pending_keep_alive_;     // sender thread
    bool lost_message_ = false;  // sender thread: a message other than a keep-alive failed to go out
    KeepAliveTimer keep_alive_;
    std::chrono::steady_clock::time_point last_idle_check_{};
    bool eos_wait_started_ = false;  // receiver thread
    bool signal_received_ = false;   // receiver thread: the peer sent a signal, and may close right after it
    std::chrono::steady_clock::time_point eos_wait_start_{};

    std::atomic<std::uint64_t> data_bytes_{0};
    std::atomic<std::uint64_t> data_usec_{0};
    std::atomic<std::uint64_t> other_bytes_{0};
    std::atomic<std::uint64_t> other_usec_{0};
    std::atomic<std::uint64_t> idle_rounds_{0};
    std::atomic<std::uint64_t> idle_usec_{0};
};

// The names under which the six roles log and run.
using KyvpSessionSender = KyvpFilterStage;
using KyvpSessionReceiver = KyvpFilterStage;

}  // namespace kyv::proto
