#include "transport/signal_stop.h"

#include <atomic>

namespace kyv {

namespace {
std::atomic<int> caught{0};
}

int caught_signal_number() noexcept {
    return caught.load(std::memory_order_relaxed);
}

void set_caught_signal_number(int signal_number) noexcept {
    caught.store(signal_number, std::memory_order_relaxed);
}

}  // namespace kyv
