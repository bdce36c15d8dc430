// The password question of kyv against kyv-test-server: an interrupt at the question ends the run at once, and an
// end of input on the terminal answers no once; neither sends the server a password. Without a terminal nothing is
// read: each question is answered with an empty password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class LoginPrompt : public ProgramTest {
  protected:
    std::vector<std::string> copy_to(std::uint16_t port) const {
        return {"--config-option", "StrictHostKeyChecking no", "a.txt",
                "alice@127.0.0.1:" + std::to_string(port) + ":a.txt"};
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(LoginPrompt, AnInterruptEndsTheRunAtOnce) {
    put("a.txt", "hello\n");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    bool interrupted = false;
    const ProgramRun r = run_on_terminal("kyv", copy_to(server.port), [&](const std::string& out, const Typist& type) {
        if (!interrupted && out.ends_with("alice@127.0.0.1's password:")) {
            type.secret("\x03");  // Ctrl-C, once the echo is off
            interrupted = true;
        }
    });
    EXPECT_TRUE(interrupted) << r.out;
    EXPECT_EQ(r.status, 99) << r.out;
    EXPECT_NE(r.out.find("Application aborted"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "password:"), 1u) << r.out;
    EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(server.wait_for("end reason=9ffd"), "");
    EXPECT_TRUE(server.lines_with("request response_bytes").empty());
}

TEST_F(LoginPrompt, EndOfInputAnswersNoOnce) {
    put("a.txt", "hello\n");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    bool ended = false;
    const ProgramRun r = run_on_terminal("kyv", copy_to(server.port), [&](const std::string& out, const Typist& type) {
        if (!ended && out.ends_with("alice@127.0.0.1's password:")) {
            type.secret("\x04");  // Ctrl-D, once the echo is off
            ended = true;
        }
    });
    EXPECT_TRUE(ended) << r.out;
    EXPECT_EQ(r.status, 72) << r.out;
    EXPECT_EQ(count(r.out, "password:"), 1u) << r.out;
    EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(server.wait_for("end reason=9008"), "");
    EXPECT_TRUE(server.lines_with("request response_bytes").empty());
}

// A password piped in is not read: it is typed on the console or given by KYV_PASSWORD.
TEST_F(LoginPrompt, WithoutATerminalEachQuestionIsAnsweredEmpty) {
    put("a.txt", "hello\n");
    put("answers", "pw\npw\npw\n");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const ProgramRun r = run("kyv", copy_to(server.port), {}, dir / "answers");
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_EQ(count(r.out + r.err, "alice@127.0.0.1's password:"), 3u) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Permission denied"), std::string::npos) << r.out << r.err;
    EXPECT_NE(server.wait_for("end reason=9008"), "");
    EXPECT_EQ(server.lines_with("request response_bytes").size(), 3u);
    EXPECT_TRUE(server.lines_with("accepted=1").empty());
}

// The same for the pass phrase of a key file: the piped one is not read, so the key is skipped and the login fails.
TEST_F(LoginPrompt, APassPhraseIsNotReadFromAPipe) {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    put("a.txt", "hello\n");
    put("answers", "secret\n");
    const std::string key = (dir / "id_rsa").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N secret -f " + key + " </dev/null >/dev/null").c_str()), 0);
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--authorized-key", key + ".pub",
                                                "--challenge", "pka"});
    ASSERT_NE(server.port, 0);
    std::vector<std::string> arguments = copy_to(server.port);
    arguments.insert(arguments.begin(), {"--config-option", "IdentityFile " + key});
    const ProgramRun r = run("kyv", arguments, {}, dir / "answers");
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("Passphrase for the key:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Loading the key was skipped (" + key + ")."), std::string::npos) << r.err;
    EXPECT_NE(server.wait_for("end reason=9008"), "");
    EXPECT_TRUE(server.lines_with("pka accepted").empty());
    EXPECT_FALSE(fs::exists(dir / "server/a.txt"));
}

}  // namespace
}  // namespace kyv::testing
