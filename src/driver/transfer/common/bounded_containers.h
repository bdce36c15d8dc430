// The hand-over points between a driver's modules: a first-in first-out queue and a map by sequence number, both
// bounded by the summed charges of what they hold (bytes, or 1 an item where a count is the bound).
//
// Producers never block inside: a put into a full container fails at once, and the producer waits on the
// container's condition variable for at most one step (16 ms) and tries again. Every change wakes all waiters, so a
// producer notices room and a consumer notices work as soon as they appear. A capacity is a ceiling: a container
// accepts an item while its charges are below the capacity, so an empty one takes any single item, however large.
// A capacity of 0 (the state after construction) refuses everything; the largest value means unbounded.
//
// Each item's charge is stored with it, so that taking it out subtracts exactly what was added, and the sum is
// kept wide enough never to wrap (a peer may announce any size).
//
// Threads: every operation takes the container's mutex, except the *_unlocked forms, which are for a caller that
// holds it (through mutex()) and may wait on cond() in between.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kyv::driver {

inline constexpr std::uint64_t unbounded_capacity = std::numeric_limits<std::uint64_t>::max();
// The longest a producer or consumer waits in one step before it looks at its stop request again.
inline constexpr std::chrono::milliseconds container_wait_step{16};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > unbounded_capacity - a ? unbounded_capacity : a + b;
}

// Sums of charges are kept exactly, so that what comes out subtracts what went in whatever a peer announced.
__extension__ typedef unsigned __int128 ChargeSum;

inline std::uint64_t clamp_charge(ChargeSum sum) noexcept {
    return sum > unbounded_capacity ? unbounded_capacity : static_cast<std::uint64_t>(sum);
}

// T is a nullable pointer type (raw or owning); a queue of owning pointers owns what it holds.
template <class T>
class BoundedQueue {
  public:
    BoundedQueue() = default;
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::mutex& mutex() noexcept { return mutex_; }
    std::condition_variable& cond() noexcept { return cond_; }

    void set_capacity(std::uint64_t capacity) {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
        cond_.notify_all();
    }
    std::uint64_t capacity() const {
        std::lock_guard lock(mutex_);
        return capacity_;
    }
    std::uint64_t used() const {
        std::lock_guard lock(mutex_);
        return clamp_charge(used_);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Appends `item` (moved from only on success) when there is room. The waiters are woken once the mutex is
    // released, so that the one woken does not wait for it.
    bool offer(T& item, std::uint64_t charge) {
        std::unique_lock lock(mutex_);
        if (!push_unlocked(item, charge)) return false;
        lock.unlock();
        cond_.notify_all();
        return true;
    }
    bool offer_unlocked(T& item, std::uint64_t charge) {
        if (!push_unlocked(item, charge)) return false;
        cond_.notify_all();
        return true;
    }
    // A queue that was full wakes its producers again only once what it holds has fallen to `mark`, or once it
    // is empty: a producer then refills it in one run instead of waking for every item taken, and a waiting
    // producer still finds room within one step. Without a mark every take wakes them.
    void set_refill_mark(std::uint64_t mark) {
        std::lock_guard lock(mutex_);
        refill_mark_ = mark;
    }

    // The oldest item, or null when empty.
    T poll() {
        std::unique_lock lock(mutex_);
        const ChargeSum before = used_;
        T item = pop_unlocked();
        const bool wake =
            items_.empty() || refill_mark_ == unbounded_capacity || (before > refill_mark_ && used_ <= refill_mark_);
        lock.unlock();
        if (wake) cond_.notify_all();
        return item;
    }
    // Moves the oldest items to the back of `out` under one lock: the first whatever its charge, then more while
    // the charges moved stay within `charge_limit`. What leaves is no longer counted here, so the limit bounds
    // what the consumer holds beyond the capacity. Wakes as poll does; answers the number moved.
    template <class Out>
    std::size_t poll_run(Out& out, std::uint64_t charge_limit) {
        std::unique_lock lock(mutex_);
        const ChargeSum before = used_;
        std::size_t moved = 0;
        ChargeSum charges = 0;
        while (!items_.empty() && (moved == 0 || charges + items_.front().charge <= charge_limit)) {
            charges += items_.front().charge;
            out.push_back(pop_unlocked());
            ++moved;
        }
        const bool wake =
            items_.empty() || refill_mark_ == unbounded_capacity || (before > refill_mark_ && used_ <= refill_mark_);
        lock.unlock();
        if (wake) cond_.notify_all();
        return moved;
    }
    T poll_unlocked() {
        T item = pop_unlocked();
        cond_.notify_all();
        return item;
    }
    bool full_unlocked() const noexcept { return capacity_ != unbounded_capacity && used_ >= capacity_; }

    // Returns at once when there is room, else when room appears or after `step`.
    void wait_not_full(std::chrono::microseconds step = container_wait_step) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, step, [this] { return !full_unlocked(); });
    }
    // Returns at once when something is queued, else when something arrives or after `step`.
    void wait_not_empty(std::chrono::microseconds step = container_wait_step) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, step, [this] { return !items_.empty(); });
    }
    // Wakes every waiter, for a stop request.
    void wake_all() {
        std::lock_guard lock(mutex_);
        cond_.notify_all();
    }

  private:
    struct Entry {
        T item;
        std::uint64_t charge;
    };
    bool push_unlocked(T& item, std::uint64_t charge) {
        if (full_unlocked()) return false;
        items_.push_back({std::move(item), charge});
        used_ += charge;
        return true;
    }
    T pop_unlocked() {
        if (items_.empty()) return T{};
        Entry entry = std::move(items_.front());
        items_.pop_front();
        used_ -= entry.charge;
        return std::move(entry.item);
    }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Entry> items_;  // guarded by mutex_, like the two counters
    std::uint64_t capacity_ = 0;
    std::uint64_t refill_mark_ = unbounded_capacity;
    ChargeSum used_ = 0;
};

// A map from sequence numbers to values it does not own, bounded by charges and by a number of entries.
template <class Key, class Value>
class BoundedMap {
  public:
    BoundedMap() = default;
    BoundedMap(const BoundedMap&) = delete;
    BoundedMap& operator=(const BoundedMap&) = delete;

    std::mutex& mutex() noexcept { return mutex_; }
    std::condition_variable& cond() noexcept { return cond_; }

    void set_capacity(std::uint64_t capacity) {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
        cond_.notify_all();
    }
    void set_capacity_in_count(std::size_t count) {
        std::lock_guard lock(mutex_);
        capacity_in_count_ = count;
        cond_.notify_all();
    }
    std::uint64_t used() const {
        std::lock_guard lock(mutex_);
        return clamp_charge(used_);
    }
    std::uint64_t capacity() const {
        std::lock_guard lock(mutex_);
        return capacity_;
    }
    std::size_t capacity_in_count() const {
        std::lock_guard lock(mutex_);
        return capacity_in_count_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // Room for one more entry; the caller holds the mutex.
    bool has_room_unlocked() const noexcept {
        return (capacity_ == unbounded_capacity || used_ < capacity_) && entries_.size() < capacity_in_count_;
    }

    // Stores `value` under `key` when there is room (a replacement needs room too); a value already held under
    // the key leaves the map and is handed back through `previous` (set to null when there was none).
    bool put(Key key, Value* value, std::uint64_t charge, Value** previous = nullptr) {
        std::lock_guard lock(mutex_);
        if (!has_room_unlocked()) return false;
        Value* replaced = nullptr;
        if (auto found = entries_.find(key); found != entries_.end()) {
            replaced = found->second.value;
            used_ -= found->second.charge;
            entries_.erase(found);
        }
        entries_.emplace(key, Entry{value, charge});
        used_ += charge;
        if (previous != nullptr) *previous = replaced;
        cond_.notify_all();
        return true;
    }
    // The value under `key`, which stays; null when none.
    Value* get(Key key) const {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : found->second.value;
    }
    // The value under `key`, which leaves the map; null when none. Wakes the waiters either way.
    Value* take(Key key) {
        std::lock_guard lock(mutex_);
        Value* value = nullptr;
        if (auto found = entries_.find(key); found != entries_.end()) {
            value = found->second.value;
            used_ -= found->second.charge;
            entries_.erase(found);
        }
        cond_.notify_all();
        return value;
    }
    // Returns at once when there is room, else when room appears or after `step`.
    void wait_not_full(std::chrono::microseconds step = container_wait_step) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, step, [this] { return has_room_unlocked(); });
    }
    void wake_all() {
        std::lock_guard lock(mutex_);
        cond_.notify_all();
    }

  private:
    struct Entry {
        Value* value;
        std::uint64_t charge;
    };
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::unordered_map<Key, Entry> entries_;  // guarded by mutex_, like the counters
    std::uint64_t capacity_ = 0;
    std::size_t capacity_in_count_ = std::numeric_limits<std::size_t>::max();
    ChargeSum used_ = 0;
};

}  // namespace kyv::driver
