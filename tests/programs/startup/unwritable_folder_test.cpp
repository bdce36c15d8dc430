// The programs run from a folder that the user cannot write: the diagnostic log that cannot be opened there, or
// wherever --kyv-diag points, does not stop the run, as long as the record file goes somewhere writable.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class UnwritableFolder : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        drop_root = true;  // root writes everywhere
        put("src/a", "data");
        fs::create_directories(dir / "out");
        // The runner's capture files exist before the folder is closed.
        put(".stdout", "");
        put(".stderr", "");
    }
    void TearDown() override {
        ::chmod(dir.c_str(), 0700);
        ProgramTest::TearDown();
    }
    // Runs with the working folder closed to writing.
    ProgramRun run_closed(const std::string& program, std::vector<std::string> args) {
        EXPECT_EQ(::chmod(dir.c_str(), 0555), 0);
        ProgramRun r = run(program, std::move(args));
        EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
        return r;
    }
    static std::vector<std::vector<std::string>> log_choices() {
        return {{}, {"--kyv-diag", "/nonexistent/dir/diag.log"}};
    }
};

TEST_F(UnwritableFolder, ALocalCopyWithItsRecordElsewhereEndsWell) {
    const struct {
        const char* program;
        const char* recursive;
    } programs[] = {{"ksync", "-r"}, {"kyv", "-R"}};
    int round = 0;
    for (const auto& p : programs) {
        for (const auto& log : log_choices()) {
            const std::string record = (dir / "out" / ("r" + std::to_string(round) + ".out")).string();
            const std::string destination = (dir / "out" / ("d" + std::to_string(round++))).string();
            std::vector<std::string> args = log;
            args.insert(args.end(), {p.recursive, "--kyv-out", record, "src/", destination});
            const ProgramRun r = run_closed(p.program, args);
            EXPECT_EQ(r.status, 0) << p.program << " " << args.front() << "\n" << r.err;
            EXPECT_EQ(content(fs::path(destination) / "a"), "data") << p.program;
            EXPECT_TRUE(content(record).ends_with("EXIT 0 REASON 0000\n")) << content(record);
            EXPECT_FALSE(fs::exists(dir / "_kyv.diag"));
        }
    }
}

TEST_F(UnwritableFolder, ARemoteOperationWithItsRecordElsewhereEndsWell) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    int round = 0;
    for (const auto& log : log_choices()) {
        const std::string name = "gone" + std::to_string(round);
        put(fs::path("server") / name, "x");
        const std::string record = (dir / "out" / ("r" + std::to_string(round++) + ".out")).string();
        std::vector<std::string> args = log;
        args.insert(args.end(), {"--password", "pw", "--config-option", "StrictHostKeyChecking no", "--kyv-out", record,
                                 "alice@127.0.0.1:" + std::to_string(server.port) + ":" + name});
        const ProgramRun r = run_closed("krm", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(dir / "server" / name));
        EXPECT_TRUE(content(record).ends_with("EXIT 0 REASON 0000\n")) << content(record);
    }
}

// Without a log file, because the folder is closed or the log is switched off, the log's lines go nowhere: the
// console holds the program's own lines only.
TEST_F(UnwritableFolder, WithoutALogFileTheLogStaysOffTheConsole) {
    const std::string record = (dir / "out" / "r.out").string();
    const std::vector<std::string> push{"--kyv-out", record, "src/a", "127.0.0.1:1:a"};
    ProgramRun r = run_closed("kyv", push);
    EXPECT_EQ(r.status, 71) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kyv: connect to host 127.0.0.1 port 1 : Connection refused\n");

    std::vector<std::string> off{"--config-option", "ApplicationLog INFO no"};
    off.insert(off.end(), push.begin(), push.end());
    for (const char* program : {"kyv", "krm"}) {
        std::vector<std::string> args = off;
        if (std::string(program) == "krm") args.erase(args.end() - 2);  // krm takes the remote path alone
        r = run(program, args);
        EXPECT_EQ(r.status, 71) << program << "\n" << r.err;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, std::string(program) + ": connect to host 127.0.0.1 port 1 : Connection refused\n");
        EXPECT_FALSE(fs::exists(dir / "_kyv.diag"));
    }
}

}  // namespace
}  // namespace kyv::testing
