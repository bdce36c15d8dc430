// Host trust and the exchanged keys as the programs show them against kyv-test-server: a host key that known_hosts
// does not hold is refused under StrictHostKeyChecking yes with one line, and the keys a server sends at the end of
// the login are taken only from a client that logged in by public key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class HostTrust : public ProgramTest {
  protected:
    std::vector<std::string> copy_to(std::uint16_t port, const std::string& target,
                                     std::vector<std::string> options) const {
        options.insert(options.end(), {"a.txt", at(port, target)});
        return options;
    }
};

TEST_F(HostTrust, AnUnknownHostKeyIsRefusedWithOneLineUnderStrictChecking) {
    put("a.txt", "hello\n");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const ProgramRun r =
        run("kyv", copy_to(server.port, "a.txt", {"--password", "pw", "--config-option", "StrictHostKeyChecking yes"}));
    EXPECT_EQ(r.status, 79) << r.err;
    const std::string line = "The host key given from the server was not found in your known_hosts file (" +
                             (dir / "home/_kyv/known_hosts").string() + "). So the key will be rejected.\n";
    const auto at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(at + line.size(), 1), "\n") << r.err;  // no empty line after it
    EXPECT_FALSE(fs::exists(dir / "home/_kyv/known_hosts"));
    EXPECT_FALSE(fs::exists(dir / "server/a.txt"));
}

// The client makes the session's keys for the server's signed key; a server that still sends keys after the login
// is refused when the client logged in by password, which holds no key to open them, and ignored when it logged in
// by a key.
TEST_F(HostTrust, KeysSentAfterThePasswordLoginAreRefused) {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    put("a.txt", "hello\n");
    const std::string key = (dir / "id_rsa").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + key + " </dev/null >/dev/null").c_str()), 0);
    test::ServerProcess server(
        dir / "server", {"--user", "alice", "--password", "pw", "--authorized-key", key + ".pub", "--send-keys"});
    ASSERT_NE(server.port, 0);
    const std::vector<std::string> trusting{"--config-option", "StrictHostKeyChecking no"};

    std::vector<std::string> by_password = trusting;
    by_password.insert(by_password.end(), {"--password", "pw"});
    ProgramRun r = run("kyv", copy_to(server.port, "by-password.txt", by_password));
    EXPECT_EQ(r.status, 91) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir / "server/by-password.txt"));
    EXPECT_NE(content(dir / "_kyv.diag").find("The server sent keys for a client that holds no private key."),
              std::string::npos);

    std::vector<std::string> by_key = trusting;
    by_key.insert(by_key.end(), {"--config-option", "IdentityFile " + key});
    r = run("kyv", copy_to(server.port, "by-key.txt", by_key));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(content(dir / "server/by-key.txt"), "hello\n");
    EXPECT_EQ(server.lines_with("response keys sent").size(), 2u);
    EXPECT_EQ(server.lines_with("pka accepted").size(), 1u);
}

}  // namespace
}  // namespace kyv::testing
