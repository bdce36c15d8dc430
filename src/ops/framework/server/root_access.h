// How the document roots judge an entry that an operation renames, links or removes: the path with its
// directories' links and ".." resolved and the entry as named, since the operation acts on a link itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::server {

// The path as the roots judge it; none when it cannot be resolved.
std::optional<std::wstring> judged_path(const std::filesystem::path& p);

// Whether the roots grant the access `kind` to `p`; true without roots. A path that cannot be resolved is refused.
bool roots_grant(const KyvdDocumentRoots* roots, const std::filesystem::path& p, int kind);

}  // namespace kyv::ops::server
