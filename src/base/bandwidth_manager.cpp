/*
 * Rations bytes per period through two process-wide budgets, each guarded by its own mutex. An
 * instance must be reset before it takes a budget or serves requests, since reset points active_
 * at the block the other methods work on. acquire_at subtracts each limited grant from that block
 * and starts the next period itself, so no timer is involved. Closing wipes the block and detaches
 * it.
 */
#include "base/bandwidth_manager.h"

#include <array>
#include <string>

#include "runtime/exception.h"

namespace kyv {

namespace {
std::array<KyvtBandwidthManager, 2> instances;
}

KyvtBandwidthManager& KyvtBandwidthManager::instance(std::uint8_t number) {
    if (number >= instances.size()) throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
    return instances[number];
}

void KyvtBandwidthManager::reset_instance(std::uint8_t number) {
    instance(number).reset(number);
}

void KyvtBandwidthManager::close_instance(std::uint8_t number) {
    instance(number).close();
}

void KyvtBandwidthManager::reset(std::uint8_t number) {
    std::lock_guard lock(mutex_);
    number_ = number;
    closed_ = false;
    local_ = BudgetBlock{};
    active_ = &local_;
    left_over_notice_ = false;
}

void KyvtBandwidthManager::close() {
    std::lock_guard lock(mutex_);
    if (active_) *active_ = BudgetBlock{};
    active_ = nullptr;
    closed_ = true;
}

void KyvtBandwidthManager::set_budget(std::int64_t limit, std::int64_t quota) {
    std::lock_guard lock(mutex_);
    if (!active_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    active_->limit = limit;
    active_->quota = quota;
    active_->remaining = quota;
}

// The caller must hold mutex_, which is not recursive, and have checked active_.
void KyvtBandwidthManager::_refill() {
    if (active_->limit != unlimited) active_->remaining = active_->quota;
}

std::int32_t KyvtBandwidthManager::acquire_at(std::int32_t requested, Clock::time_point now) {
    if (requested < 0) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                 L"Invalid acquiring request to consume transport.");
    }
    std::lock_guard lock(mutex_);
    // Tested before active_ because close clears that pointer too: a closed instance grants 0,
    // while one that was not yet reset throws.
    if (closed_) return 0;
    if (!active_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    BudgetBlock& block = *active_;
    std::int64_t granted = requested;
    if (block.limit != unlimited) {
        if (block.remaining <= 0) {
            granted = 0;
        } else if (block.remaining < requested) {
            granted = block.remaining;
        }
        // With quota 100, two requests for 70 get 70 and 30; the next gets 0 until a refill.
        block.remaining -= granted;
    }
    block.total += granted;
    // The grant above still came from the old period; a clock that went back also starts a new one.
    if (now - block.period_start >= period || now < block.period_start) {
        // Sets remaining back to the quota instead of adding to it, so unused bytes do not carry
        // over.
        _refill();
        block.total = 0;
        block.period_start = now;
    }
    return static_cast<std::int32_t>(granted);
}

}  // namespace kyv
