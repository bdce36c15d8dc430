/*
 * Finds the settings folders through environment variables. Every lookup goes through
 * environment(), so a variable set to nothing falls back just like an unset one.
 */
#include "platform/environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/filesystem.h"

namespace ivra::platform {

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string home_directory() {
    if (auto profile = environment("USERPROFILE")) return *profile;
    return environment("HOME").value_or(std::string());
}

std::string system_directory() {
    return environment("KYV_SYSTEM_DIR").value_or("/etc/kyv");
}

std::string user_directory(int& error) {
    error = 0;
    std::string home = home_directory();
    // The error is still 0 here, so callers have to test the result for emptiness as well.
    if (home.empty()) return {};
    std::string folder = home;
    if (folder.back() != '/') folder += '/';
    folder += "_kyv";
    error = make_directory(folder, 0700);
    // The existing name may be a plain file, which is reported as ENOTDIR.
    if (error == EEXIST) {
        FileStatus status;
        error = file_status(folder, status);
        if (error == 0 && (status.mode & S_IFMT) != S_IFDIR) error = ENOTDIR;
    }
    return folder;
}

}  // namespace ivra::platform
