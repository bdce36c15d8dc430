// The one document root of the test server: every path that a serving role touches must lie in the --root tree,
// as a server's document roots confine its users. Paths are judged as the file system will see them: relative ones
// from the root, with "..", "." and the links of their directories resolved, while the last name is taken as
// named, since removing, renaming or linking acts on a link itself.
#pragma once

#include <filesystem>
#include <memory>

#include "base/document_roots.h"

namespace kyv::test_server {

class ConfinedRoot final : public KyvdDocumentRoot {
  public:
    // `root` must name an existing directory; it is resolved once, here.
    explicit ConfinedRoot(const std::filesystem::path& root);

    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<ConfinedRoot>(*this); }
    bool contains(std::wstring_view path, std::uint16_t& reason) const override;
    bool grants(std::wstring_view file, int kind, std::wstring_view path, bool flag) const override;
    bool is_compatible_with(const KyvdDocumentRoot& other) const override;
    void apply(std::int64_t) override {}

  private:
    std::filesystem::path root_;
};

// Document roots that hold just `root`.
KyvdDocumentRoots confined_to(const std::filesystem::path& root);

}  // namespace kyv::test_server
