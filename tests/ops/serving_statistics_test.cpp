// The serving side's application statistics row of each remote operation, against the test server.
#include "remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;

class ServingStatisticsTest : public RemoteTest {};

// Each operation's row names the serving role, with the client as the remote host and the entries the server
// completed, directories apart; a change of owner and a change of mode are both "chattr" here.
TEST_F(ServingStatisticsTest, EachOperationWritesItsRowNamedForTheServingRole) {
    const std::string r = root.string();
    write(root / "f");
    write(root / "gone");
    const fs::path log = dir / "srv/stats";
    start_server({"--stat-log-file", log.string()});
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        unsigned code;
        std::string name;
        std::string counts;  // ", files, directories,"
    };
    const Case cases[] = {
        {"krm", {remote(r + "/gone")}, 2, "remove", ", 1, 0,"},
        {"kmv", {remote(r + "/f"), ":" + r + "/g"}, 5, "rename", ", 1, 0,"},
        {"kmkdir", {remote(r + "/d")}, 6, "mkd", ", 0, 1,"},
        {"kchown", {std::to_string(::getuid()), remote(r + "/g")}, 10, "chattr", ", 1, 0,"},
        {"kchmod", {"0600", remote(r + "/g")}, 10, "chattr", ", 1, 0,"},
        {"kyv-ls", {remote(r)}, 3, "listraw", ", 0, 0,"},
        {"kpwd", {"alice@127.0.0.1:" + std::to_string(server->port)}, 7, "pwd", ", 0, 0,"},
        {"kln", {remote(r + "/g"), ":" + r + "/h"}, 11, "link", ", 1, 0,"},
    };
    unsigned session = 0;
    for (const Case& c : cases) {
        const ProgramRun run_of = run(c.program, c.arguments);
        EXPECT_EQ(run_of.status, 0) << c.program << ": " << run_of.err;
        // The row is written before the server reports the operation's end.
        const std::string end =
            "session " + std::to_string(++session) + " operation " + std::to_string(c.code) + " reason=0000";
        ASSERT_NE(server->wait_for(end), "") << c.program;
    }
    std::istringstream rows(slurp(log.string() + ".application"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    EXPECT_TRUE(lines[0].starts_with("Start Date_Time, End Date_Time, Exit, Remote Host, User, Application,"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].program);
        EXPECT_THAT(lines[i + 1], HasSubstr(", 0000, 127.0.0.1, alice, " + cases[i].name + " ["));
        EXPECT_THAT(lines[i + 1], HasSubstr(", 0" + cases[i].counts));  // no payload
    }
}

}  // namespace
}  // namespace kyv::test
