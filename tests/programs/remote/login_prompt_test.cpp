// The password question of kyv against kyv-test-server: an interrupt at the question ends the run at once, and an
// end of input answers no once; neither sends the server a password.
#include <gtest/gtest.h>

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
    const ProgramRun r = run("kyv", copy_to(server.port));  // standard input is /dev/null
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_EQ(count(r.out + r.err, "password:"), 1u) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Permission denied"), std::string::npos) << r.out << r.err;
    EXPECT_NE(server.wait_for("end reason=9008"), "");
    EXPECT_TRUE(server.lines_with("request response_bytes").empty());
}

}  // namespace
}  // namespace kyv::testing
