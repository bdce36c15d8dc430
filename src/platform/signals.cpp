#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/fault.h"

namespace ivra::platform {

namespace {

std::atomic<int> received{0};
int wake_pipe[2] = {-1, -1};
std::mutex install_mutex;
bool installed = false;  // guarded by install_mutex

extern "C" void on_stop_signal(int signal) {
    request_stop(signal);
}

}  // namespace

void request_stop(int signal) noexcept {
    int saved = errno;
    received.store(signal);
    if (wake_pipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
    }
    errno = saved;
}

void install_stop_signals(void (*on_failure)(int signal)) noexcept {
    std::lock_guard lock(install_mutex);
    if (installed) return;
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    bool all_set = true;
    for (int signal : {SIGINT, SIGTERM}) {
        int error = take_fault(Call::sigaction);
        if (error == 0 && ::sigaction(signal, &action, nullptr) != 0) error = errno;
        if (error == 0) continue;
        all_set = false;
        if (on_failure != nullptr) on_failure(signal);
    }
    installed = all_set;
}

bool stop_requested() noexcept {
    return received.load() != 0;
}

int stop_signal() noexcept {
    return received.load();
}

int stop_wake_descriptor() noexcept {
    return wake_pipe[0];
}

void wait_for_stop(std::chrono::milliseconds wait) noexcept {
    pollfd wake{stop_wake_descriptor(), POLLIN, 0};
    ::poll(&wake, wake.fd < 0 ? 0 : 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 0x7FFFFFFF)));
}

}  // namespace ivra::platform
