// Time in the transport: slices, samples and monitors use the steady clock; statistics rows print the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kyv {

using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

inline SteadyTime steady_now() noexcept {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::steady_clock::now());
}
inline WallTime wall_now() noexcept {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
inline std::int64_t usec_between(SteadyTime from, SteadyTime to) noexcept {
    return (to - from).count();
}

}  // namespace kyv
