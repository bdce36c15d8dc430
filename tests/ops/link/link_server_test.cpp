// The serving side of link, driven by hand: the document roots decide what may be linked and where, and a refused
// record says nothing of what lies outside them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ops/link/link_operation.h"
#include "ops/link/server/link_server.h"
#include "ops/serving_fixture.h"
#include "proto/struct/header.h"
#include "runtime/log_capture.h"

namespace kyv::ops::link {
namespace {

namespace fs = std::filesystem;

class LinkServing : public ServingTest {
  protected:
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Serves `target` to `destination`, accepts every confirmation and acknowledges every result; the items sent.
    std::vector<WireItem> serve(const fs::path& target, const fs::path& destination, std::uint32_t word,
                                const LinkServer& served) {
        return ServingTest::serve(served, {.operands = {target.wstring()},
                                           .option_word = word,
                                           .current_dir = dir.wstring(),
                                           .destination = destination.wstring()});
    }
};

TEST_F(LinkServing, TheRootsMustGrantReadingTheTargetWritingTheLinkAndDeletingWhatItReplaces) {
    put(dir / "in/a", "a");
    put(dir / "in/old", "old");
    put(dir / "out/x", "x");
    put(dir / "other/y", "y");
    fs::create_directory_symlink(dir / "out", dir / "in/link");
    const std::wstring in = fs::weakly_canonical(dir / "in").wstring() + L"/";
    const std::wstring other = fs::weakly_canonical(dir / "other").wstring() + L"/";
    constexpr unsigned reading = 1u << 1, writing = 1u << 2, deleting = 1u << 4, all = reading | writing | deleting;
    struct Case {
        fs::path target, link;
        std::uint32_t word;
        unsigned kinds;
        std::size_t sent;  // 1: refused in the confirmation; 2: a result followed
        std::uint16_t reason;
    };
    const Case cases[] = {
        {dir / "out/x", dir / "in/x1", 0, all, 1, 0xAFFE},
        {dir / "in/../out/x", dir / "in/x2", 0, all, 1, 0xAFFE},  // outside once ".." is resolved
        {dir / "in/link/x", dir / "in/x3", 0, all, 1, 0xAFFE},    // or the linked directory
        {dir / "in/a", dir / "out/a", 0, all, 1, 0xAFFE},
        {dir / "in/a", dir / "in/link/a", 0, all, 1, 0xAFFE},
        {dir / "in/a", dir / "in/b", 0, reading, 1, 0xAFFE},
        // A symbolic link's relative target is judged where the link will read it.
        {"../out/x", dir / "in/s", symbolic, all, 1, 0xAFFE},
        // A hard link to a file under a root that does not go with the link's.
        {dir / "other/y", dir / "in/y", 0, all, 2, 0xA003},
        // Replacing a file deletes it.
        {dir / "in/a", dir / "in/old", force, reading | writing, 2, 0xAFFE},
        {dir / "in/a", dir / "in/new", 0, reading | writing, 2, 0},
    };
    for (const Case& c : cases) {
        KyvdDocumentRoots roots;
        roots.add_root(Below(in, c.kinds));
        roots.add_root(Below(other, all, 1));
        const LinkServer confined(&roots);
        const auto sent = serve(c.target, c.link, c.word | physical, confined);
        ASSERT_EQ(sent.size(), c.sent) << c.target << " -> " << c.link;
        EXPECT_EQ(sent.back().reason, c.reason) << c.target << " -> " << c.link;
        // A refusal by the roots writes no line; a question refused at once says nothing of what is there.
        EXPECT_EQ(lines.size(), c.reason == 0xAFFE ? 0u : 1u) << c.target << " -> " << c.link;
        if (c.sent == 1) {
            EXPECT_EQ(sent[0].option, 0) << c.target << " -> " << c.link;
        }
    }
    EXPECT_EQ(inode(dir / "in/a"), inode(dir / "in/new"));
    EXPECT_EQ(std::ifstream(dir / "in/old").get(), 'o');
    for (const char* never : {"in/x1", "in/x2", "in/x3", "out/a", "in/b", "in/s", "in/y"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / never))) << never;
}

// The serving side logs how it takes a symbolic link's target: kept as written, or joined under the current
// directory with expand-relative; and where the link will read a relative target, under the link's directory.
TEST_F(LinkServing, ASymbolicTargetIsLoggedAsItIsKeptAndWhereTheLinkReadsIt) {
    put(dir / "t", "t");
    fs::create_directory(dir / "in");
    const std::wstring d = dir.wstring();
    struct Case {
        std::uint32_t word;
        std::wstring setup, kept;
    };
    const Case cases[] = {
        {symbolic, L"setup symlink_target_expand_relative=0", L"create_target_no_deref done (path=../t)."},
        {symbolic | expand_relative, L"setup symlink_target_expand_relative=1",
         L"create_target_no_deref done (path=" + d + L"/../t)."},
    };
    for (const Case& c : cases) {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        std::error_code ignored;
        fs::remove(dir / "in/s", ignored);
        const auto sent = serve("../t", dir / "in/s", c.word | physical, server_operation());
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(log.contains(c.setup)) << c.word;
        EXPECT_TRUE(log.contains(c.kept)) << c.word;
        // A relative target kept as written is read from the link's directory.
        const bool kept = (c.word & expand_relative) == 0;
        EXPECT_EQ(log.contains(L"create_target_no_deref link_to_for_cur_dir=" + d + L"/in/s"), kept) << c.word;
        EXPECT_EQ(log.contains(L"create_target_no_deref done (path=" + d + L"/in/../t)."), kept) << c.word;
    }
}

// A hard link cannot cross file systems: the file it would have replaced stays as it was. (The test server's
// root holds no second file system, so this road is taken here.)
TEST_F(LinkServing, AFailedReplacementLeavesTheOldFile) {
    struct stat here {
    }, there{};
    if (::stat(dir.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string other = "/dev/shm/kln-target.XXXXXX";
    const int fd = ::mkstemp(other.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    put(dir / "b", "B");
    const LinkServer open;
    const auto sent = serve(other, dir / "b", force | physical, open);
    ::unlink(other.c_str());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().reason, 0xA007);
    EXPECT_EQ(std::ifstream(dir / "b").get(), 'B');
}

}  // namespace
}  // namespace kyv::ops::link
