// The in-process transport of a local transfer: two end points joined by two message queues, one per direction.
// Messages are not encoded; the sender's message object itself reaches the receiver, shared by reference counting.
// A sender whose peer holds 0x40000000 bytes or more of unread messages waits until the peer takes one; a receiver
// that waits for a message wakes as soon as one is queued.
//
// A queue holds shared references (Ref, a shared_ptr to the message): the message lives while either side holds
// one. LoopbackMessageTraits<Ref> reads a message's type byte and encoded length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/clock.h"
#include "transport/io_exception.h"

namespace kyv {

template <class Ref>
struct LoopbackMessageTraits;

// Type bytes that travel through a loopback queue: the signals and the plain messages, never the wrappers.
constexpr bool loopback_accepts(std::uint8_t type) noexcept {
    if (type >= 0x01 && type <= 0x7F) return true;
    switch (type) {
        case 0x81:
        case 0x82:
        case 0x83:
        case 0xA1:
        case 0xC1:
        case 0xC2:
        case 0xC3:
        case 0xC4:
        case 0xD1:
        case 0xD2:
        case 0xD3:
        case 0xD4:
        case 0xE1:
        case 0xE2:
        case 0xE3:
        case 0xE4:
        case 0xF1:
            return true;
        default:
            return false;
    }
}

template <class Ref, class Traits = LoopbackMessageTraits<Ref>>
class KyvtLocalLoopbackQueue {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtLocalLoopbackQueue";
    static constexpr auto longest_wait = std::chrono::milliseconds(16);

    KyvtLocalLoopbackQueue() = default;
    KyvtLocalLoopbackQueue(const KyvtLocalLoopbackQueue&) = delete;
    KyvtLocalLoopbackQueue& operator=(const KyvtLocalLoopbackQueue&) = delete;

    void set_capacity(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        capacity_ = bytes;
    }

    // Appends unless the queue is full; a queue below its capacity takes a message of any size.
    bool push(const Ref& message) {
        if (message == nullptr) throw ivra::IvraNullPointerException(owner);
        if (!loopback_accepts(Traits::type_byte(message))) {
            throw ivra::IvraIllegalArgumentException(owner, L"Unknown message.");
        }
        const std::uint64_t length = Traits::encoded_length(message);
        {
            std::lock_guard lock(mutex_);
            if (total_ >= capacity_) return false;
            messages_.push_back(message);
            total_ += length;
        }
        changed_.notify_all();
        return true;
    }

    // The oldest message, or null when the queue is empty.
    Ref pop() {
        Ref m;
        {
            std::lock_guard lock(mutex_);
            if (messages_.empty()) return nullptr;
            m = std::move(messages_.front());
            messages_.pop_front();
            if (m == nullptr) {
                throw ivra::IvraIllegalStateException(
                    owner, L"A null pointer for a message was returned, but the queue for them is not empty.");
            }
            total_ -= Traits::encoded_length(m);
            if (!loopback_accepts(Traits::type_byte(m))) throw KyvpMessageException(owner, L"Unknown message.");
        }
        changed_.notify_all();
        return m;
    }

    // Each waits at most 16 ms while the queue is full (empty); callers look again.
    void wait_for_space() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, longest_wait, [&] { return total_ < capacity_; });
    }
    void wait_for_message() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, longest_wait, [&] { return !messages_.empty(); });
    }

    std::uint64_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

  private:
    mutable std::mutex mutex_;  // guards the sequence, the total and the capacity
    std::condition_variable changed_;
    std::uint64_t total_ = 0;
    std::uint64_t capacity_ = 0;
    std::deque<Ref> messages_;
};

// One end of a loopback pair: sends into one queue, receives from the other.
template <class Ref, class Traits = LoopbackMessageTraits<Ref>>
class LoopbackChannel {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtLocalLoopbackChannelEndPoint";
    using Queue = KyvtLocalLoopbackQueue<Ref, Traits>;

    LoopbackChannel(Queue& outbound, Queue& inbound) : outbound_(outbound), inbound_(inbound) {}

    // Queues a reference to the message; the caller keeps its own.
    void send(const Ref& message) {
        if (message == nullptr) throw ivra::IvraNullPointerException(owner);
        while (!outbound_.push(message)) outbound_.wait_for_space();
        std::lock_guard lock(send_mutex_);
        bytes_sent_ += Traits::encoded_length(message);
    }

    // Waits for the next message, which must be of `type`; another one is dropped and refused with `refusal`.
    Ref receive_expected(std::uint8_t type, const wchar_t* refusal) {
        Ref m = inbound_.pop();
        while (m == nullptr) {
            inbound_.wait_for_message();
            m = inbound_.pop();
        }
        if (Traits::type_byte(m) != type) throw ivra::IvraIllegalArgumentException(owner, refusal);
        count_received(m);
        return m;
    }

    // The next message if one is queued, without waiting; welcome and hello are refused here.
    Ref receive_next() {
        Ref m = inbound_.pop();
        if (m == nullptr) return m;
        const std::uint8_t type = Traits::type_byte(m);
        if (type == 0xFE || type == 0xFF) {
            ivra::log_info_always(owner, L"Internal error.");
            throw KyvpMessageException(owner, L"Unexpected message of secure or compressed.");
        }
        if (type == 0x81 || type == 0x82) {  // welcome and hello come only through their own receives
            throw KyvpMessageException(owner, L"Unknown message.");
        }
        count_received(m);
        return m;
    }

    std::int64_t get_elapsed_usec() const { return usec_between(start_, steady_now()); }
    std::uint64_t get_tx_bytes() const {
        std::lock_guard lock(send_mutex_);
        return bytes_sent_;
    }
    std::uint64_t get_rx_bytes() const {
        std::lock_guard lock(receive_mutex_);
        return bytes_received_;
    }
    double get_average_tx_bps() const { return average(get_tx_bytes()); }
    double get_average_rx_bps() const { return average(get_rx_bytes()); }

  private:
    void count_received(const Ref& m) {
        std::lock_guard lock(receive_mutex_);
        bytes_received_ += Traits::encoded_length(m);
    }
    double average(std::uint64_t bytes) const {
        const std::int64_t elapsed = get_elapsed_usec();
        if (elapsed <= 0) return 0.0;
        return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(elapsed) / 1000.0);
    }

    Queue& outbound_;
    Queue& inbound_;
    mutable std::mutex send_mutex_;     // guards bytes_sent_
    mutable std::mutex receive_mutex_;  // guards bytes_received_
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    const SteadyTime start_ = steady_now();
};

// The two ends of an in-process transfer: the client uses `a`, the in-process server `b`.
template <class Ref, class Traits = LoopbackMessageTraits<Ref>>
struct LoopbackPair {
    static constexpr std::uint64_t queue_capacity = 0x40000000;
    using Queue = KyvtLocalLoopbackQueue<Ref, Traits>;

    LoopbackPair() {
        a_to_b.set_capacity(queue_capacity);
        b_to_a.set_capacity(queue_capacity);
    }
    Queue a_to_b;
    Queue b_to_a;
    LoopbackChannel<Ref, Traits> a{a_to_b, b_to_a};
    LoopbackChannel<Ref, Traits> b{b_to_a, a_to_b};
};

}  // namespace kyv
