// ksync, kyv and the remote operations against the test server at each protocol version the client supports: the
// role and the modes travel in the Hello or in the Request as the version says, and both ends agree on which.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

struct Version {
    const char* number;
    bool deletes = true;  // the version exchanges the Sync-Ex options, so --delete reaches the server (else refused)
    bool ksync = true;    // ksync's compatible mode may go to a server of this version (not to 2.0)
};

class ServerVersion : public ProgramTest, public ::testing::WithParamInterface<Version> {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        server = std::make_unique<test::ServerProcess>(
            dir / "server",
            std::vector<std::string>{"--user", "alice", "--password", "pw", "--version", GetParam().number});
        ASSERT_NE(server->port, 0);
    }
    ProgramRun client(const std::string& program, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--password", "pw", "--config-option", "StrictHostKeyChecking no"});
        return run(program, args);
    }
    std::string at(const std::string& path) const {
        return "alice@127.0.0.1:" + std::to_string(server->port) + ":" + path;
    }
    static std::set<std::string> tree(const fs::path& top) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(top))
            names.insert(fs::relative(e.path(), top).string() + (e.is_regular_file() ? "=" + content(e.path()) : ""));
        return names;
    }

    std::unique_ptr<test::ServerProcess> server;
};

TEST_P(ServerVersion, PushPullAndARemoteOperation) {
    put("src/one", "1");
    put("src/sub/two", "2");
    fs::create_directories(dir / "server/pushed");
    fs::create_directories(dir / "pulled");
    const std::set<std::string> both{"one=1", "sub", "sub/two=2"};

    const std::string refused = "Deleting extraneous files needs a server of protocol version 1.4 or later.";
    ProgramRun r;
    if (!GetParam().ksync) {
        // A 2.0 server would refuse the compatible mode in the negotiation: the run is refused before anything
        // moves, with the reason, both ways.
        put("pulled/stale", "s");
        for (const auto& args : {std::vector<std::string>{"-r", "src/", at("pushed/")},
                                 std::vector<std::string>{"-r", at("pushed/"), "pulled/"}}) {
            r = client("ksync", args);
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find("This transfer's synchronisation options cannot go to a server of protocol version "
                                 "2.0.\nksync: Feature incompatible\n"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(content(dir / "_kyv.out").ends_with("EXIT 79 REASON BFF8\n")) << content(dir / "_kyv.out");
        }
        EXPECT_TRUE(fs::is_empty(dir / "server/pushed"));
        EXPECT_EQ(tree(dir / "pulled"), (std::set<std::string>{"stale=s"}));
    } else {
        r = client("ksync", {"-r", "src/", at("pushed/")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree(dir / "server/pushed"), both);
        r = client("ksync", {"-r", at("pushed/"), "pulled/"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree(dir / "pulled"), both);

        if (GetParam().deletes) {
            // What the source lacks goes from the destination, in both directions.
            put("server/pushed/extra", "x");
            fs::remove(dir / "src/one");
            r = client("ksync", {"-r", "--delete", "src/", at("pushed/")});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(tree(dir / "server/pushed"), (std::set<std::string>{"sub", "sub/two=2"}));
            put("pulled/stale", "s");
            r = client("ksync", {"-r", "--delete", at("pushed/"), "pulled/"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(tree(dir / "pulled"), (std::set<std::string>{"sub", "sub/two=2"}));
        } else {
            // The server would never learn of the deletion: the run is refused before anything moves.
            put("server/pushed/extra", "x");
            put("src/new", "n");
            r = client("ksync", {"-r", "--delete", "src/", at("pushed/")});
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
            EXPECT_NE(content(dir / "_kyv.out").find("EXIT 79 REASON BFF8"), std::string::npos);
            EXPECT_TRUE(fs::exists(dir / "server/pushed/extra"));
            EXPECT_FALSE(fs::exists(dir / "server/pushed/new"));
            put("pulled/stale", "s");
            r = client("ksync", {"-r", "--delete", at("pushed/"), "pulled/"});
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
            EXPECT_EQ(tree(dir / "pulled"), (std::set<std::string>{"one=1", "stale=s", "sub", "sub/two=2"}));
        }
    }

    r = client("kyv", {"src/sub/two", at("pushed/k.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/pushed/k.txt"), "2");
    r = client("kyv", {at("pushed/k.txt"), "back.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "back.txt"), "2");

    r = client("krm", {at("pushed/k.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "server/pushed/k.txt"));
    r = client("kmkdir", {at("made")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "server/made"));
}

// --no-earlier-serv-compat keeps the client from falling back for an earlier server; the copy goes through anyway.
TEST_P(ServerVersion, NoEarlierServerCompatibilityStillCopies) {
    put("a.txt", "a");
    ProgramRun r = client("kyv", {"--no-earlier-serv-compat", "a.txt", at("a.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/a.txt"), "a");
    r = client("kyv", {"--no-earlier-serv-compat", at("a.txt"), "b.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "b.txt"), "a");
}

INSTANTIATE_TEST_SUITE_P(Versions, ServerVersion,
                         ::testing::Values(Version{"3.1"}, Version{"3.0"}, Version{"2.2"}, Version{"2.1"},
                                           Version{"2.0", true, false}, Version{"1.6"}, Version{"1.5"}, Version{"1.4"},
                                           Version{"1.3", false}, Version{"1.2", false}, Version{"1.0", false},
                                           Version{"0.1", false}, Version{"0.0"}),
                         [](const auto& info) {
                             std::string name = std::string("v") + info.param.number;
                             name[2] = '_';
                             return name;
                         });

}  // namespace
}  // namespace kyv::testing
