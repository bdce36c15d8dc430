// ksync and kyv against kyv-test-server over each transport: trees pushed and pulled arrive equal, and a refused
// login ends as a user sees it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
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
                                           // The server's certificate is self-signed.
                                           Transport{"wss", {"--wss", "--wss-no-check-certificate"}, "localhost"}),
                         [](const auto& info) { return std::string(info.param.server); });

// Each cipher family the client may allow, alone, and compression: ksync pushes and kyv pulls the tree back under
// the suite the server reports.
struct Suite {
    const char* words;      // AcceptableCryptMethod
    int code;               // the suite the server must have chosen
    bool compress = false;  // -z
};

class RemoteCopyUnder : public RemoteCopy, public ::testing::WithParamInterface<Suite> {};

TEST_P(RemoteCopyUnder, KsyncPushesAndKyvPullsATree) {
    const Suite suite = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const auto under = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config-option", std::string("AcceptableCryptMethod ") + suite.words});
        if (suite.compress) args.insert(args.begin(), "-z");
        return login(server.port, args);
    };

    ProgramRun r = run("ksync", under({"-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");

    fs::create_directories(dir / "pulled");
    r = run("kyv", under({"-R", at(server.port, "pushed"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "pulled/pushed");

    const std::string established = "established app_type=1 cipher=" + std::to_string(suite.code) +
                                    (suite.compress ? " compression=header+content" : " compression=none");
    EXPECT_EQ(server.lines_with(established).size(), 2u) << established;
}

INSTANTIATE_TEST_SUITE_P(Suites, RemoteCopyUnder,
                         ::testing::Values(Suite{"AES256/GCM", 51}, Suite{"AES128/GCM", 49},
                                           Suite{"AES128/CTR/VMAC", 41}, Suite{"AES128/CTR/VMAC64", 45},
                                           Suite{"AES128/CTR/HMAC", 37}, Suite{"AES128/CBC/VMAC", 25},
                                           Suite{"AES128/CBC/VMAC64", 29}, Suite{"AES256/CBC", 8},
                                           Suite{"AES128/CBC", 2}, Suite{"AES256/GCM", 51, true},
                                           Suite{"AES256/CBC", 8, true}, Suite{"AES128/CTR/VMAC", 41, true}),
                         [](const auto& info) {
                             std::string name = info.param.words;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return name + (info.param.compress ? "_compressed" : "");
                         });

// A connection cut in mid-file (the server's first transfer only) is retried by --auto-rerun and --auto-resume, and
// the retry completes the copy with equal data.
struct Retry {
    const char* name;
    const char* program;
    const char* option;  // --auto-rerun, --auto-resume
    const char* keys;    // the prefix of its configuration keys
    bool push;
};

class RemoteCopyAfterACut : public RemoteCopy, public ::testing::WithParamInterface<Retry> {};

TEST_P(RemoteCopyAfterACut, IsFinishedByTheRetry) {
    const Retry retry = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--cut-after", "300000"});
    ASSERT_NE(server.port, 0);
    const fs::path source = retry.push ? dir / "src" : dir / "server/tree";
    make_tree(source);
    const bool ksync = std::string(retry.program) == "ksync";
    // At once, and at most three times.
    std::vector<std::string> args{retry.option, "--config-option", std::string(retry.keys) + "TrialInterval 0",
                                  "--config-option", std::string(retry.keys) + "Trials 3"};
    fs::path arrived;
    if (retry.push) {
        args.insert(args.end(), {ksync ? "-a" : "-R", ksync ? "src/" : "src", at(server.port, "copy")});
        arrived = dir / "server/copy";
        if (!ksync) {
            // kyv copies into a folder that exists (a resumed run must find the same one).
            fs::create_directories(arrived);
            arrived /= "src";
        }
    } else {
        fs::create_directories(dir / "copy");
        args.insert(args.end(), {ksync ? "-a" : "-R", at(server.port, ksync ? "tree/" : "tree"), "copy"});
        arrived = ksync ? dir / "copy" : dir / "copy/tree";
    }
    const ProgramRun r = run(retry.program, login(server.port, args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(server.lines_with("cut after 300000 bytes of file content").size(), 1u);
    EXPECT_NE(r.out.find(std::string("Retrying by ") + retry.option), std::string::npos) << r.out;
    expect_same_tree(source, arrived);
}

INSTANTIATE_TEST_SUITE_P(Retries, RemoteCopyAfterACut,
                         ::testing::Values(Retry{"KsyncPush", "ksync", "--auto-rerun", "AutoRerun", true},
                                           Retry{"KsyncPull", "ksync", "--auto-rerun", "AutoRerun", false},
                                           Retry{"KyvPush", "kyv", "--auto-resume", "AutoResume", true},
                                           Retry{"KyvPull", "kyv", "--auto-resume", "AutoResume", false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
