#include "driver/transfer/common/transfer_io_limiter.h"

#include <algorithm>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

KyvdTransferIOManagedContext::KyvdTransferIOManagedContext(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
}

std::int64_t KyvdTransferIOManagedContext::slice_quota() const noexcept {
    return limit_ < 0 ? 0 : std::max<std::int64_t>(limit_ >> 5, 1);
}

void KyvdTransferIOManagedContext::set_bw_manager(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    quota_ = slice_quota();
    slice_start_ = clock_();
    if (limit >= 0) {
        ivra::log_debug(class_name, L"set_bw_manager limit set %lld bps", limit);
    }
}

std::int64_t KyvdTransferIOManagedContext::acquire(std::int64_t n) {
    if (n < 0) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                 L"Invalid acquiring request to consume transport.");
    }
    std::lock_guard lock(mutex_);
    std::int64_t granted = n;
    if (limit_ >= 0) {
        granted = quota_ <= 0 ? 0 : std::min(n, quota_);
        quota_ -= granted;
    }
    total_ += granted;
    const auto now = clock_();
    if (now - slice_start_ >= slice || now < slice_start_) {
        if (limit_ >= 0) {
            quota_ = slice_quota();
        }
        total_ = 0;
        slice_start_ = now;
    }
    return granted;
}

}  // namespace kyv
