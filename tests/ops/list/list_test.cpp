// kyv-ls against the test server: the listing as it arrives with its exit code, the query, the options text,
// long lines, many operands, refused options, and an interrupt while the output is held back.
#include <poll.h>

#include "ops/remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;

class KyvLsTest : public RemoteTest {};

TEST_F(KyvLsTest, PrintsTheListingThenTheExitCode) {
    write(root / "D/a");
    write(root / "D/b");
    start_server();
    ProgramRun r = run("kyv-ls", {remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kyv-ls starts :\na\nb\n\nExitCode : 0\n");
    EXPECT_THAT(r.record,
                ::testing::ElementsAre("FILE " + remote((root / "D").string()).substr(6), "EXIT 0 REASON 0000"));
    EXPECT_NE(server->wait_for("established app_type=3"), "");

    // The listing command's failure is its text and exit code; the run itself succeeds.
    r = run("kyv-ls", {remote((root / "missing").string())});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("missing"));
    EXPECT_THAT(r.out, HasSubstr("\n\nExitCode : 2\n"));
}

// The session operation handler logs, under its own class, building the negotiation's Request, the Request going
// out and the Response that answers it.
TEST_F(KyvLsTest, TheHandlerLogsTheRequestItBuildsAndTheResponse) {
    write(root / "D/a");
    start_server();
    const std::string d = (root / "D").string();
    const ProgramRun r = run("kyv-ls", {"--config-option", "ApplicationLog DEBUG", remote(d)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string owner = "_kyv::driver::listraw::session::KyvdListRawSessionOperationHandler:L";
    std::vector<std::string> logged;
    for (const std::string& line : lines_of(dir / "cwd" / "_kyv.diag")) {
        const auto at = line.find(owner);
        if (at != std::string::npos) logged.push_back(line.substr(line.find(':', at + owner.size()) + 1));
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"on_next_req_msg ...", "on_next_req_msg done.",
                                                "on_req_msg_completed ...", "resp_msg_on_nogified ..."}));
}

TEST_F(KyvLsTest, AServerAtVersion1_0SendsNoExitCode) {
    write(root / "D/a");
    start_server({"--version", "1.0"});
    const ProgramRun r = run("kyv-ls", {remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kyv-ls starts :\na\n");
}

TEST_F(KyvLsTest, OptionsTextTravelsAndRelativePathsAreBelowTheSession) {
    write(root / "D/a", "12345");
    start_server();
    const ProgramRun r = run("kyv-ls", {"-o", "-l -a", remote("D"), ":D/a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(" 5 "));
    EXPECT_THAT(r.out, HasSubstr(" ..\n"));
    EXPECT_THAT(r.record, ::testing::Contains(HasSubstr("FILE1 ")));
}

TEST_F(KyvLsTest, QueryAnswersTheCommandNameOnALine) {
    start_server();
    const ProgramRun r = run("kyv-ls", {"-q", remote("x")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kyv-ls starts :\nls\n");
    EXPECT_NE(server->wait_for("operation 3 options=00000001"), "");
}

TEST_F(KyvLsTest, HostWithoutOperandsListsTheSessionFolder) {
    write(root / "only");
    start_server();
    const ProgramRun r = run("kyv-ls", {"--host=127.0.0.1", "--port=" + std::to_string(server->port), "--user=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kyv-ls starts :\nonly\n\nExitCode : 0\n");
    EXPECT_THAT(r.record,
                ::testing::ElementsAre("FILE 127.0.0.1:" + std::to_string(server->port), "EXIT 0 REASON 0000"));
}

TEST_F(KyvLsTest, OptionWordsThatAreNotOptionsAreRefused) {
    write(root / "D/a");
    start_server();
    for (const std::string options : {"/etc", "-l /etc", "-- /etc"}) {
        const ProgramRun r = run("kyv-ls", {"-o", options, remote((root / "D").string())});
        EXPECT_EQ(r.status, 90) << options;
        EXPECT_EQ(r.record.back(), "EXIT 90 REASON FFFE") << options;
        EXPECT_EQ(r.out, "") << options;
    }
}

TEST_F(KyvLsTest, ALineOf8192BytesOrMoreGoesInSeveralBlocks) {
    // One line of 60 names of 200 bytes, separated by ", " (-m without a width limit).
    const std::string name(200, 'n');
    for (int i = 0; i < 60; ++i) write(root / "D" / (name + std::to_string(i)));
    start_server();
    const ProgramRun r = run("kyv-ls", {"-o", "-m -w0", remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole line arrives in one piece, as long as it was, with one line end.
    const std::size_t first = r.out.find('\n');
    const std::size_t second = r.out.find('\n', first + 1);
    EXPECT_GT(second - first - 1, 12000u);
    EXPECT_THAT(r.out.substr(second), HasSubstr("\n\nExitCode : 0\n"));
}

TEST_F(KyvLsTest, ManyOperandsGoInTrailingRequests) {
    start_server();
    std::vector<std::string> args{"--config-option", "ApplicationLog INFO"};
    for (int i = 0; i < 800; ++i) {
        const std::string name = std::string(95, 'p') + std::to_string(1000 + i);
        write(root / name);
        args.push_back(i == 0 ? remote((root / name).string()) : ":" + (root / name).string());
    }
    const ProgramRun r = run("kyv-ls", args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 800u + 2u);
    bool noticed = false;
    for (const std::string& line : lines_of(dir / "cwd" / "_kyv.diag"))
        noticed = noticed || line.find("A size of paths might be over limitation each message.") != std::string::npos;
    EXPECT_TRUE(noticed);
}

TEST_F(KyvLsTest, AnOlderServerTakesSeveralOperandsButNoTrailingRequests) {
    write(root / "a");
    write(root / "b");
    start_server({"--version", "1.1"});
    ProgramRun r = run("kyv-ls", {remote((root / "a").string()), ":" + (root / "b").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kyv-ls starts :\n" + (root / "a").string() + "\n" + (root / "b").string() + "\n\nExitCode : 0\n");
    std::vector<std::string> args;
    args.reserve(800);
    for (int i = 0; i < 800; ++i)
        args.push_back((i == 0 ? remote("") : ":") + std::string(95, 'p') + std::to_string(i));
    r = run("kyv-ls", args);
    EXPECT_EQ(r.status, 79);
    EXPECT_EQ(r.out, "");
}

TEST_F(KyvLsTest, UsageErrors) {
    ProgramRun r = run("kyv-ls", {});
    EXPECT_EQ(r.status, 181);
    EXPECT_EQ(r.err, "kyv-ls: missing operands of files and host\n");
    r = run("kyv-ls", {"--port=12x", "--host=127.0.0.1"});
    EXPECT_EQ(r.status, 181);
    r = run("kyv-ls", {"/local/path"});
    EXPECT_EQ(r.status, 181);
    // An options text too long for its 16-bit length is refused before connecting (port 1 would give 71).
    r = run("kyv-ls", {"-o", "-" + std::string(70000, 'l'), "alice@127.0.0.1:1:x"});
    EXPECT_EQ(r.status, 181);
}

// The client's standard output is a pipe that is not read: the printer blocks, the receiver's queue fills and the
// session's thread waits for room. An interrupt still ends the run with 99.
TEST_F(KyvLsTest, AnInterruptDuringALongListingEndsTheRun) {
    for (int i = 0; i < 30000; ++i) write(root / "D" / (std::string(60, 'f') + std::to_string(i)));
    start_server();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string target = remote((root / "D").string());
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (chdir((dir / "cwd").c_str()) != 0) _exit(126);
        dup2(out[1], 1);
        ::close(out[0]);
        isolate_environment(dir / "sys", dir / "cwd", "secret");
        exec_build_program("kyv-ls", {"--config-option", "StrictHostKeyChecking no", "-o", "-l", target});
    }
    ::close(out[1]);
    char buffer[4096];
    ASSERT_GT(::read(out[0], buffer, 16), 0);  // the listing has begun
    ::kill(child, SIGINT);
    std::size_t drained = 0;
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) drained += static_cast<std::size_t>(n);
    ::close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99);
    // Far less than the listing (about 3 MB) was printed.
    EXPECT_LT(drained, 1000000u);
}

}  // namespace
}  // namespace kyv::test
