// kmkdir against the test server: the directories really appear, and the record says how each one went.
#include <algorithm>

#include "../remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class KmkdirTest : public RemoteTest {};

TEST_F(KmkdirTest, MakesEachDirectoryAndReportsOneThatExists) {
    fs::create_directories(root / "a");
    start_server();
    const std::string a = (root / "a").string(), b = (root / "b").string(), cd = (root / "c/d").string();
    ProgramRun r = run("kmkdir", {remote(a)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmkdir: File already exists\n");
    EXPECT_EQ(r.record.back(), "EXIT 1 REASON A002");

    // "Not made" replaces "already there" as the run's reason, and has no summary line; the directory not made
    // names itself.
    r = run("kmkdir", {remote(a), ":" + b, ":" + cd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmkdir: \"" + cd + "\" failed : Directory not created (NG 2C05)\n");
    const std::string host = "127.0.0.1:" + std::to_string(server->port) + ":";
    EXPECT_EQ(r.record, (std::vector<std::string>{"DIR0 " + host + a, "DIR1 " + host + b, "DIR2 " + host + cd,
                                                  "OK A002 DC 00000001 " + a, "OK 0000 DC 00000002 " + b,
                                                  "NG 2C05 DC 00000003 " + cd, "EXIT 1 REASON 2C05"}));
    EXPECT_TRUE(fs::is_directory(root / "b"));
    EXPECT_FALSE(fs::exists(root / "c"));
    EXPECT_NE(server->wait_for("operation 6 options=00000000"), "");
}

// The Requests the client sent during the operation, in order, as the server traced them.
std::vector<std::string> trailing_requests(ServerProcess& server) {
    EXPECT_NE(server.wait_for("operation 6 reason="), "");
    std::vector<std::string> trail;
    for (const std::string& l : server.lines_with(" request ")) {
        const std::size_t at = l.find("request ");
        if (l.compare(at, 14, "request paths=") == 0 || l.compare(at, 15, "request module ") == 0)
            trail.push_back(l.substr(at));
    }
    return trail;
}

TEST_F(KmkdirTest, TwoDirectoriesTravelInOneCompleteList) {
    fs::create_directories(root / "a");
    start_server();
    const ProgramRun r = run("kmkdir", {remote("a"), ":b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmkdir: File already exists\n");
    const std::string host = "127.0.0.1:" + std::to_string(server->port) + ":";
    EXPECT_EQ(r.record, (std::vector<std::string>{"DIR0 " + host + "a", "DIR1 " + host + "b", "OK A002 DC 00000001 a",
                                                  "OK 0000 DC 00000002 b", "EXIT 1 REASON A002"}));
    EXPECT_TRUE(fs::is_directory(root / "b"));
    // The list body (81), flagged complete, with "a" and "b" and its padding.
    EXPECT_THAT(server->wait_for("request bytes "), HasSubstr("0600038100000001000001610000000162000000000000"));
    // Nothing follows but the responder's end.
    EXPECT_EQ(trailing_requests(*server), (std::vector<std::string>{"request module 1 finished"}));
}

// The statistics row names the program and counts the directories it made.
TEST_F(KmkdirTest, TheStatisticsRowCountsTheMadeDirectories) {
    start_server();
    const std::string log = (dir / "stat").string();
    const ProgramRun r =
        run("kmkdir", {"--stat-log-file", log, remote((root / "a").string()), ":" + (root / "b").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string rows = slurp(log + ".application");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
    EXPECT_THAT(rows, HasSubstr(", 0000, 127.0.0.1, alice, kmkdir ["));
    EXPECT_THAT(rows, HasSubstr(", 0, 0, 2, "));  // no payload, no file, two directories
}

TEST_F(KmkdirTest, AMissingParentFailsWithoutParentsAndIsMadeWithThem) {
    start_server();
    const std::string deep = (root / "p/q/r").string();
    ProgramRun r = run("kmkdir", {remote(deep)});
    EXPECT_EQ(r.status, 1);
    // "Not created" has no summary line, only the line of the directory.
    EXPECT_EQ(r.err, "kmkdir: \"" + deep + "\" failed : Directory not created (NG 2C05)\n");
    EXPECT_EQ(r.record.at(1), "NG 2C05 DC 00000001 " + deep);
    EXPECT_EQ(r.record.back(), "EXIT 1 REASON 2C05");
    EXPECT_FALSE(fs::exists(root / "p"));

    r = run("kmkdir", {"-p", remote(deep)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record, (std::vector<std::string>{"DIR 127.0.0.1:" + std::to_string(server->port) + ":" + deep,
                                                  "OK 0000 DC 00000001 " + deep, "EXIT 0 REASON 0000"}));
    EXPECT_TRUE(fs::is_directory(root / "p/q/r"));
    EXPECT_NE(server->wait_for("operation 6 options=00000001"), "");

    // Even with -p an existing directory is "already there", and one named twice is made once.
    const std::string n = (root / "n").string();
    r = run("kmkdir", {"-p", remote(deep), ":" + n, ":" + n});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmkdir: File already exists\n");
    EXPECT_EQ(std::vector<std::string>(r.record.begin() + 3, r.record.end()),
              (std::vector<std::string>{"OK A002 DC 00000001 " + deep, "OK 0000 DC 00000002 " + n,
                                        "OK A002 DC 00000003 " + n, "EXIT 1 REASON A002"}));
}

TEST_F(KmkdirTest, TwoThousandLongOperandsGoInTrailingRequests) {
    std::vector<std::string> args;
    std::vector<fs::path> dirs;
    start_server();
    for (int i = 0; i < 2000; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "many/%095d", i);  // 100 bytes
        dirs.push_back(root / name);
        args.push_back(i == 0 ? remote(dirs.back().string()) : ":" + dirs.back().string());
    }
    fs::create_directories(root / "many");
    const ProgramRun r = run("kmkdir", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count_if(r.record.begin(), r.record.end(),
                            [](const std::string& l) { return l.starts_with("OK 0000 DC "); }),
              2000);
    EXPECT_TRUE(std::all_of(dirs.begin(), dirs.end(), [](const fs::path& d) { return fs::is_directory(d); }));
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    // Several trailing lists, only the last flagged complete, then the target supplier's end, then the responder's.
    const std::vector<std::string> trail = trailing_requests(*server);
    ASSERT_GE(trail.size(), 4u);
    for (std::size_t i = 0; i + 3 < trail.size(); ++i) EXPECT_THAT(trail[i], EndsWith(" complete=0")) << i;
    EXPECT_THAT(trail[trail.size() - 3], EndsWith(" complete=1"));
    EXPECT_EQ(trail[trail.size() - 2], "request module 2 finished");
    EXPECT_EQ(trail.back(), "request module 1 finished");
}

TEST_F(KmkdirTest, OverflowAgainstAnOldServerFailsTheNegotiation) {
    start_server({"--version", "1.1"});
    std::vector<std::string> args;
    for (int i = 0; i < 2000; ++i) {
        const std::string d = (root / (std::to_string(i) + std::string(96, 'x'))).string();
        args.push_back(i == 0 ? remote(d) : ":" + d);
    }
    const ProgramRun r = run("kmkdir", args);
    EXPECT_EQ(r.status, 79);
    EXPECT_EQ(r.err, "kmkdir: Feature incompatible\n");
    EXPECT_EQ(r.record.back(), "EXIT 79 REASON BFF8");
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
}

TEST_F(KmkdirTest, UsageErrorsAndReports) {
    ProgramRun r = run("kmkdir", {});
    EXPECT_EQ(r.status, 181);
    EXPECT_EQ(r.err, "kmkdir: missing directory operand\n");
    r = run("kmkdir", {"a"});
    EXPECT_EQ(r.status, 181);
    EXPECT_THAT(r.err, HasSubstr("kmkdir: setup input properties : Invalid input"));
    EXPECT_EQ(run("kmkdir", {"--port=70000", "u@h1:/x"}).err, "kmkdir: invalid value of option -- port\n");
    // A directory too long for the 16-bit length of a list item is refused before anything is sent (port 1 would
    // give 71), never cut.
    const std::string long_name(65523, 'd');
    r = run("kmkdir", {"u@127.0.0.1:1:a", ":" + long_name});
    EXPECT_EQ(r.status, 181);
    EXPECT_EQ(r.err, "kmkdir: invalid directory path : '" + long_name + "'\n");
    const ProgramRun help = run("kmkdir", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: kmkdir [OPTION]... [USER@]HOST[:PORT]:DIRECTORY [:DIRECTORY]...\n"));
    EXPECT_THAT(help.out, HasSubstr("options.\n\n"));
    const ProgramRun more = run("kmkdir", {"-hh"});
    EXPECT_THAT(more.out, HasSubstr("200MB, or \n                              D(DEFAULT)\n\nWS/WSS options:"));
    const ProgramRun test = run("kmkdir", {"--config-test", "-p", "--remotehost=h1", "--remoteport=2000", "/x"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_THAT(test.out, HasSubstr(" h1:2000:/x\n"));
    EXPECT_THAT(test.out, HasSubstr(" parents        : enable\n"));
}

}  // namespace
}  // namespace kyv::test
