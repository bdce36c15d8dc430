// What the serving side asks of an operand's path on disk, none of it following a link at the end of the path.
#pragma once

#include <filesystem>

namespace kyv::ops::server {

// Existence without following links: a dangling link counts as there.
bool lexists(const std::filesystem::path& p);

// A directory, not a link to one.
bool is_real_dir(const std::filesystem::path& p);

// The path without trailing separators ("/" stays), so that "link/" names the link, not what it leads to, and
// "file/" exists (as something that is not a directory).
std::filesystem::path stripped(const std::filesystem::path& p);

}  // namespace kyv::ops::server
