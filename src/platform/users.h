// Users and groups from the system's databases, and who the process runs as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ivra::platform {

std::optional<std::uint32_t> user_id(const std::string& name);
std::optional<std::uint32_t> group_id(const std::string& name);
std::optional<std::string> user_name(std::uint32_t uid);
std::optional<std::string> group_name(std::uint32_t gid);

std::uint32_t effective_user() noexcept;
std::uint32_t effective_group() noexcept;
// Privilege means effective uid 0.
inline bool privileged() noexcept {
    return effective_user() == 0;
}

// The local user: USERNAME, else USER, LOGNAME, the password database; empty when none gives a name.
std::string local_user_name();

}  // namespace ivra::platform
