// The program of example/remote_commands_example.cpp, written to the library's public interface of the remote
// operations, lists, prints the working directory, removes and links on the test server through the commands it
// makes from its command properties. It checks its listeners, exit statuses, reasons and the providers' refusals
// itself (each miss is a FAIL line and counts in its exit status); here its output records and what it heard are
// checked against the records each operation writes, and the server's tree against what was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "server/login/server_process.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class RemoteCommandsExample : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"server/served", "server/gone/sub", "server/links", "home"})
            fs::create_directories(dir / d);
        for (const char* f :
             {"served/c.txt", "served/d.txt", "gone/x.txt", "gone/sub/z.txt", "gone/sub/keep.txt", "links/taken"})
            std::ofstream(fs::path(dir / "server") / f) << f;
    }

    // The lines of the run `run` that begin with `kind` ("record", "heard"), without the two words.
    std::vector<std::string> of(const std::string& run, const std::string& kind) const {
        std::vector<std::string> out;
        const std::string head = run + " " + kind + " ";
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(head)) out.push_back(line.substr(head.size()));
        return out;
    }

    kyv_test::TempDir dir;
    std::string output;
};

TEST_F(RemoteCommandsExample, RunsEachOperationThroughItsCommandAndRecordsWhatItsPartsSay) {
    std::string p;
    {
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
        ASSERT_NE(server.port, 0);
        p = std::to_string(server.port);
        const char* bin = std::getenv("KYV_BIN");
        const std::string program = std::string(bin ? bin : "bin") + "/kyv_remote_commands_example";
        const std::string command = "cd '" + dir.path() + "' && HOME='" + dir.path() + "/home' USERPROFILE= '" +
                                    program + "' " + p + " alice pw > out.txt 2> err.txt";
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "out.txt");
        output.assign(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    const std::string at = "127.0.0.1:" + p;

    // A program's output listener takes the paths in place of the FILE lines; the record keeps the EXIT line.
    EXPECT_EQ(of("ls", "record"), (Lines{"EXIT 0 REASON 0000"}));
    EXPECT_EQ(of("ls", "heard"),
              (Lines{"on_target 0 127.0.0.1 " + p + " [served]", "on_target 1 127.0.0.1 " + p + " [served/c.txt]",
                     "on_begin 0", "on_completed 0"}));
    EXPECT_EQ(of("ls2", "record"),
              (Lines{"FILE0 " + at + ":served", "FILE1 " + at + ":served/c.txt", "EXIT 0 REASON 0000"}));
    // No path: the listener hears one empty path, the record one FILE line with the server alone.
    EXPECT_EQ(of("ls0", "heard"), (Lines{"on_target 0 127.0.0.1 " + p + " []", "text [ls]"}));
    EXPECT_EQ(of("ls3", "record"), (Lines{"FILE " + at, "EXIT 0 REASON 0000"}));
    EXPECT_EQ(of("lsfail", "record"), (Lines{"FILE 127.0.0.1:1", "EXIT 71 REASON B002"}));

    EXPECT_EQ(of("pwd", "record"), (Lines{"EXIT 0 REASON 0000"}));
    const auto heard_pwd = of("pwd", "heard");
    ASSERT_EQ(heard_pwd.size(), 3u) << output;
    EXPECT_EQ(heard_pwd[0], "on_begin 0");
    EXPECT_EQ(heard_pwd[1], "on_completed 0");
    EXPECT_TRUE(heard_pwd[2].starts_with("text [/") && heard_pwd[2].ends_with("/server]")) << heard_pwd[2];

    // Removal with every listener: the targets, the questions (a directory as it is entered and as it is left), the
    // result of each entry by the kind of its line, and a declined file with its reason in its event.
    EXPECT_EQ(of("rm", "record"), (Lines{"EXIT 90 REASON 2C03"}));
    const auto rm = of("rm", "heard");
    for (const std::string& expected :
         {"on_target 0 127.0.0.1 " + p + " [gone/x.txt]", "on_target 1 127.0.0.1 " + p + " [gone/sub]",
          std::string("confirm [x.txt] 0000"), std::string("confirm [./] 1100"), std::string("confirm [./] 1010"),
          std::string("confirm [./keep.txt] 0000"), std::string("FR completed 0 1 OK 0 [x.txt]"),
          std::string("DE completed 1 2 OK 0 [./]"), std::string("FR rejected 1 3 OK 11267 [./keep.txt]"),
          std::string("file_on_rejected 1 3 [./keep.txt] 11267"), std::string("file_on_completed 0 1 [x.txt] 0")})
        EXPECT_THAT(rm, ::testing::Contains(expected)) << output;
    EXPECT_FALSE(fs::exists(dir / "server/gone/x.txt"));
    EXPECT_FALSE(fs::exists(dir / "server/gone/sub/z.txt"));
    EXPECT_TRUE(fs::exists(dir / "server/gone/sub/keep.txt"));
    EXPECT_EQ(of("rm1", "record"), (Lines{"TARGET " + at + ":gone/none.txt", "EXIT 90 REASON A001"}));

    // Linking: the handler is asked only about the link that would replace a file, the declined link ends the run
    // with 0x2C03 and exit status 0, and the events carry reason 0.
    EXPECT_EQ(of("ln", "record"), (Lines{"EXIT 0 REASON 2C03"}));
    EXPECT_THAT(
        of("ln", "heard"),
        ::testing::IsSupersetOf(
            {"on_target 0 127.0.0.1 " + p + " [served/c.txt]", "on_target 1 127.0.0.1 " + p + " [links/taken]",
             "on_link_name 127.0.0.1 " + p + " [links]", std::string("confirm [links/taken] [links] 1"),
             std::string("rejected 1 2 OK 11267 [links/taken]"), std::string("file_on_rejected 1 2 [links/taken] 0")}));
    const auto ln = of("ln", "heard");
    EXPECT_EQ(std::count_if(ln.begin(), ln.end(), [](const std::string& l) { return l.starts_with("confirm"); }), 1);
    EXPECT_TRUE(fs::is_symlink(dir / "server/links/c.txt"));
    EXPECT_EQ(of("ln2", "record"), (Lines{"TARGET0 " + at + ":served/c.txt", "TARGET1 " + at + ":served/d.txt",
                                          "LINK_NAME/DIR " + at + ":links", "NG A002 FL 00000001 served/c.txt",
                                          "OK 0000 FL 00000002 served/d.txt", "EXIT 1 REASON A002"}));
    EXPECT_THAT(of("ln2", "heard"), ::testing::Contains("file_on_rejected 0 1 [served/c.txt] 0"));
}

}  // namespace
}  // namespace kyv
