#include "base/document_roots.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

// A root that holds the paths under its prefix and is compatible with roots of the same group.
struct PrefixRoot : KyvdDocumentRoot {
    std::wstring prefix;
    int group;
    PrefixRoot(std::wstring p, int g) : prefix(std::move(p)), group(g) {}
    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<PrefixRoot>(*this); }
    bool contains(std::wstring_view path, std::uint16_t&) const override { return path.starts_with(prefix); }
    bool grants(std::wstring_view file, int, std::wstring_view, bool) const override {
        return file.starts_with(prefix);
    }
    bool is_compatible_with(const KyvdDocumentRoot& other) const override {
        return group == dynamic_cast<const PrefixRoot&>(other).group;
    }
    void apply(std::int64_t) override {}
};

TEST(DocumentRoots, EmptyListPassesEverything) {
    KyvdDocumentRoots roots;
    std::uint16_t reason = 77;
    EXPECT_TRUE(roots.check_path(L"/anything", 4, L"/anything", false));
    EXPECT_TRUE(roots.check_pair(L"/a", L"/b", reason, false));
    EXPECT_EQ(reason, 77);
}

TEST(DocumentRoots, PairsAndPathsAgainstRoots) {
    KyvdDocumentRoots roots;
    roots.add_root(PrefixRoot(L"/srv/a", 1));
    roots.add_root(PrefixRoot(L"/srv/b", 1));
    roots.add_root(PrefixRoot(L"/srv/c", 2));
    KyvdDocumentRoots copy = roots;
    ASSERT_EQ(copy.size(), 3u);
    std::uint16_t reason = 0;
    EXPECT_TRUE(copy.check_pair(L"/srv/a/x", L"/srv/b/y", reason, false));
    EXPECT_FALSE(copy.check_pair(L"/srv/a/x", L"/srv/c/y", reason, false));
    EXPECT_EQ(reason, KyvdDocumentRoots::incompatible_roots);
    EXPECT_FALSE(copy.check_pair(L"/srv/a/x", L"/etc/passwd", reason, false));
    EXPECT_EQ(reason, KyvdDocumentRoots::outside_every_root);
    EXPECT_TRUE(copy.check_path(L"/srv/c/z", 1, L"/srv/c/z", false));
    EXPECT_FALSE(copy.check_path(L"/tmp/z", 1, L"/tmp/z", false));
}

}  // namespace
}  // namespace kyv
