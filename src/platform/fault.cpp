/*
 * Keeps one slot of atomic counters per Call, which inject_fault fills and take_fault counts down;
 * any_armed lets take_fault return early while nothing has been armed since the last clear.
 */
#include "platform/fault.h"

#include <array>
#include <atomic>

namespace ivra::platform {

namespace {

struct Armed {
    std::atomic<int> error{0};
    std::atomic<int> remaining{0};
    std::atomic<int> skip{0};
};

std::array<Armed, static_cast<std::size_t>(Call::count_)> armed;
std::atomic<bool> any_armed{false};

}  // namespace

void inject_fault(Call call, int error, int times, int skip) noexcept {
    auto& slot = armed[static_cast<std::size_t>(call)];
    slot.error.store(error);
    slot.skip.store(skip);
    // Stored after the error and the skip, so a thread that sees the new count also sees the
    // values that belong to it.
    slot.remaining.store(times);
    any_armed.store(true);
}

void clear_faults() noexcept {
    for (auto& slot : armed) {
        slot.remaining.store(0);
        slot.skip.store(0);
    }
    any_armed.store(false);
}

int take_fault(Call call) noexcept {
    if (!any_armed.load(std::memory_order_relaxed)) return 0;
    auto& slot = armed[static_cast<std::size_t>(call)];
    if (slot.remaining.load() <= 0) return 0;
    // Skips are used up first: with skip 1 and times 2, the first call passes, the next two fail
    // and the fourth passes.
    int pass = slot.skip.load();
    while (pass > 0) {
        if (slot.skip.compare_exchange_weak(pass, pass - 1)) return 0;
    }
    int left = slot.remaining.load();
    while (left > 0) {
        if (slot.remaining.compare_exchange_weak(left, left - 1)) return slot.error.load();
    }
    return 0;
}

}  // namespace ivra::platform
