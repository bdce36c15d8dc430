#include "zulk/env.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace kyv::zulk {

namespace {
std::atomic<bool> verbose{false};
}

std::uint64_t now_us() noexcept {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
}

bool zulk_verbose() noexcept {
    return verbose.load(std::memory_order_relaxed);
}
void zulk_set_verbose(bool on) noexcept {
    verbose.store(on, std::memory_order_relaxed);
}

}  // namespace kyv::zulk
