#include "ops/framework/server/root_access.h"

#include "base/document_roots.h"
#include "runtime/text.h"

namespace kyv::ops::server {

namespace fs = std::filesystem;

std::optional<std::wstring> judged_path(const fs::path& p) {
    std::error_code ec;
    const fs::path name = p.filename();
    const fs::path resolved = name.empty() || name == "." || name == ".."
                                  ? fs::weakly_canonical(p, ec)
                                  : fs::weakly_canonical(p.parent_path(), ec) / name;
    if (ec) return std::nullopt;
    return ivra::text::from_system(resolved.string());
}

bool roots_grant(const KyvdDocumentRoots* roots, const fs::path& p, int kind) {
    if (roots == nullptr) return true;
    const auto path = judged_path(p);
    return path && roots->check_path(*path, kind, *path, false);
}

}  // namespace kyv::ops::server
