// SIGINT and SIGTERM: a handler that records the signal and wakes every wait that watches the wake descriptor.
#pragma once

#include <chrono>

namespace ivra::platform {

// Installs the handlers (without SA_RESTART, so a blocked call ends with EINTR), SIGINT first. `on_failure`, when
// given, hears of each signal whose handler could not be set. Once both are set, later calls do nothing.
void install_stop_signals(void (*on_failure)(int signal) = nullptr) noexcept;
// Whether a stop signal came, and which (0 when none).
bool stop_requested() noexcept;
int stop_signal() noexcept;
// A descriptor that becomes readable when a stop signal comes; -1 before the handlers are installed.
int stop_wake_descriptor() noexcept;
// Waits until a stop signal comes or `wait` passes; before the handlers are installed, only the time is watched.
void wait_for_stop(std::chrono::milliseconds wait) noexcept;
// Records a stop as if the signal had come (tests, and programs that stop themselves).
void request_stop(int signal) noexcept;

}  // namespace ivra::platform
