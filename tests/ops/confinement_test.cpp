// Every serving role of the test server stays inside its root: remote operations and transfers that name a path
// outside it, absolute, through ".." or through a link in the root, touch nothing there, while the same operations on
// absolute paths inside the root still act.
#include <sys/stat.h>

#include <map>

#include "remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConfinementTest : public RemoteTest {
  protected:
    void SetUp() override {
        RemoteTest::SetUp();
        outside = dir / "outside";
        write(outside / "keep.txt", "keep");
        write(outside / "sub/deep.txt", "deep");
        write(root / "inside.txt", "inside");
        write(dir / "cwd/local.txt", "local");
        write(dir / "cwd/tree/leaf.txt", "leaf");
        fs::create_directory_symlink(outside, root / "escape");
    }

    // Each entry below `top`: its type and mode, owner and group, and its content (a file) or link count.
    static std::map<std::string, std::string> snapshot(const fs::path& top) {
        std::map<std::string, std::string> entries;
        std::error_code ec;
        for (fs::recursive_directory_iterator e(top, ec), end; !ec && e != end; e.increment(ec)) {
            struct stat st {};
            ::lstat(e->path().c_str(), &st);
            entries[fs::relative(e->path(), top).string()] =
                std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                std::to_string(st.st_nlink) + " " + (S_ISREG(st.st_mode) ? slurp(e->path().string()) : "");
        }
        return entries;
    }

    fs::path outside;
};

TEST_F(ConfinementTest, OperationsOnPathsOutsideTheRootTouchNothingThere) {
    start_server();
    const auto expected = snapshot(outside);
    // The outside folder by its absolute path, by climbing out of the root, and through a link inside the root.
    for (const std::string& out : {outside.string(), std::string("../outside"), std::string("escape")}) {
        const std::vector<std::vector<std::string>> runs{
            {"krm", "-R", "-f", remote(out + "/sub")},
            {"krm", "-f", remote(out + "/keep.txt")},
            {"krm", "-R", "-f", remote(out)},
            {"kmkdir", "-p", remote(out + "/made/deeper")},
            {"kmkdir", remote(out + "/made")},
            {"kchmod", "700", remote(out + "/keep.txt")},
            {"kchmod", "-R", "700", remote(out)},
            {"kchown", "-R", "1234:5678", remote(out)},
            {"kmv", remote(out + "/keep.txt"), ":moved.txt"},
            {"kmv", remote("inside.txt"), ":" + out + "/keep.txt"},
            {"kln", remote(out + "/keep.txt"), ":hard-link"},
            {"kln", "-f", remote("inside.txt"), ":" + out + "/keep.txt"},
            {"ksync", "-r", "local.txt", remote(out + "/")},
            {"ksync", "-r", "--delete", "local.txt", remote(out + "/")},
            {"ksync", "-r", "tree", remote(out + "/")},
            {"ksync", "-r", "tree/", remote(out + "/pushed")},
            {"kyv", "-R", "tree", remote(out + "/")},
            {"ksync", "-r", remote(out + "/"), "pulled"},
            {"kyv", "local.txt", remote(out + "/keep.txt")},
            {"kyv", "-R", remote(out), "pulled"},
        };
        for (const auto& args : runs) {
            const ProgramRun r = run(args[0], {args.begin() + 1, args.end()});
            std::string shown;
            for (const auto& a : args) shown += a + " ";
            EXPECT_EQ(snapshot(outside), expected) << shown << "\n" << r.out << r.err;
            EXPECT_FALSE(fs::exists(dir / "cwd/pulled/keep.txt") || fs::exists(dir / "cwd/pulled/outside") ||
                         fs::exists(root / "moved.txt") || fs::exists(root / "hard-link"))
                << shown;
            // Back to the start: a run may rightly remove the link itself, or a file of the root.
            std::error_code ignored;
            fs::remove_all(dir / "cwd/pulled", ignored);
            fs::remove_all(root / "escape", ignored);
            fs::create_directory_symlink(outside, root / "escape");
            write(root / "inside.txt", "inside");
        }
        const ProgramRun listed = run("kyv-ls", {remote(out)});
        EXPECT_THAT(listed.out, Not(HasSubstr("keep.txt"))) << out;
    }
}

// "/" itself is outside: a listing shows none of the machine's folders, and nothing is made there.
TEST_F(ConfinementTest, TheFileSystemRootIsOutsideToo) {
    start_server();
    const ProgramRun listed = run("kyv-ls", {remote("/")});
    EXPECT_THAT(listed.out, Not(HasSubstr("\netc\n")));
    EXPECT_THAT(listed.out, Not(HasSubstr("\nusr\n")));
    const std::string made = "/" + dir.filename().string();
    run("kmkdir", {remote(made)});
    run("ksync", {"local.txt", remote(made)});
    EXPECT_FALSE(fs::exists(made));
    std::error_code ignored;
    fs::remove_all(made, ignored);
}

// Absolute paths and ".." that stay inside the root work as usual.
TEST_F(ConfinementTest, PathsThatStayInsideTheRootStillAct) {
    start_server();
    const std::string top = root.string();
    ProgramRun r = run("kmkdir", {remote(top + "/made")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(root / "made"));
    r = run("ksync", {"local.txt", remote("../root/made/")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp((root / "made/local.txt").string()), "local");
    r = run("ksync", {remote(top + "/inside.txt"), "pulled.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp((dir / "cwd/pulled.txt").string()), "inside");
    r = run("krm", {"-R", remote(top + "/made")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root / "made"));
}

}  // namespace
}  // namespace kyv::test
