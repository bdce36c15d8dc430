// The driver-side building blocks in front of a session: the adapter that sits in position 0 of a driver callback
// table, with its bounded signal and event queues, and the plain message queues the drivers derive theirs from.
//
// Threads: the signal and event queues are shared by the driver's threads and the session's (sender, event
// thread) and guard themselves; a message queue has no lock: the derived adapter guards it with its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "proto/session/message_slots.h"
#include "proto/session/session_event.h"

namespace kyv::proto {

// At most `capacity` entries; a push into a full queue answers false and changes nothing.
template <class Entry>
class KyvdBoundedQueue {
  public:
    explicit KyvdBoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    bool push(Entry entry) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) return false;
        entries_.push_back(std::move(entry));
        return true;
    }
    // The oldest entry, or empty.
    Entry pop() {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return Entry{};
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        return e;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // Removes the newest entry when `match` holds for it.
    template <class Match>
    bool remove_newest_if(Match match) {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || !match(entries_.back())) return false;
        entries_.pop_back();
        return true;
    }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards entries_
    std::deque<Entry> entries_;
};

class KyvdSignalMessageQueue : public KyvdBoundedQueue<Msg> {
  public:
    using KyvdBoundedQueue::KyvdBoundedQueue;
    // A signal without the protocol-header flag.
    bool push_signal(std::uint16_t reason);
};

class KyvdEventQueue : public KyvdBoundedQueue<std::unique_ptr<evt::KyvpEvent>> {
  public:
    using KyvdBoundedQueue::KyvdBoundedQueue;
    bool push_tx_unit_size_setup_event(std::uint32_t min, std::uint32_t max, std::uint8_t block_type);
    bool push_tx_unit_size_event(std::uint32_t size, std::uint8_t block_type);
    bool push_pause_event(bool pause);
    // Takes back a pause event that no one took yet; false when there is none (it was taken).
    bool withdraw_pause_event();
};

class KyvdSessionAdapter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdSessionAdapter";
    static constexpr std::size_t queue_capacity = 1024;

    KyvdSessionAdapter(bool driver_flag, bool no_more_msgs_signal)
        : driver_flag_(driver_flag), no_more_msgs_signal_(no_more_msgs_signal) {}
    virtual ~KyvdSessionAdapter() = default;

    bool is_closed() const noexcept { return closed_; }
    virtual bool is_send_finished() = 0;
    bool is_finished() const noexcept { return finished_; }
    virtual void close() = 0;
    virtual void abort() = 0;
    void stop_outbound() noexcept { outbound_stopped_ = true; }
    virtual bool offer_signal(std::uint16_t reason) = 0;
    virtual bool offer_request(std::uint8_t code) = 0;
    bool offer_pause(bool pause) { return events_.push_pause_event(pause); }
    // For the session's unit-size optimizer: the range a block type (1 header, 2 content) may take, and the size
    // a module now uses. False when 1024 events wait.
    bool offer_tx_unit_size_setup(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) {
        return events_.push_tx_unit_size_setup_event(min, max, block_type);
    }
    bool offer_tx_unit_size(std::uint32_t size, std::uint8_t block_type) {
        return events_.push_tx_unit_size_event(size, block_type);
    }
    // The session stays paused while any module holds a pause (a question open to the user, the final writing):
    // the first hold queues the pause event, the last release the unpause event. Any thread.
    void hold_pause(bool hold);
    void set_finished() noexcept { finished_ = true; }
    virtual void no_transport_work_anymore() = 0;
    // The oldest event, or null.
    std::unique_ptr<evt::KyvpEvent> pop_event() { return events_.pop(); }
    // The oldest signal; `out` stays as it was when there is none.
    void pop_signal(Msg& out);
    virtual void notify_tx_unit_size(const evt::KyvpTxUnitSizeEvent& event) = 0;

  protected:
    bool closed_ = false;
    bool finished_ = false;
    bool transport_failed_ = false;
    const bool driver_flag_;
    const bool no_more_msgs_signal_;
    bool signal_requested_ = false;
    bool outbound_stopped_ = false;
    KyvdSignalMessageQueue signals_{queue_capacity};
    KyvdEventQueue events_{queue_capacity};

  private:
    std::mutex pause_mutex_;  // guards pause_holds_ and orders the pause and unpause events
    int pause_holds_ = 0;
};

// A list of messages with a count and a byte total. The total holds what push_back added (the producer gives the
// encoded length it counted), and pop_front takes away exactly that, so the total never wraps.
class KyvdMessageQueue {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdMessageQueue";
    static constexpr std::uint64_t threshold_count = 128;
    static constexpr std::uint64_t threshold_bytes = std::uint64_t{4} * 1024 * 1024;

    virtual ~KyvdMessageQueue() = default;
    virtual void set_signaled();
    virtual void flush() {}
    virtual void abort();
    std::uint64_t get_count() const noexcept { return messages_.size(); }
    std::uint64_t get_bytes() const noexcept { return bytes_; }
    bool is_empty() const noexcept { return messages_.empty(); }
    bool is_signaled() const noexcept { return signaled_; }
    // Both limits at once: 128 messages and 4 MiB.
    bool is_over_threshold() const noexcept { return get_count() >= threshold_count && bytes_ >= threshold_bytes; }
    // A null message is ignored.
    void push_back(Msg message, std::uint64_t counted_bytes = 0);
    Msg pop_front();
    Msg poll() { return pop_front(); }

  private:
    struct Entry {
        Msg message;
        std::uint64_t bytes;
    };
    std::deque<Entry> messages_;
    std::uint64_t bytes_ = 0;
    bool signaled_ = false;
};

// Makes module-control Requests.
class KyvdRequestMessageQueue : public KyvdMessageQueue {
  public:
    // False while the queue is over its threshold.
    bool offer_request(std::uint8_t code);
};

}  // namespace kyv::proto
