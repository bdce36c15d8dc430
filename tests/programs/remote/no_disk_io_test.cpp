// A run without disk I/O (ksync --dry-run-spec=N:SIZE, kyv -n N:SIZE) sends N generated files of SIZE bytes from
// each source folder, whatever the folder holds, and writes nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class NoDiskIo : public ProgramTest {};

TEST_F(NoDiskIo, AGeneratedListIsSentInsteadOfTheTree) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put(dir / "src/a.txt", "hello");
    put(dir / "src/sub/b.txt", std::string(70'000, 'b'));
    const std::string src = (dir / "src").string();
    struct Case {
        const char* program;
        std::vector<std::string> args;
        fs::path destination;
    };
    const Case cases[] = {
        {"ksync", {"-r", "--stats", "--dry-run-spec=3:1000", "src/", "local-ksync"}, dir / "local-ksync"},
        {"kyv", {"-n", "3:1000", "-R", "src", "local-kyv"}, dir / "local-kyv"},
        {"kyv", {"-n", "3:1000", "-R", "src", at(server.port, "pushed")}, dir / "server/pushed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + (" " + c.args.back()));
        const ProgramRun r = run(c.program, login(c.args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(c.destination));
        std::vector<std::string> sent;
        std::istringstream record(content(dir / "_kyv.out"));
        for (std::string line; std::getline(record, line);) {
            if (line.starts_with("OK ") || line.starts_with("NG ")) sent.push_back(line.substr(line.rfind(' ') + 1));
        }
        EXPECT_EQ(sent, (std::vector<std::string>{src + "/file_nodiskio_0", src + "/file_nodiskio_1",
                                                  src + "/file_nodiskio_2"}));
        if (std::string(c.program) == "ksync") {
            EXPECT_NE(r.out.find("Total transferred file size: 3,000\n"), std::string::npos) << r.out;
        }
    }
    EXPECT_FALSE(server.wait_for("transfer chunk sizes 1000x3").empty());
}

}  // namespace
}  // namespace kyv::testing
