#include "proto/struct/environment_modifier.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

void EnvironmentVariableModifierSet::require_initialised() const {
    if (!initialised_) throw ivra::IvraIllegalStateException(std::wstring(owner));
}

void EnvironmentVariableModifierSet::init() {
    std::lock_guard lock(mutex_);
    if (initialised_) throw ivra::IvraIllegalStateException(std::wstring(owner));
    response_ = false;
    initialised_ = true;
    ivra::log_debug(owner, L"init done.");
}

void EnvironmentVariableModifierSet::add(EnvironmentVariableModifier modifier) {
    std::lock_guard lock(mutex_);
    if (!initialised_ || fixed_) throw ivra::IvraIllegalStateException(std::wstring(owner));
    ivra::log_debug(owner, L"add done cmd=%u, resp=%d, ow=%d, errorCode=%u, %ls, %ls", unsigned{modifier.command},
                    int{response_}, int{modifier.overwrite}, unsigned{modifier.error_code}, modifier.name,
                    modifier.value);
    modifiers_.push_back(std::move(modifier));
}

void EnvironmentVariableModifierSet::fix() {
    std::lock_guard lock(mutex_);
    require_initialised();
    fixed_ = true;
    ivra::log_debug(owner, L"fix done.");
}

void EnvironmentVariableModifierSet::rewind() {
    std::lock_guard lock(mutex_);
    require_initialised();
    cursor_ = modifiers_.begin();
}

bool EnvironmentVariableModifierSet::has_next() const {
    std::lock_guard lock(mutex_);
    require_initialised();
    return cursor_ != modifiers_.end();
}

EnvironmentVariableModifier EnvironmentVariableModifierSet::next() {
    std::lock_guard lock(mutex_);
    require_initialised();
    if (cursor_ == modifiers_.end()) throw ivra::IvraIllegalStateException(std::wstring(owner));
    return *cursor_++;
}

bool EnvironmentVariableModifierSet::initialised() const {
    std::lock_guard lock(mutex_);
    return initialised_;
}

bool EnvironmentVariableModifierSet::fixed() const {
    std::lock_guard lock(mutex_);
    return fixed_;
}

bool EnvironmentVariableModifierSet::response_flag() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::wstring PrivilegeSeparationUmask::to_string() const {
    return L"ps_umask[" +
           ivra::format_printf(L"%d:%04o, f=%d:%04o, d=%d:%04o", int{umask_set}, unsigned{umask}, int{file_mode_set},
                               unsigned{file_mode}, int{directory_mode_set}, unsigned{directory_mode})
               .substr(0, 100) +
           L"]";
}

}  // namespace kyv::proto
