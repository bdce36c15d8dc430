// Long source lists against the test server: a pull whose operands or files-from list fill more than one Request
// sends the rest in trailing Requests, the last one marked complete, and ends once every file has arrived; a
// files-from list kept on the server works without -r.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

// Puts 3,000 numbered files on the server, names them to a client program as operands or through a
// list, and checks that each arrives holding its own number. The writing loop, the lists and
// expect_all all rely on the same count and on name, so they cannot drift apart. A table of Pull
// rows drives that test, and a smaller one pushes by a list kept on the server. Both store the
// server's port before they call at, which builds addresses from it.
constexpr int many = 3000;

// 40 characters each with its folder: 3,000 of them are about 120 KB, past the 64 KB of one Request.
std::string name(int i) {
    // One letter, 37 digits and the terminating zero take 39 bytes, so the buffer has room to
    // spare.
    char text[48];
    std::snprintf(text, sizeof text, "f%037d", i);
    return text;
}

class SourceLists : public ProgramTest {
  protected:
    std::vector<std::string> login(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--password", "pw", "--config-option", "StrictHostKeyChecking no"});
        return args;
    }
    std::string at(const std::string& path) const { return "alice@127.0.0.1:" + std::to_string(port) + ":" + path; }
    void expect_all(const fs::path& folder) const {
        for (int i = 0; i < many; ++i) {
            // Stops at the first file that is absent or wrong, rather than reporting up to 3,000
            // failures.
            ASSERT_EQ(content(folder / name(i)), std::to_string(i)) << folder / name(i);
        }
    }
    std::uint16_t port = 0;
};

// The files are named one by one on the command line, by a list relative to a source folder, or by
// a list of whole paths with no source operand, where options give the host.
enum class Form { operands, list_below_source, list_alone };
struct Pull {
    const char* name;
    const char* program;
    std::vector<std::string> options;  // before the sources; "PORT" stands for the server's port
    Form form;
};

class ManySources : public SourceLists, public ::testing::WithParamInterface<Pull> {};

TEST_P(ManySources, APullOfManyOperandsOrListedPathsEnds) {
    const Pull pull = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    port = server.port;
    ASSERT_NE(port, 0);
    std::string list, paths;
    for (int i = 0; i < many; ++i) {
        put(fs::path("server/t") / name(i), std::to_string(i));
        list += name(i) + "\n";
        paths += "t/" + name(i) + "\n";
    }
    put("list", list);
    put("paths", paths);
    std::vector<std::string> args;
    // The table is built before any server has a port, so the number is filled in here. Only an
    // option equal to "PORT" is replaced, which is why "--port" stands apart from it.
    for (const std::string& option : pull.options) args.push_back(option == "PORT" ? std::to_string(port) : option);
    if (pull.form == Form::operands) {
        args.push_back(at("t/" + name(0)));
        // Only the first operand carries the user, host and port; the others start with a bare
        // colon and rely on it.
        for (int i = 1; i < many; ++i) args.push_back(":t/" + name(i));
    } else if (pull.form == Form::list_below_source) {
        args.push_back(at("t/"));
    }
    // The ksync forms leave making the destination to the program.
    if (pull.form != Form::list_below_source) fs::create_directories(dir / "d");
    args.push_back("d");
    const ProgramRun r = run(pull.program, login(args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all(dir / "d");
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, ManySources,
    ::testing::Values(Pull{"KyvOperands", "kyv", {}, Form::operands},
                      Pull{"KyvRecursiveOperands", "kyv", {"-R"}, Form::operands},
                      Pull{"KyvList",
                           "kyv",
                           {"--source-file-host=127.0.0.1", "--port", "PORT", "--user=alice", "-f", "paths"},
                           Form::list_alone},
                      Pull{"KsyncFilesFrom", "ksync", {"--files-from=list"}, Form::list_below_source},
                      Pull{"KsyncRecursiveFilesFrom", "ksync", {"-r", "--files-from=list"}, Form::list_below_source}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceLists, AListKeptOnTheServerWorksWithoutRecursion) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    port = server.port;
    ASSERT_NE(port, 0);
    for (int i = 0; i < 3; ++i) put(fs::path("src") / name(i), std::to_string(i));
    // Leaves out the middle one of three files, so its absence later shows that the list was
    // applied.
    put("server/list", name(0) + "\n" + name(2) + "\n");
    for (const char* recursive : {"", "-r"}) {
        SCOPED_TRACE(recursive);
        // Gives "pushed" and "pushed-r", so the second run cannot pass on files left by the first.
        const std::string into = std::string("pushed") + recursive;
        std::vector<std::string> args{"--files-from=:list", "src/", at(into)};
        // An empty string must not be passed on, as it would count as an argument of its own.
        if (*recursive != '\0') args.insert(args.begin(), recursive);
        const ProgramRun r = run("ksync", login(args));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(content(dir / "server" / into / name(0)), "0");
        EXPECT_EQ(content(dir / "server" / into / name(2)), "2");
        EXPECT_FALSE(fs::exists(dir / "server" / into / name(1)));
    }
}

}  // namespace
}  // namespace kyv::testing
