#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace ivra::platform {

namespace {

std::atomic<int> received{0};
int wake_pipe[2] = {-1, -1};
std::once_flag installed;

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

void install_stop_signals() noexcept {
    std::call_once(installed, [] {
        if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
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

}  // namespace ivra::platform
