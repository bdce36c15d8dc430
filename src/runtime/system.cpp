#include "runtime/system.h"

#include "platform/environment.h"
#include "platform/filesystem.h"
#include "platform/users.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace ivra {

namespace {
constexpr std::wstring_view owner = L"ivra::_rt::IvraSystem";
}

IvraSystem& IvraSystem::get_instance() {
    static IvraSystem instance;
    return instance;
}

std::optional<std::wstring> IvraSystem::get_env(const std::wstring& name) {
    std::lock_guard lock(mutex_);
    auto found = variables_.find(name);
    if (found != variables_.end()) return found->second;
    std::optional<std::wstring> value;
    if (auto bytes = platform::environment(text::to_system(name))) value = text::from_system(*bytes);
    variables_.emplace(name, value);
    return value;
}

std::wstring IvraSystem::get_home_directory() {
    return text::from_system(platform::home_directory());
}

std::wstring IvraSystem::get_current_directory() {
    std::string cwd;
    if (int error = platform::current_directory(cwd)) throw IvraStdException(std::wstring(owner), error);
    return text::from_system(cwd);
}

std::wstring IvraSystem::get_system_directory() {
    return text::from_system(platform::system_directory());
}

std::wstring IvraSystem::get_user_directory() {
    int error = 0;
    std::wstring folder = text::from_system(platform::user_directory(error));
    if (error != 0) {
        throw IvraIOException(std::wstring(owner), L"The user's folder cannot be made: " + folder, error);
    }
    return folder;
}

std::wstring IvraSystem::get_user_name() {
    return text::from_system(platform::local_user_name());
}

}  // namespace ivra
