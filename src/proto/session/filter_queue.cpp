#include "proto/session/filter_queue.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto::filter {

namespace {
std::chrono::microseconds wait_of(std::uint32_t usec) {
    return std::chrono::microseconds(usec == 0 ? KyvpFilterMessageQueue::default_wait_usec : usec);
}
}  // namespace

bool KyvpFilterMessageQueue::put_msg(const Msg& message) {
    if (message == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    const std::uint64_t length = message->get_encoded_length();
    {
        std::lock_guard lock(mutex_);
        if (!open_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The queue is closed.");
        if (full()) return false;
        messages_.emplace_back(message, length);
        ++count_;
        total_ += length;
    }
    changed_.notify_all();
    return true;
}

void KyvpFilterMessageQueue::wait_for_room(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    if (open_ && !full()) return;
    changed_.wait_for(lock, wait_of(usec));  // one wait: the caller puts again, which a closed queue refuses
}

Msg KyvpFilterMessageQueue::take_msg() {
    Msg m;
    {
        std::lock_guard lock(mutex_);
        if (!open_ || messages_.empty()) return nullptr;
        auto [message, length] = std::move(messages_.front());
        messages_.pop_front();
        --count_;
        total_ -= length;
        m = std::move(message);
    }
    changed_.notify_all();
    return m;
}

void KyvpFilterMessageQueue::wait_for_msg(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    if (open_ && (!messages_.empty() || producer_finished_)) return;
    changed_.wait_for(lock, wait_of(usec));  // one wait: the caller looks again
}

void KyvpFilterMessageQueue::close() {
    std::deque<std::pair<Msg, std::uint64_t>> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        count_ = 0;
        total_ = 0;
        dropped.swap(messages_);
    }
    changed_.notify_all();
}

void KyvpFilterMessageQueue::finish_producing() {
    {
        std::lock_guard lock(mutex_);
        producer_finished_ = true;
    }
    changed_.notify_all();
}

void KyvpFilterMessageQueue::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool KyvpFilterMessageQueue::put_until(const Msg& message, const std::function<bool()>& give_up) {
    try {
        while (!put_msg(message)) {
            if (give_up()) return false;
            wait_for_room();
        }
        return true;
    } catch (const ivra::IvraIllegalStateException&) {
        return false;  // closed after a transport failure: the message is dropped
    }
}

std::uint32_t KyvpFilterMessageQueue::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::uint64_t KyvpFilterMessageQueue::total_length() const {
    std::lock_guard lock(mutex_);
    return total_;
}

bool KyvpFilterMessageQueue::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool KyvpFilterMessageQueue::is_drained() const {
    std::lock_guard lock(mutex_);
    return producer_finished_ && messages_.empty();
}

// ---- ordered queue ----------------------------------------------------------------------------------------------

KyvpFilterMessageOrderedQueue::~KyvpFilterMessageOrderedQueue() = default;

std::uint32_t KyvpFilterMessageOrderedQueue::sequence_of(const KyvpMessage& message) noexcept {
    return message.header.message_sequence ? message.header.message_sequence->sequence : 0;
}

bool KyvpFilterMessageOrderedQueue::put_msg(const Msg& message, const std::function<bool()>& stopping,
                                            std::wstring_view caller) {
    if (message == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    const std::uint32_t s = sequence_of(*message);
    const std::uint64_t length = message->get_encoded_length();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!open_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The queue is closed.");
            const auto room = [&] {
                if (messages_.size() >= capacity_) return false;
                return s == next_sequence_ || byte_budget_ == 0 || total_ < byte_budget_;
            };
            if (messages_.size() < capacity_ && s - next_sequence_ >= capacity_) {
                // Behind the window: released before, so never taken again.
                ivra::log_debug(owner, L"put_msg dropped (seq=%u, next=%u).", s, next_sequence_);
                return false;
            }
            if (messages_.contains(s)) {
                ivra::log_debug(owner, L"put_msg dropped [duplicate] (seq=%u).", s);
                return false;
            }
            if (room()) {
                messages_.emplace(s, std::pair{message, length});
                total_ += length;
                lock.unlock();
                changed_.notify_all();
                return true;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(16), [&] { return !open_ || room(); });
            if (!open_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The queue is closed.");
            if (room()) continue;
        }
        if (stopping && stopping()) {
            throw ivra::IvraIllegalStateException(std::wstring(caller), L"Stopped while the ordered queue was full.");
        }
    }
}

void KyvpFilterMessageOrderedQueue::set_byte_budget(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        byte_budget_ = bytes;
    }
    changed_.notify_all();
}

Msg KyvpFilterMessageOrderedQueue::take_next_msg() {
    Msg m;
    {
        std::lock_guard lock(mutex_);
        if (!open_ || messages_.empty()) return nullptr;
        auto first = messages_.begin();
        if (first->first != next_sequence_) return nullptr;
        m = std::move(first->second.first);
        total_ -= first->second.second;
        messages_.erase(first);
        ++next_sequence_;
    }
    changed_.notify_all();
    return m;
}

void KyvpFilterMessageOrderedQueue::shutdown() {
    decltype(messages_) dropped;
    {
        std::lock_guard lock(mutex_);
        if (!messages_.empty()) {
            ivra::log_debug(owner, L"shutdown messages_left (num=%u).", static_cast<unsigned>(messages_.size()));
        }
        open_ = false;
        next_sequence_ = 0;
        total_ = 0;
        dropped.swap(messages_);
    }
    changed_.notify_all();
}

std::uint32_t KyvpFilterMessageOrderedQueue::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(messages_.size());
}

std::uint64_t KyvpFilterMessageOrderedQueue::total_length() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::uint32_t KyvpFilterMessageOrderedQueue::next_sequence() const {
    std::lock_guard lock(mutex_);
    return next_sequence_;
}

}  // namespace kyv::proto::filter
