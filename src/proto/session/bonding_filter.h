// The bonding of a session's connections: one ordered message stream in each direction over the primary channel
// and its secondary channels.
//
// Outbound, whichever channel's first stage asks first fetches the next messages from the session (one fetcher at a
// time), as long as the send window allows: at most `capacity` messages sent and not acknowledged. Each message it
// hands out carries a MessageSequence extension header: its send sequence number and the acknowledgement, the count
// of messages this side has released in order. While nothing else is to be sent, and also while the window is full,
// a NOP carries the acknowledgement at most every 250 ms.
//
// Inbound, the last stage of every channel puts what it received into the ordered queue, and the filter's thread
// releases the messages to the session strictly by sequence number. A signal without a sequence (an end point's
// abort signal) goes to the session at once. Acknowledgements slide the send window; one that is older, or that
// names messages not yet sent, is ignored.
//
// Threads: outbound stages call prepare_next_msgs; inbound stages call put_received_msg; the filter's own thread
// runs run(); any thread adds channels and shuts down. The send mutex guards the channel list, the sequence, the
// acknowledgement, the capacity and the fetching flag; the ordered queue has its own mutex. The only code that holds
// both is the last step of shutdown, in the order send mutex, then queue mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/shared_data.h"
#include "base/thread_manager.h"
#include "proto/session/filter_queue.h"
#include "proto/session/stage_session.h"
#include "runtime/thread.h"

namespace kyv::proto {

class KyvpSessionChannel;

class KyvpSessionChannelBondingFilter final : public ivra::IvraRunnable,
                                              public NotSharedData<KyvpSessionChannelBondingFilter> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::filter::KyvpSessionChannelBondingFilter";
    static constexpr std::uint32_t default_capacity = 2048;
    static constexpr std::uint32_t min_capacity = 384;
    static constexpr std::uint32_t max_capacity = 0x7FFFFFFF;
    static constexpr std::chrono::microseconds nop_interval{250'000};
    // The ordered queue's byte ceiling when the session buffer is unlimited.
    static constexpr std::uint64_t default_byte_budget = 64ull << 20;

    explicit KyvpSessionChannelBondingFilter(KyvpStageSession& session);
    ~KyvpSessionChannelBondingFilter() override;

    // Appends the channel, recomputes the capacity and routes the channel's end stages through this filter.
    void add_channel(KyvpSessionChannel& channel);
    // A channel that goes away leaves the list (its destructor).
    void remove_channel(KyvpSessionChannel& channel);
    void start_thread();
    // Stops and joins the thread (a stop request also ends every wait of the filter).
    void stop_thread();

    // Up to ten messages, the last slot for a NOP; nothing until run() has begun. One attempt: after a wait for
    // the window or for another fetcher it returns empty and the stage asks again.
    void prepare_next_msgs(std::uint16_t channel_no, MessageSlots& slots, bool header_msgs, bool content_msgs);
    void put_received_msg(const Msg& message);
    bool is_outbound_done();
    // The peer ended its stream and the send window is used up.
    bool is_stuck();
    void set_end_of_stream();
    // A channel failed (reason set) or ended (0): the first non-zero reason ends every other channel; once no
    // channel is alive the session hears the reason and the filter closes.
    void shutdown(std::uint16_t reason);

    // The unit sizes from which the capacity follows.
    void set_content_block_size(std::uint32_t size);
    // The negotiated session buffer: it weighs the capacity and bounds the ordered queue's bytes.
    void set_buffer_total(std::uint64_t bytes);

    // The process-wide ceiling of every filter's send window (a configuration key of the copy program); 2^31 and
    // above leave the window as the rule below makes it, 0 counts as 1. Filters made afterwards obey it.
    static void set_outbound_capacity(std::uint64_t ceiling);
    static std::uint32_t outbound_capacity_ceiling() noexcept;
    // The send window for `channels` connections: buffer / (block / 8) for channels 0 and 1, / (block / 4) for 2
    // and 3, / (block / 2) for the rest, plus one, within 384 and 2^31 - 1. Unknown sizes (0): nullopt.
    static std::optional<std::uint32_t> outbound_capacity(std::size_t channels, std::uint32_t block_size,
                                                          std::uint64_t buffer_total);
    std::uint32_t capacity() const;
    std::uint32_t next_send_sequence() const;
    std::uint32_t acknowledged() const;
    std::uint16_t shutdown_reason() const;
    bool is_closed() const noexcept { return closed_.load(); }
    bool is_running() const noexcept { return running_.load(); }
    std::size_t channel_count() const;

    void run() override;

  private:
    // One fetch; true when the caller may stop repeating.
    bool update_seq(MessageSlots& slots);
    // With the send mutex held: a NOP into the NOP slot when one is due.
    bool make_nop_if_due(MessageSlots& slots, std::uint32_t ack);
    void stamp(KyvpMessage& message, std::uint32_t ack);
    void determine_outbound_capacity();
    void deliver(const Msg& message);
    void fail_receivers(std::uint16_t reason);

    KyvpStageSession& session_;
    mutable std::mutex send_mutex_;
    std::condition_variable send_changed_;
    std::vector<KyvpSessionChannel*> channels_;
    std::uint32_t next_send_ = 0;
    std::uint32_t acked_ = 0;
    std::uint32_t capacity_ = std::min(default_capacity, outbound_capacity_ceiling());
    std::uint32_t max_window_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint64_t buffer_total_ = 0;
    const std::uint32_t max_ack_step_ = filter::KyvpFilterMessageOrderedQueue::default_capacity;
    std::chrono::steady_clock::time_point last_nop_ = std::chrono::steady_clock::now();
    bool fetching_ = false;
    std::uint64_t window_waits_ = 0;
    std::uint64_t fetch_waits_ = 0;
    std::uint64_t data_chunks_out_ = 0;
    std::uint64_t data_chunks_in_ = 0;
    bool receiver_ended_ = false;
    bool end_reported_ = false;
    std::uint16_t shutdown_reason_ = 0;

    filter::KyvpFilterMessageOrderedQueue queue_;
    KyvuThreadManager thread_;
    std::atomic<bool> running_{false}, finished_{false}, stopping_{false}, closed_{false};
};

}  // namespace kyv::proto
