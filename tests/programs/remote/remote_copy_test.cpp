// ksync and kyv against kyv-test-server over each transport: trees pushed and pulled arrive equal, also through a
// real HTTP proxy; the secure WebSocket checks the server's certificate; a refused login ends as a user sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../../transport/tinyproxy.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class RemoteCopy : public ProgramTest {
  protected:
    // A small tree: a text file, an empty file, and a larger one in a subfolder that takes several chunks.
    void make_tree(const fs::path& top) const {
        put(top / "a.txt", "hello\n");
        put(top / "empty", "");
        std::string data(700'000, '\0');
        std::mt19937 random(7);
        for (char& c : data) c = static_cast<char>(random());
        put(top / "sub" / "b.bin", data);
    }
    static std::vector<std::string> login(std::uint16_t port, std::vector<std::string> args) {
        std::vector<std::string> all{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
        if (port == 0) all.clear();
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static std::string at(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1") {
        return "alice@" + host + ":" + std::to_string(port) + ":" + path;
    }
    static void expect_same_tree(const fs::path& a, const fs::path& b) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(a)) {
            const fs::path relative = fs::relative(e.path(), a);
            names.push_back(relative.string());
            ASSERT_TRUE(fs::exists(b / relative)) << relative;
            if (e.is_regular_file()) {
                EXPECT_EQ(content(e.path()), content(b / relative)) << relative;
            }
        }
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(b)) ++count;
        EXPECT_EQ(count, names.size()) << b;
    }
    std::string record() const { return content(dir / "_kyv.out"); }
};

struct Transport {
    const char* server;                // the test server's --transport
    std::vector<std::string> options;  // the programs' options for it
    const char* host = "127.0.0.1";    // the TLS server's certificate names "localhost"
};

class RemoteCopyOver : public RemoteCopy, public ::testing::WithParamInterface<Transport> {};

TEST_P(RemoteCopyOver, KsyncAndKyvPushAndPullATree) {
    const Transport t = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", t.server});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const auto with_transport = [&](std::vector<std::string> args) {
        args.insert(args.begin(), t.options.begin(), t.options.end());
        return login(server.port, args);
    };
    const auto at = [&](std::uint16_t port, const std::string& path) { return RemoteCopy::at(port, path, t.host); };

    ProgramRun r = run("ksync", with_transport({"-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    EXPECT_NE(record().find("EXIT 0 REASON 0000"), std::string::npos) << record();

    r = run("ksync", with_transport({"-a", at(server.port, "pushed/"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "pulled");

    r = run("kyv", with_transport({"-R", "src", at(server.port, "kyv-pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/kyv-pushed");
    EXPECT_NE(record().find("EXIT 0 REASON 0000"), std::string::npos) << record();

    fs::create_directories(dir / "kyv-pulled");
    r = run("kyv", with_transport({"-R", at(server.port, "kyv-pushed"), "kyv-pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "kyv-pulled/kyv-pushed");
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteCopyOver,
                         ::testing::Values(Transport{"tcp", {}}, Transport{"ws", {"--ws"}},
                                           // The server's certificate is self-signed, for "localhost".
                                           Transport{"wss", {"--wss", "--wss-no-check-certificate"}}),
                         [](const auto& info) { return std::string(info.param.server); });

class RemoteCopyThroughProxy : public RemoteCopy, public ::testing::WithParamInterface<Transport> {};

// The proxy asks for credentials: the push answers the console's two questions, the pull names them in the proxy
// address. The default GCM suite binds the connection record to the server's port, not the proxy's.
TEST_P(RemoteCopyThroughProxy, KsyncPushesAndPulls) {
    const Transport t = GetParam();
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", t.server});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    std::vector<std::string> args = t.options;
    args.insert(args.end(), {"--ws-proxy", proxy.address(), "-a", "src/", at(server.port, "pushed")});
    int answered = 0;
    const auto answer = [&](const std::string& out, const Typist& type) {
        if (answered == 0 && out.ends_with("Login as for an HTTP proxy (" + proxy.address() + ") of Tinyproxy:")) {
            type("u\n");
            answered = 1;
        } else if (answered == 1 && out.ends_with("Password for the proxy:")) {
            type.secret("p\n");
            answered = 2;
        }
    };
    const ProgramRun push = run_on_terminal("ksync", login(server.port, args), answer);
    ASSERT_EQ(push.status, 0) << push.out;
    EXPECT_EQ(answered, 2) << push.out;
    expect_same_tree(dir / "src", dir / "server/pushed");
    EXPECT_NE(server.wait_for("session 1 established app_type=1 cipher=51"), "");
    EXPECT_EQ(proxy.requests(), 3) << proxy.log();  // refused, asked for the realm, then with the credentials

    args = t.options;
    args.insert(args.end(), {"--ws-proxy", "u:p@" + proxy.address(), "-a", at(server.port, "pushed/"), "pulled"});
    const ProgramRun pull = run("ksync", login(server.port, args));
    ASSERT_EQ(pull.status, 0) << pull.err;
    expect_same_tree(dir / "src", dir / "pulled");
    EXPECT_NE(server.wait_for("session 2 established app_type=1 cipher=51"), "");
    EXPECT_EQ(proxy.requests(), 4) << proxy.log();
}

// Wrong credentials: asked once, refused again, and the run ends as a failed connection.
TEST_F(RemoteCopy, AProxyThatRefusesTheAnswerEndsTheRunAfterOneQuestion) {
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "ws"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    int questions = 0;
    const ProgramRun r = run_on_terminal(
        "ksync", login(server.port, {"--ws", "--ws-proxy", proxy.address(), "-a", "src/", at(server.port, "pushed")}),
        [&](const std::string& out, const Typist& type) {
            if (out.ends_with("of Tinyproxy:")) {
                ++questions;
                type("u\n");
            } else if (out.ends_with("Password for the proxy:")) {
                type.secret("wrong\n");
            }
        });
    EXPECT_EQ(r.status, 10) << r.out;
    EXPECT_EQ(questions, 1) << r.out;
    EXPECT_NE(r.out.find("ksync: connect to host 127.0.0.1 port " + std::to_string(server.port) + ": "),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteCopyThroughProxy,
                         ::testing::Values(Transport{"ws", {"--ws"}},
                                           Transport{"wss", {"--wss", "--wss-no-check-certificate"}}),
                         [](const auto& info) { return std::string(info.param.server); });

// The secure WebSocket checks the chain against the CA file and the name against the host, each unless a setting
// says otherwise. The test server's certificate is its own CA and names "localhost".
TEST_F(RemoteCopy, SecureWebSocketChecksTheCertificateUnlessToldOtherwise) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "wss"});
    ASSERT_NE(server.port, 0);
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=localhost -keyout '" +
                     (dir / "other.key").string() + "' -out '" + (dir / "other.pem").string() + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    put("src/a.txt", "hello\n");
    const std::string right = "WSSCACertificateFile " + (dir / "server/.test-server-tls.crt").string();
    const std::string wrong = "WSSCACertificateFile " + (dir / "other.pem").string();
    struct Case {
        const char* host;
        std::vector<std::string> settings;
        bool copies;
    };
    const Case cases[] = {
        {"localhost", {right}, true},  {"localhost", {}, false},  // the system's trust store knows no such CA
        {"localhost", {wrong}, false}, {"localhost", {wrong, "WSSIgnoreUnknownCA yes"}, true},
        {"127.0.0.1", {right}, false}, {"127.0.0.1", {right, "WSSIgnoreCertificateCNInvalid yes"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"--wss"};
        for (const std::string& setting : c.settings) args.insert(args.end(), {"--config-option", setting});
        const std::string target = "copy" + std::to_string(++n);
        args.insert(args.end(), {"-a", "src/", RemoteCopy::at(server.port, target, c.host)});
        const ProgramRun r = run("ksync", login(server.port, args));
        const std::string where = std::string(c.host) + " " + (c.settings.empty() ? "" : c.settings.back());
        if (c.copies) {
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_EQ(content(dir / "server" / target / "a.txt"), "hello\n") << where;
        } else {
            EXPECT_EQ(r.status, 10) << where << "\n" << r.err;
            EXPECT_NE(r.err.find("ksync: connect to host " + std::string(c.host) + " port " +
                                 std::to_string(server.port) + ": "),
                      std::string::npos)
                << where << "\n"
                << r.err;
            EXPECT_FALSE(fs::exists(dir / "server" / target)) << where;
        }
    }
}

// Over zulk a push arrives whole, but the pull does not end; run it with --gtest_also_run_disabled_tests.
TEST_F(RemoteCopy, DISABLED_KsyncPullsOverZulk) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "zulk"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "server/tree");
    const ProgramRun r = run("ksync", login(server.port, {"--zulk", "-a", at(server.port, "tree/"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "server/tree", dir / "pulled");
}

// A server that names an entry "..\\evil" aims above the destination: the run ends with 23, and nothing is written
// outside it.
TEST_F(RemoteCopy, APathAboveTheDestinationIsRefused) {
    put("server/tree/good", "good");
    put("server/tree/evil", "evil");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--send-as", "evil=..\\evil"});
    ASSERT_NE(server.port, 0);
    fs::create_directories(dir / "pulled");
    const ProgramRun r = run("ksync", login(server.port, {"-a", at(server.port, "tree/"), "pulled"}));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_FALSE(fs::exists(dir / "evil"));
    for (const auto& e : fs::recursive_directory_iterator(dir / "pulled")) {
        EXPECT_NE(content(e.path()), "evil") << e.path();
    }
}

// A pull that mirrors, in each deletion mode: what the server does not hold is deleted here, children before their
// directory, and what this side protects stays.
TEST_F(RemoteCopy, KsyncPullWithDeleteRemovesWhatTheServerLacks) {
    put("server/tree/a", "a");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    for (const char* mode : {"--delete", "--delete-before", "--delete-delay", "--delete-after"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir / "pulled");
        put("pulled/a", "a");
        put("pulled/old/x", "x");
        put("pulled/keep1", "k");
        const ProgramRun r =
            run("ksync", login(server.port, {"-a", mode, "--filter", "P keep*", at(server.port, "tree/"), "pulled"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "pulled/a"), "a");
        EXPECT_EQ(content(dir / "pulled/keep1"), "k");
        EXPECT_FALSE(fs::exists(dir / "pulled/old"));
        // The deletions, in the order recorded: the directory after what it held.
        std::vector<std::string> deleted;
        std::istringstream records(record());
        for (std::string line; std::getline(records, line);) {
            if (line.starts_with("OK 2C0C FS ")) deleted.push_back(line.substr(line.rfind("/pulled/")));
        }
        EXPECT_EQ(deleted, (std::vector<std::string>{"/pulled/old/x", "/pulled/old"})) << record();
    }
}

TEST_F(RemoteCopy, AWrongPasswordEndsKsyncWithTheAuthenticationFailure) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const ProgramRun r = run("ksync", {"--password", "wrong", "--config-option", "StrictHostKeyChecking no", "-a",
                                       "src/", at(server.port, "pushed")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ksync: Authentication failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ksync error: unexplained error (code 255) [client=1.5.5, protocol=2.3.1]\n"),
              std::string::npos)
        << r.err;
    const std::string text = record();
    EXPECT_TRUE(text.ends_with("EXIT 72 REASON 9008\n")) << text;
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
}

}  // namespace
}  // namespace kyv::testing
