// The process's environment and the folders that the programs read their settings from.
#pragma once

#include <optional>
#include <string>

namespace ivra::platform {

// The value of an environment variable; nullopt when it is unset or empty.
std::optional<std::string> environment(const std::string& name);

// USERPROFILE, else HOME; empty when neither is set.
std::string home_directory();

// The system folder: /etc/kyv, or the folder that KYV_SYSTEM_DIR names.
std::string system_directory();

// The user's folder: _kyv under the home folder, made with mode 0700 when missing. `error` is 0 when the folder
// exists afterwards; an empty result means that there is no home folder.
std::string user_directory(int& error);

}  // namespace ivra::platform
