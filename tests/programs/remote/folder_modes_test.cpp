// Folders end with the modes and times that the copy keeps for them, also one that shuts its owner out while the
// copy writes into it: kyv -R -p and ksync -a, locally and against the test server, pushed and pulled.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class FolderModes : public ProgramTest {
  protected:
    struct Row {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        fs::path copy;  // the source's copy
    };

    void SetUp() override {
        ProgramTest::SetUp();
        server = std::make_unique<test::ServerProcess>(dir / "server",
                                                       std::vector<std::string>{"--user", "alice", "--password", "pw"});
        ASSERT_NE(server->port, 0);
        remote = at(server->port, "");
    }
    void TearDown() override {
        server.reset();
        ProgramTest::TearDown();
    }

    // The six copies of "s" (locally, and "server/s" when pulled) into d1 to d6.
    std::vector<Row> rows() const {
        return {
            {"kyv locally", "kyv", {"-R", "-p", "s", "d1"}, dir / "d1"},
            {"kyv pushed", "kyv", {"-R", "-p", "s", remote + "d2"}, dir / "server/d2"},
            {"kyv pulled", "kyv", {"-R", "-p", remote + "s", "d3"}, dir / "d3"},
            {"ksync locally", "ksync", {"-a", "s/", "d4"}, dir / "d4"},
            {"ksync pushed", "ksync", {"-a", "s/", remote + "d5"}, dir / "server/d5"},
            {"ksync pulled", "ksync", {"-a", remote + "s/", "d6"}, dir / "d6"},
        };
    }

    ProgramRun copy(const Row& row) {
        const bool pushed_or_pulled = row.args.back().find('@') != std::string::npos ||
                                      row.args[row.args.size() - 2].find('@') != std::string::npos;
        return run(row.program, pushed_or_pulled ? login(row.args) : row.args);
    }

    static struct stat status(const fs::path& path) {
        struct stat s {};
        EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
        return s;
    }

    std::unique_ptr<test::ServerProcess> server;
    std::string remote;  // the server's root as an operand prefix
};

TEST_F(FolderModes, AFolderEndsWithTheModeTheCopyKeeps) {
    const auto make = [&](const fs::path& top) {
        put(fs::relative(top / "ro/a", dir), "a");
        put(fs::relative(top / "rw/b", dir), "b");
        ::chmod((top / "ro").c_str(), 0555);
        ::chmod((top / "rw").c_str(), 0750);
        ::chmod(top.c_str(), 0705);
    };
    make(dir / "s");
    make(dir / "server/s");

    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        const ProgramRun r = copy(row);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto mode = [](const fs::path& path) { return status(path).st_mode & 07777; };
        EXPECT_EQ(mode(row.copy), 0705u);
        EXPECT_EQ(mode(row.copy / "ro"), 0555u);
        EXPECT_EQ(mode(row.copy / "rw"), 0750u);
        EXPECT_EQ(content(row.copy / "ro/a"), "a");
    }
}

// Placing an entry in a folder moves the folder's modification time: the folders' times land after their last
// entry, whether a folder holds files, folders, both or nothing.
TEST_F(FolderModes, AFolderEndsWithTheTimesOfItsSource) {
    // Each entry its own time, to the nanosecond, so that no time stands in for another.
    const std::vector<std::string> folders{"", "d", "d/e", "d/e/x", "k"};
    const std::vector<std::string> files{"g", "d/h", "d/e/f", "d/e/x/y", "d/e/x/z"};
    const auto when = [](std::size_t n) {
        const auto k = static_cast<long>(n);
        return timespec{.tv_sec = 1577836800 + k * 86400, .tv_nsec = 1000 + 7 * k};
    };
    const auto make = [&](const fs::path& top) {
        for (const auto& file : files) put(fs::relative(top / file, dir), file);
        fs::create_directories(top / "k");
        // Deepest first, so that setting a folder's times does not move its parent's.
        for (std::size_t n = folders.size() + files.size(); n-- > 0;) {
            const fs::path entry = top / (n < folders.size() ? folders[n] : files[n - folders.size()]);
            const timespec times[2] = {when(n), when(n)};
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
        }
    };
    make(dir / "s");
    make(dir / "server/s");
    fs::create_directory(dir / "into");

    std::vector<Row> table = rows();
    table.push_back({"kyv into a folder", "kyv", {"-R", "-p", "s", "into"}, dir / "into/s"});
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const ProgramRun r = copy(row);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (std::size_t n = 0; n < folders.size() + files.size(); ++n) {
            const fs::path entry = row.copy / (n < folders.size() ? folders[n] : files[n - folders.size()]);
            const struct stat s = status(entry);
            EXPECT_EQ(s.st_mtim.tv_sec, when(n).tv_sec) << entry;
            EXPECT_EQ(s.st_mtim.tv_nsec, when(n).tv_nsec) << entry;
        }
        EXPECT_EQ(content(row.copy / "d/e/x/z"), "d/e/x/z");
    }
}

}  // namespace
}  // namespace kyv::testing
