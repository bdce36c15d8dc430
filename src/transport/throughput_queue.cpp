#include "transport/throughput_queue.h"

namespace kyv {

void KyvtThroughputQueue::record(SteadyTime time, std::uint32_t period_usec, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    samples_[tail_] = {.time = time, .period_usec = period_usec, .bytes = bytes};
    if (head_ == tail_ && filled_ >= capacity) {
        head_ = (head_ + 1) % capacity;
        tail_ = head_;
    } else {
        tail_ = (tail_ + 1) % capacity;
        ++filled_;
    }
}

double KyvtThroughputQueue::compute_throughput(std::int32_t window_usec, bool* covered) const {
    return compute_throughput(window_usec, covered, steady_now());
}

double KyvtThroughputQueue::compute_throughput(std::int32_t window_usec, bool* covered, SteadyTime now) const {
    std::int64_t w = window_usec;
    std::int64_t bytes = 0;
    std::int64_t duration = 0;
    {
        std::lock_guard lock(mutex_);
        std::int32_t i = tail_ == 0 ? capacity - 1 : tail_ - 1;
        const SteadyTime from = now - std::chrono::microseconds(window_usec);
        if (window_usec > 0) {
            while (i != head_) {
                const Sample& s = samples_[i];
                if (s.bytes < 0) break;
                w -= s.period_usec;
                if (s.time >= from && s.time <= now) {
                    bytes += s.bytes;
                    duration += s.period_usec;
                }
                i = i == 0 ? capacity - 1 : i - 1;
                if (w <= 0) break;
            }
        }
    }
    if (covered != nullptr) *covered = w <= 0;
    if (duration <= 0) return 0.0;
    return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(duration) / 1000);
}

}  // namespace kyv
