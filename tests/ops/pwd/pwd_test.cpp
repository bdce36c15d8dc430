// kpwd against the test server: the option word in the Hello, the directory with or without its links resolved,
// a server failure, the record's closing line, and the operand rules.
#include "ops/remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;

class KpwdTest : public RemoteTest {
  protected:
    // The server's session directory is reached through a link: root -> real.
    void SetUp() override {
        RemoteTest::SetUp();
        fs::create_directories(dir / "real");
        fs::create_directory_symlink(dir / "real", root);
    }
    std::string host() const { return "alice@127.0.0.1:" + std::to_string(server->port); }
};

TEST_F(KpwdTest, PrintsTheDirectoryWithLinksResolvedByDefaultAndAsHeldWithLogical) {
    start_server();
    const std::string real = fs::canonical(dir / "real").string();
    struct Case {
        std::vector<std::string> options;
        std::string word;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{{{}, "00000001", real + "\n\n"},
                                           {{"-L"}, "00000002", root.string() + "\n\n"},
                                           {{"-P", "-I"}, "00000002", root.string() + "\n\n"},
                                           {{"-L", "-P"}, "00000001", real + "\n\n"}}) {
        std::vector<std::string> args = c.options;
        args.push_back(host());
        const ProgramRun r = run("kpwd", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // The record holds the run's closing line alone.
        EXPECT_EQ(r.record, std::vector<std::string>{"EXIT 0 REASON 0000"});
        EXPECT_NE(server->wait_for("operation 7 options=" + c.word), "");
    }
    EXPECT_NE(server->wait_for("established app_type=7"), "");
}

TEST_F(KpwdTest, AServerFailurePrintsNothingAndIsRecordedWithExit90) {
    start_server();
    // The directory is gone: resolving its links fails on the server, which signals 0xA003.
    fs::remove(root);
    const ProgramRun r = run("kpwd", {host()});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.record, std::vector<std::string>{"EXIT 90 REASON A003"});
    EXPECT_NE(server->wait_for("operation 7 reason=a003"), "");
}

TEST_F(KpwdTest, OperandRules) {
    ProgramRun r = run("kpwd", {"alice@127.0.0.1:1", "alice@127.0.0.1:2"});
    EXPECT_EQ(r.status, 181);
    EXPECT_EQ(r.err, "kpwd: Unnecessary further parameter found.\n");
    r = run("kpwd", {});
    EXPECT_EQ(r.status, 181);
    EXPECT_EQ(r.err, "kpwd: Neither host and port specified.\n");
    r = run("kpwd", {"--host=127.0.0.1", "alice@127.0.0.1:1"});
    EXPECT_EQ(r.status, 181);
    r = run("kpwd", {"alice@127.0.0.1:1"});
    EXPECT_EQ(r.status, 71);
    EXPECT_THAT(r.err, HasSubstr("kpwd: connect to host 127.0.0.1 port 1 : Connection refused"));
    EXPECT_EQ(r.out, "");
    // A run that reached no server closes its record all the same.
    EXPECT_EQ(r.record, std::vector<std::string>{"EXIT 71 REASON B002"});
}

}  // namespace
}  // namespace kyv::test
