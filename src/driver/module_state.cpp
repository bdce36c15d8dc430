#include "driver/module_state.h"

#include "base/exception.h"

namespace kyv {

void KyvdModuleState::set(std::uint32_t state) {
    std::lock_guard lock(mutex_);
    const bool allowed = [&] {
        switch (state) {
            case active:
                return state_ == not_started || state_ == active || state_ == paused;
            case paused:
                return state_ == not_started || state_ == active;
            case state_3:
                return state_ == active || state_ == state_3;
            default:
                return true;
        }
    }();
    if (!allowed) {
        throw KyvdException(std::wstring(class_name));
    }
    state_ = state;
}

std::uint32_t KyvdModuleState::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace kyv
