#include "transport/channel_context.h"

#include <algorithm>

#include "base/bandwidth_manager.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {

constexpr const wchar_t* owner = L"_kyv::transport::KyvtBandwidthManagedChannelContext";

class GlobalManagerBudget final : public BandwidthBudget {
  public:
    explicit GlobalManagerBudget(std::uint8_t instance) : instance_(instance) {}
    std::int32_t acquire(std::int32_t bytes) override {
        return KyvtBandwidthManager::instance(instance_).acquire(bytes);
    }

  private:
    const std::uint8_t instance_;
};

BandwidthBudget* global_budget(Direction direction) {
    static GlobalManagerBudget outbound(KyvtBandwidthManager::outbound);
    static GlobalManagerBudget inbound(KyvtBandwidthManager::inbound);
    return direction == Direction::inbound ? &inbound : &outbound;
}

}  // namespace

KyvtBandwidthManagedChannelContext::KyvtBandwidthManagedChannelContext(Direction direction, bool session_level)
    : session_level_(session_level), direction_(direction) {}

const wchar_t* KyvtBandwidthManagedChannelContext::direction_word() const noexcept {
    return direction_ == Direction::inbound ? L"inbound" : L"outbound";
}

void KyvtBandwidthManagedChannelContext::attach_manager() {
    set_manager(global_budget(direction_));
}

void KyvtBandwidthManagedChannelContext::set_manager(BandwidthBudget* manager) {
    std::lock_guard lock(mutex_);
    manager_ = manager;
}

void KyvtBandwidthManagedChannelContext::set_parent(KyvtBandwidthManagedChannelContext* parent) {
    std::lock_guard lock(mutex_);
    parent_ = parent;
}

std::int64_t KyvtBandwidthManagedChannelContext::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

void KyvtBandwidthManagedChannelContext::set_bwmgt(std::int64_t limit_bps) {
    set_bwmgt(limit_bps, steady_now());
}

void KyvtBandwidthManagedChannelContext::set_bwmgt(std::int64_t given, SteadyTime now) {
    std::lock_guard lock(mutex_);
    limit_ = given;
    if (limit_ > highest_limit) {
        limit_ = unlimited;
        ivra::log_debug(owner, L"set_bwmgt %ls to unlimited [given_over_5gbps] (given : %lld bps).", direction_word(),
                        static_cast<long long>(given));
    }
    if (limit_ != unlimited) quota_ = remaining_ = limit_ >> 5;
    slice_start_ = now;
    ivra::log_debug(owner, L"set_bwmgt %ls set %lld", direction_word(), static_cast<long long>(limit_));
}

std::int32_t KyvtBandwidthManagedChannelContext::acquire(std::int32_t requested) {
    return acquire(requested, steady_now());
}

std::int32_t KyvtBandwidthManagedChannelContext::acquire(std::int32_t requested, SteadyTime now) {
    if (requested < 0)
        throw ivra::IvraIllegalArgumentException(owner, L"Invalid acquiring request to consume transport.");
    std::lock_guard lock(mutex_);
    std::int64_t n = requested;
    if (limit_ != unlimited) n = remaining_ <= 0 ? 0 : std::min(n, remaining_);
    if (n > 0 && parent_ != nullptr) {
        n = parent_->acquire(static_cast<std::int32_t>(n), now);
        const std::int64_t parent_grant = n;
        if (n > 0 && manager_ != nullptr && !session_level_) {
            n = manager_->acquire(static_cast<std::int32_t>(n));
            if (n < parent_grant) {
                ivra::log_debug(owner, L"acquire revert %ld", static_cast<long>(parent_grant - n));
                parent_->give_back(parent_grant - n);
            }
        }
    } else if (n > 0 && manager_ != nullptr && !session_level_) {
        n = manager_->acquire(static_cast<std::int32_t>(n));
    }
    const std::int64_t result = std::max<std::int64_t>(n, 0);
    if (limit_ != unlimited) remaining_ -= result;
    slice_bytes_ += result;
    end_slice_if_due(now);
    return static_cast<std::int32_t>(result);
}

void KyvtBandwidthManagedChannelContext::give_back(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    slice_bytes_ -= bytes;
    if (limit_ != unlimited) remaining_ += bytes;
}

void KyvtBandwidthManagedChannelContext::end_slice_if_due(SteadyTime now) {
    if (now >= slice_start_ && usec_between(slice_start_, now) < slice_usec) return;
    if (limit_ != unlimited) remaining_ = quota_;
    queue_.record(now, queue_.period_usec(), slice_bytes_);
    slice_bytes_ = 0;
    slice_start_ = now;
}

std::chrono::microseconds KyvtBandwidthManagedChannelContext::time_to_refill() const {
    std::lock_guard lock(mutex_);
    if (limit_ != unlimited && remaining_ <= 0) {
        const std::int64_t left = slice_usec - usec_between(slice_start_, steady_now());
        return std::chrono::microseconds(std::max<std::int64_t>(left, 0));
    }
    if (parent_ != nullptr) return parent_->time_to_refill();
    // A process-wide budget that ran out refills at its own quarter-second period.
    if (manager_ != nullptr && !session_level_) return std::chrono::microseconds(16'000);
    return std::chrono::microseconds(0);
}

}  // namespace kyv
