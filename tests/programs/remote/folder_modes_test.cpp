// Folders end with the modes that the copy keeps for them, also one that shuts its owner out while the copy writes
// into it: kyv -R -p and ksync -a, locally and against the test server, pushed and pulled.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class FolderModes : public ProgramTest {};

TEST_F(FolderModes, AFolderEndsWithTheModeTheCopyKeeps) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const std::string at = "alice@127.0.0.1:" + std::to_string(server.port) + ":";
    const std::vector<std::string> login{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
    const auto make = [&](const fs::path& top) {
        put(fs::relative(top / "ro/a", dir), "a");
        put(fs::relative(top / "rw/b", dir), "b");
        ::chmod((top / "ro").c_str(), 0555);
        ::chmod((top / "rw").c_str(), 0750);
        ::chmod(top.c_str(), 0705);
    };
    make(dir / "s");
    make(dir / "server/s");

    struct Row {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        fs::path copy;  // the source's copy
    } rows[] = {
        {"kyv locally", "kyv", {"-R", "-p", "s", "d1"}, dir / "d1"},
        {"kyv pushed", "kyv", {"-R", "-p", "s", at + "d2"}, dir / "server/d2"},
        {"kyv pulled", "kyv", {"-R", "-p", at + "s", "d3"}, dir / "d3"},
        {"ksync locally", "ksync", {"-a", "s/", "d4"}, dir / "d4"},
        {"ksync pushed", "ksync", {"-a", "s/", at + "d5"}, dir / "server/d5"},
        {"ksync pulled", "ksync", {"-a", at + "s/", "d6"}, dir / "d6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.args;
        if (row.args.back().find('@') != std::string::npos ||
            row.args[row.args.size() - 2].find('@') != std::string::npos)
            args.insert(args.begin(), login.begin(), login.end());
        const ProgramRun r = run(row.program, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto mode = [](const fs::path& path) {
            struct stat s {};
            EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
            return s.st_mode & 07777;
        };
        EXPECT_EQ(mode(row.copy), 0705u);
        EXPECT_EQ(mode(row.copy / "ro"), 0555u);
        EXPECT_EQ(mode(row.copy / "rw"), 0750u);
        EXPECT_EQ(content(row.copy / "ro/a"), "a");
    }
}

}  // namespace
}  // namespace kyv::testing
