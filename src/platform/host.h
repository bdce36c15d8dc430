// Facts of the host and the process: names, ids, clocks and the local calendar.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::platform {

// The platform's name in reports.
inline constexpr std::string_view platform_word = "Linux";

std::string host_name();
// The kernel's name and release, as uname(2) gives them; nullopt when the system refuses.
struct KernelName {
    std::string name;
    std::string release;
};
std::optional<KernelName> kernel_name();
// The processors online now; 0 when the system does not say.
long online_processors() noexcept;
std::uint32_t process_id() noexcept;
// The kernel's id of the calling thread.
std::uint32_t thread_id() noexcept;
// Names the calling thread; the system keeps the first 15 bytes, cut at a character boundary here.
void set_thread_name(std::string_view utf8_name) noexcept;

// Intervals are measured on the steady clock.
using SteadyClock = std::chrono::steady_clock;
inline SteadyClock::time_point steady_now() noexcept {
    return SteadyClock::now();
}

// The time of day in whole seconds and microseconds since the epoch.
struct WallTime {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};
std::optional<WallTime> wall_now() noexcept;
// The local calendar time of a moment; nullopt when the system cannot convert it.
std::optional<std::tm> local_time(std::int64_t seconds) noexcept;

// Takes the user's locale from the environment for every category but the numeric one, which stays "C": numbers in
// options, configuration, logs and on the wire read and print alike whatever the user's locale. Called once at start,
// before other threads run.
void use_environment_locale() noexcept;

}  // namespace ivra::platform
