// The run state of one worker module, by which its manager pauses and resumes it. Any thread may call either
// operation; the mutex guards the word.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace kyv {

class KyvdModuleState {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdModuleState";

    static constexpr std::uint32_t not_started = 0;
    static constexpr std::uint32_t active = 1;
    static constexpr std::uint32_t paused = 2;
    static constexpr std::uint32_t state_3 = 3;

    // Active is entered from not started, active or paused; paused from not started or active; state 3 from
    // active or itself. Any other value is always taken. A refused change throws KyvdException and keeps the word.
    void set(std::uint32_t state);
    std::uint32_t get() const;

  private:
    mutable std::mutex mutex_;
    std::uint32_t state_ = not_started;
};

}  // namespace kyv
