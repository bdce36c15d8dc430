// A run that ends "No such file or directory" names the operand that was not found: a local source or the folder
// of a local destination, which the client checked, or the remote operand the server answered about. A file that
// failed so names itself on its own line, and the summary line then names no operand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class MissingPaths : public ProgramTest {};

TEST_F(MissingPaths, TheSummaryLineNamesWhatWasNotFound) {
    put("f", "x");
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "ro");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    fs::create_directories(dir / "server" / "tree");
    const std::string remote = "127.0.0.1:";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"kyv", {"nonexist", "d"}, "kyv: No such file or directory : 'nonexist'\n", 90},
        {"ksync", {"nonexist", "d"}, "ksync: No such file or directory : 'nonexist'\n", 23},
        {"kyv", {"gone1", "gone2", "d"}, "kyv: No such file or directory : 'gone1', 'gone2'\n", 90},
        {"kyv", {"-R", "f", "ro/sub/f"}, "kyv: No such file or directory : 'ro/sub/f'\n", 90},
        {"kyv", {"nonexist", at(server.port, "up")}, "kyv: No such file or directory : 'nonexist'\n", 90},
        {"kyv",
         {at(server.port, "nonexist"), "here"},
         "kyv: No such file or directory : '" + remote + "nonexist'\n",
         90},
        {"ksync",
         {at(server.port, "nonexist"), "here"},
         "ksync: No such file or directory : '" + remote + "nonexist'\n",
         23},
        {"kyv", {"f", at(server.port, "no/sub/f")}, "kyv: No such file or directory : '" + remote + "no/sub/f'\n", 90},
        {"krm", {at(server.port, "missing")}, "krm: No such file or directory : '" + remote + "missing'\n", 90},
        {"ksync", {"nonexist", "f", "d"}, "ksync: No such file or directory\n", 23},
        {"ksync", {"-T", "/nonexistent-temp", "f", at(server.port, "up")}, "ksync: No such file or directory\n", 23},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(c.program, login(c.args));
        EXPECT_EQ(r.status, c.status) << c.program << " " << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.program << " " << c.args.front() << ": " << r.err;
        EXPECT_EQ(r.err.find(c.program + ": No such file or directory"), r.err.rfind(c.program + ": No such file"))
            << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "here"));
}

}  // namespace
}  // namespace kyv::testing
