// The queues between the stage threads of a channel.
//
// KyvpFilterMessageQueue: one producer thread, one consumer thread, oldest first. It is full when it holds at least
// four messages and at least 16 MiB of encoded bytes, so four messages always fit and a message that crosses 16 MiB
// is still taken. Every put, take, close and producer end wakes both sides, so neither waits longer than it must.
//
// KyvpFilterMessageOrderedQueue: the bonding filter's queue, which releases messages strictly in the order of their
// send sequence numbers (the MessageSequence extension header; none counts as 0). Sequences compare modulo 2^32
// from next_sequence, so the order holds across the wrap of the 32-bit counter. A byte budget bounds what the
// receivers may pile up ahead of a gap: a put waits while the held bytes reach it, except for the message that
// carries next_sequence, which always enters (it is what frees the rest).
//
// Threads: any thread may call any operation; the mutex guards every field, and no call leaves the queue while it
// is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "proto/session/message_slots.h"

namespace kyv::proto::filter {

class KyvpFilterMessageQueue {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::filter::KyvpFilterMessageQueue";
    static constexpr std::uint32_t min_count_to_fill = 4;
    static constexpr std::uint64_t bytes_to_fill = 0x1000000;
    static constexpr std::uint32_t default_wait_usec = 16000;

    KyvpFilterMessageQueue() = default;
    KyvpFilterMessageQueue(const KyvpFilterMessageQueue&) = delete;
    KyvpFilterMessageQueue& operator=(const KyvpFilterMessageQueue&) = delete;

    // False when full (the message stays with the caller). Null: IvraNullPointerException; closed:
    // IvraIllegalStateException.
    bool put_msg(const Msg& message);
    // One wait of at most `usec` (0: 16 ms) while the queue is full or closed; returns at once otherwise.
    void wait_for_room(std::uint32_t usec = 0);
    // The oldest message; null when empty or closed.
    Msg take_msg();
    // One wait of at most `usec` (0: 16 ms) while the queue is closed, or empty with its producer still producing;
    // returns at once otherwise.
    void wait_for_msg(std::uint32_t usec = 0);
    // Drops every held message; later puts raise and takes give null.
    void close();
    // The producer will put nothing more: wakes a consumer that waits for a message.
    void finish_producing();
    // Ends the current waits of both sides (a stop or an abort); they look again.
    void wake();

    // The producer protocol: put, and while full wait for room, until `give_up` holds. A closed queue, or giving up,
    // drops the message silently; returns whether the queue took it.
    bool put_until(const Msg& message, const std::function<bool()>& give_up);

    std::uint32_t count() const;
    std::uint64_t total_length() const;
    bool is_open() const;
    // The producer finished and nothing is left to take.
    bool is_drained() const;

  private:
    bool full() const noexcept { return count_ >= min_count_to_fill && total_ >= bytes_to_fill; }

    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    bool open_ = true;
    bool producer_finished_ = false;
    std::uint64_t total_ = 0;
    std::uint32_t count_ = 0;
    // Each message with the encoded length it was counted with.
    std::deque<std::pair<Msg, std::uint64_t>> messages_;
};

class KyvpFilterMessageOrderedQueue {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::filter::KyvpFilterMessageOrderedQueue";
    static constexpr std::uint32_t default_capacity = 0x7FFFFFFF;

    // `first`: the sequence the first released message carries (0 for a session).
    explicit KyvpFilterMessageOrderedQueue(std::uint32_t capacity = default_capacity, std::uint32_t first = 0)
        : capacity_(capacity), next_sequence_(first) {}
    KyvpFilterMessageOrderedQueue(const KyvpFilterMessageOrderedQueue&) = delete;
    KyvpFilterMessageOrderedQueue& operator=(const KyvpFilterMessageOrderedQueue&) = delete;
    ~KyvpFilterMessageOrderedQueue();

    // Inserts by send sequence, waiting in rounds of 16 ms while the queue is full (count or bytes); `stopping` ends
    // the wait with IvraIllegalStateException (owner `caller`). A sequence already held is dropped and not counted.
    // A sequence behind the window (already released) can never be taken: it is dropped and logged. Returns whether
    // the message was queued. Closed: IvraIllegalStateException.
    bool put_msg(const Msg& message, const std::function<bool()>& stopping, std::wstring_view caller);
    // The byte ceiling of the held messages' encoded lengths; 0 (the default) sets none.
    void set_byte_budget(std::uint64_t bytes);
    // The message carrying next_sequence, or null while it has not arrived (or the queue is closed or empty).
    Msg take_next_msg();
    // Closes the queue and drops what is left, logging the count at DEBUG.
    void shutdown();

    std::uint32_t count() const;
    std::uint64_t total_length() const;
    std::uint32_t next_sequence() const;

    static std::uint32_t sequence_of(const KyvpMessage& message) noexcept;

  private:
    // Orders sequences by their distance from each other modulo 2^32; every held key lies in a window shorter than
    // 2^31 from next_sequence, where this is a strict order.
    struct SequenceOrder {
        bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
            return static_cast<std::int32_t>(a - b) < 0;
        }
    };

    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    bool open_ = true;
    const std::uint32_t capacity_;
    std::uint32_t next_sequence_ = 0;
    std::uint64_t byte_budget_ = 0;
    std::uint64_t total_ = 0;
    // Each message with the encoded length it was counted with.
    std::map<std::uint32_t, std::pair<Msg, std::uint64_t>, SequenceOrder> messages_;
};

}  // namespace kyv::proto::filter
