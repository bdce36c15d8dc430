// The serving side of remove, driven by hand: the document roots decide what may be removed, and a refused entry
// says nothing of what lies outside them.
#include <filesystem>

#include "ops/remove/remove_operation.h"
#include "ops/remove/server/remove_server.h"
#include "ops/serving_fixture.h"

namespace kyv::ops::remove {
namespace {

namespace fs = std::filesystem;

constexpr unsigned deleting = 1u << 4;

class RemoveServing : public ServingTest {
  protected:
    // Serves `operand`, accepts every question and acknowledges every result; the items sent.
    std::vector<WireItem> serve(const fs::path& operand, std::uint32_t word, const RemoveServer& served) {
        return ServingTest::serve(served,
                                  {.operands = {operand.wstring()}, .option_word = word, .current_dir = dir.wstring()});
    }
};

TEST_F(RemoveServing, TheRootsMustGrantDeletingEachEntryAndEachEmptiedDirectory) {
    put(dir / "in/a");
    put(dir / "out/b");
    put(dir / "in/link/b2");
    put(dir / "in/d/c");
    fs::remove_all(dir / "in/link");
    fs::create_directory_symlink(dir / "out", dir / "in/link");
    const std::wstring in = fs::weakly_canonical(dir / "in").wstring() + L"/";
    const std::wstring in_d = fs::weakly_canonical(dir / "in/d").wstring() + L"/";
    struct Case {
        fs::path operand;
        std::wstring top;
        std::uint32_t word;
        std::uint16_t reason;  // of the first item sent
        std::size_t lines;
    };
    const Case cases[] = {
        {dir / "out/b", in, 0, 0xAFFE, 0},
        {dir / "in/../out/b", in, 0, 0xAFFE, 0},  // outside once ".." is resolved
        {dir / "in/link/b", in, 0, 0xAFFE, 0},    // or the linked directory
        {dir / "in/a", in, 0, 0, 1},
        // The roots grant deleting what is below d, not d: its file goes, the emptied d stays.
        {dir / "in/d", in_d, recursive, 0, 1},
    };
    for (const Case& c : cases) {
        KyvdDocumentRoots roots;
        roots.add_root(Below(c.top, deleting));  // deleting below one folder, and nothing else
        const RemoveServer confined(&roots);
        const auto sent = serve(c.operand, c.word, confined);
        ASSERT_FALSE(sent.empty()) << c.operand;
        EXPECT_EQ(sent.front().reason, c.reason) << c.operand;
        // A refusal by the roots writes no line, and its question says nothing of what is there.
        EXPECT_EQ(lines.size(), c.lines) << c.operand;
        if (c.reason != 0) {
            EXPECT_EQ(sent.size(), 1u) << c.operand;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "out/b"));
    EXPECT_FALSE(fs::exists(dir / "in/a"));
    EXPECT_FALSE(fs::exists(dir / "in/d/c"));
    EXPECT_TRUE(fs::is_directory(dir / "in/d"));
    // Without roots the same server removes the directory it empties.
    put(dir / "in/d/c");
    serve(dir / "in/d", recursive, RemoveServer());
    EXPECT_FALSE(fs::exists(dir / "in/d"));
}

}  // namespace
}  // namespace kyv::ops::remove
