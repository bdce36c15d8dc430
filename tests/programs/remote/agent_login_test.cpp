// kyv logs in with the SSH agent that SSH_AUTH_SOCK names: a real ssh-agent signs, and its key is announced; an
// agent that died, closes, answers garbage or never answers costs a password or key-file login nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../agent/broken_agent.h"
#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class AgentLogin : public ProgramTest {
  protected:
    void TearDown() override {
        if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
        ::unsetenv("SSH_AUTH_SOCK");
        ProgramTest::TearDown();
    }

    // A fresh RSA key pair in the test's folder, without a pass phrase.
    std::string make_key(const std::string& name, const std::string& comment) const {
        const std::string key = (dir / name).string();
        EXPECT_EQ(
            std::system(
                ("ssh-keygen -q -t rsa -b 2048 -N '' -C " + comment + " -f " + key + " </dev/null >/dev/null").c_str()),
            0);
        return key;
    }

    // Starts ssh-agent on a socket in the test's folder; SSH_AUTH_SOCK names it for the programs.
    std::string start_agent() {
        const std::string socket = (dir / "agent.sock").string();
        FILE* agent = ::popen(("ssh-agent -s -a " + socket).c_str(), "r");
        std::string out;
        for (char buffer[256]; agent && std::fgets(buffer, sizeof buffer, agent);) out += buffer;
        if (agent) ::pclose(agent);
        const auto at = out.find("SSH_AGENT_PID=");
        if (at == std::string::npos) return {};
        agent_pid_ = static_cast<pid_t>(std::stol(out.substr(at + 14)));
        ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
        return socket;
    }

    ProgramRun copy(std::uint16_t port, std::vector<std::string> options) const {
        options.insert(options.begin(), {"--config-option", "StrictHostKeyChecking no"});
        options.insert(options.end(), {"a.txt", "alice@127.0.0.1:" + std::to_string(port) + ":a.txt"});
        return run("kyv", options);
    }

    pid_t agent_pid_ = 0;
};

// Each broken agent, with a password and with a key file: the copy arrives, and the agent held it up by no more
// than one listing's time-out (the silent agent costs those three seconds twice).
TEST_F(AgentLogin, ABrokenAgentStopsNeitherPasswordNorKeyFile) {
    if (!have("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    put("a.txt", "hello\n");
    const std::string key = make_key("id_file", "filekey");
    test::ServerProcess by_password(dir / "server-pw", {"--user", "alice", "--password", "pw"});
    test::ServerProcess by_key(dir / "server-key", {"--user", "alice", "--password", "pw", "--authorized-key",
                                                    key + ".pub", "--challenge", "pka"});
    ASSERT_NE(by_password.port, 0);
    ASSERT_NE(by_key.port, 0);
    const auto both_log_in = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const ProgramRun password = copy(by_password.port, {"--password", "pw"});
        EXPECT_EQ(password.status, 0) << password.out << password.err;
        const ProgramRun file = copy(by_key.port, {"--config-option", "IdentityFile " + key});
        EXPECT_EQ(file.status, 0) << file.out << file.err;
    };
    using Manner = test::BrokenAgent::Manner;
    const struct {
        const char* name;
        Manner manner;
    } manners[] = {{"closes", Manner::closes}, {"garbage", Manner::garbage}, {"silent", Manner::silent}};
    for (const auto& m : manners) {
        test::BrokenAgent agent((dir / "broken.sock").string(), m.manner);
        ASSERT_TRUE(agent.ok());
        ::setenv("SSH_AUTH_SOCK", agent.path().c_str(), 1);
        both_log_in(m.name);
    }
    if (have("ssh-agent")) {
        ASSERT_NE(start_agent(), "");
        ASSERT_EQ(::kill(agent_pid_, SIGKILL), 0);
        for (int i = 0; i < 1000 && ::kill(agent_pid_, 0) == 0; ++i) ::usleep(1000);
        agent_pid_ = 0;
        ASSERT_TRUE(fs::exists(dir / "agent.sock"));  // left behind
        both_log_in("killed");
    }
    EXPECT_EQ(by_password.lines_with("login ok").size(), by_key.lines_with("login ok").size());
    EXPECT_EQ(by_key.lines_with("pka accepted algorithm=1").size(), by_key.lines_with("login ok").size());
}

// A stop signal that comes while the agent is silent ends the run there: no login, nothing copied.
TEST_F(AgentLogin, AStopSignalWhileTheAgentIsSilentEndsTheRun) {
    put("a.txt", "hello\n");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    test::BrokenAgent agent((dir / "silent.sock").string(), test::BrokenAgent::Manner::silent);
    ASSERT_TRUE(agent.ok());
    ::setenv("SSH_AUTH_SOCK", agent.path().c_str(), 1);
    bool held = false;
    const ProgramRun r = run("kyv",
                             {"--config-option", "StrictHostKeyChecking no", "--password", "pw", "a.txt",
                              "alice@127.0.0.1:" + std::to_string(server.port) + ":a.txt"},
                             [&](pid_t pid) {
                                 held = agent.wait_held(std::chrono::seconds(30));
                                 ::kill(pid, SIGTERM);
                             });
    ASSERT_TRUE(held);
    EXPECT_EQ(r.status, 99) << r.out << r.err;
    EXPECT_NE(r.err.find("Application aborted"), std::string::npos) << r.err;
    EXPECT_TRUE(server.lines_with("login ok").empty());
    EXPECT_FALSE(fs::exists(dir / "server" / "a.txt"));
    EXPECT_NE(content(dir / "_kyv.out").find("EXIT 99 REASON 9FFD"), std::string::npos) << content(dir / "_kyv.out");
}

// The agent's key logs in and the console names it; a key file encrypted with a pass phrase whose key the agent
// holds is recognised by its public part, so neither the bound agent nor the default asks for the pass phrase.
TEST_F(AgentLogin, TheAgentSignsAndItsKeyIsAnnounced) {
    if (!have("ssh-keygen") || !have("ssh-agent") || !have("ssh-add")) GTEST_SKIP() << "no ssh-agent here";
    put("a.txt", "hello\n");
    const std::string key = make_key("id_agent", "agentkey");
    ASSERT_NE(start_agent(), "");
    ASSERT_EQ(std::system(("ssh-add -q " + key + " 2>/dev/null").c_str()), 0);
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--authorized-key", key + ".pub",
                                                "--challenge", "pka"});
    ASSERT_NE(server.port, 0);
    ProgramRun r = copy(server.port, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Authenticating with a key using PuTTY pageant (agentkey, RSA) for public key at "
                         "alice@127.0.0.1"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(server.lines_with("pka accepted algorithm=8").size(), 1u);

    // The file now needs a pass phrase; the agent still holds its key.
    ASSERT_EQ(std::system(("ssh-keygen -q -p -P '' -N secret -f " + key + " >/dev/null").c_str()), 0);
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "default");
        std::vector<std::string> options{"--config-option", "IdentityFile " + key};
        if (bound) options.push_back("--ident-bound-agent");
        r = copy(server.port, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Passphrase"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Authenticating with a key of " + key + " using PuTTY pageant for public key"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err.find("Loading the key"), std::string::npos) << r.err;
    }
    EXPECT_EQ(server.lines_with("pka accepted algorithm=8").size(), 3u);
}

}  // namespace
}  // namespace kyv::testing
