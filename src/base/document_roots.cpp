/*
 * Keeps an owned list of document roots and answers checks by asking them in insertion order.
 * Copying a list clones its roots, as adding one does. An empty list means no confinement, so each
 * check tests for it first; without that test its loop would find no root and refuse.
 */
#include "base/document_roots.h"

namespace kyv {

KyvdDocumentRoots::KyvdDocumentRoots(const KyvdDocumentRoots& other) : NotSharedData(other) {
    for (const auto& root : other.roots_) roots_.push_back(root->clone());
}

KyvdDocumentRoots& KyvdDocumentRoots::operator=(const KyvdDocumentRoots& other) {
    if (this != &other) {
        // Cloning into a temporary first leaves roots_ intact if a clone throws.
        KyvdDocumentRoots copy(other);
        roots_ = std::move(copy.roots_);
    }
    return *this;
}

void KyvdDocumentRoots::add_root(const KyvdDocumentRoot& root) {
    roots_.push_back(root.clone());
}

void KyvdDocumentRoots::apply_to_roots(std::int64_t value) {
    for (const auto& root : roots_) root->apply(value);
}

bool KyvdDocumentRoots::check_pair(std::wstring_view a, std::wstring_view b, std::uint16_t& reason,
                                   bool /*flag*/) const {
    if (roots_.empty()) return true;
    const KyvdDocumentRoot* root_a = nullptr;
    const KyvdDocumentRoot* root_b = nullptr;
    for (const auto& root : roots_) {
        std::uint16_t ignored = 0;
        // The first root containing a path is kept, even if later ones contain it too. With a in
        // R1 and R2 but b only in R2, R1 is asked about R2.
        if (!root_a && root->contains(a, ignored)) root_a = root.get();
        if (!root_b && root->contains(b, ignored)) root_b = root.get();
        if (root_a && root_b) break;
    }
    if (!root_a || !root_b) {
        reason = outside_every_root;
        return false;
    }
    // Also asked when both paths lie in one root, which then judges itself.
    if (root_a->is_compatible_with(*root_b)) return true;
    reason = incompatible_roots;
    return false;
}

bool KyvdDocumentRoots::check_path(std::wstring_view file, int kind, std::wstring_view path, bool flag) const {
    if (roots_.empty()) return true;
    for (const auto& root : roots_) {
        if (root->grants(file, kind, path, flag)) return true;
    }
    return false;
}

void KyvdDocumentRoots::take_home(std::wstring_view home) {
    for (const auto& root : roots_) root->take_home(home);
}

bool KyvdDocumentRoots::accepts_home(std::wstring_view home, std::uint32_t word) const {
    if (roots_.empty()) return true;
    for (const auto& root : roots_) {
        if (root->accepts_home(home, word)) return true;
    }
    return false;
}

}  // namespace kyv
