#include "confined_root.h"

#include <system_error>

#include "runtime/text.h"

namespace kyv::test_server {

namespace fs = std::filesystem;

ConfinedRoot::ConfinedRoot(const fs::path& root) : root_(fs::canonical(fs::absolute(root))) {}

bool ConfinedRoot::contains(std::wstring_view path, std::uint16_t& reason) const {
    if (path.empty()) {
        reason = KyvdDocumentRoots::outside_every_root;
        return false;
    }
    const fs::path given = ivra::text::to_system(std::wstring(path));
    const fs::path whole = given.is_absolute() ? given : root_ / given;
    const fs::path name = whole.filename();
    std::error_code ec;
    const fs::path judged = name.empty() || name == "." || name == ".."
                                ? fs::weakly_canonical(whole, ec)
                                : fs::weakly_canonical(whole.parent_path(), ec) / name;
    if (!ec) {
        // Below the root, or the root itself: no step of the relative form climbs out.
        const fs::path inside = judged.lexically_relative(root_);
        if (!inside.empty() && *inside.begin() != "..") return true;
    }
    reason = KyvdDocumentRoots::outside_every_root;
    return false;
}

bool ConfinedRoot::grants(std::wstring_view file, int, std::wstring_view path, bool) const {
    std::uint16_t reason = 0;
    return contains(file, reason) && (path.empty() || path == file || contains(path, reason));
}

bool ConfinedRoot::is_compatible_with(const KyvdDocumentRoot& other) const {
    const auto* confined = dynamic_cast<const ConfinedRoot*>(&other);
    return confined != nullptr && confined->root_ == root_;
}

KyvdDocumentRoots confined_to(const fs::path& root) {
    KyvdDocumentRoots roots;
    roots.add_root(ConfinedRoot(root));
    return roots;
}

}  // namespace kyv::test_server
