// ksync -E keeps each file's mode as the destination had it (a new file: as it is made) and gives it the source's
// executability: x wherever r is set when the source is executable, no x otherwise. With -p the source's mode is
// taken whole. Locally, pushed and pulled.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

struct File {
    const char* name;
    mode_t source;
    std::optional<mode_t> destination;  // none: the file is new
    mode_t with_e, with_pe;             // after -rE, after -rpE
};
const std::vector<File> files{
    {"a", 0755, 0644, 0755, 0755},  // becomes executable
    {"b", 0644, 0755, 0644, 0644},  // stops being executable
    {"c", 0755, 0640, 0750, 0755},  // x only where r is set
    {"d", 0744, 0600, 0700, 0744},  // -p takes the source's mode as it is
    {"new", 0755, std::nullopt, 0755, 0755}, {"plain", 0644, std::nullopt, 0644, 0644},
};

class Executability : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ::umask(022);  // a new file is made 0644
        server = std::make_unique<test::ServerProcess>(dir / "server",
                                                       std::vector<std::string>{"--user", "alice", "--password", "pw"});
        ASSERT_NE(server->port, 0);
    }
    void TearDown() override {
        server.reset();
        ProgramTest::TearDown();
    }
    void make(const fs::path& top, bool source) const {
        for (const File& f : files) {
            if (!source && !f.destination) continue;
            put(fs::relative(top / f.name, dir), source ? "new content" : "old");
            ASSERT_EQ(::chmod((top / f.name).c_str(), source ? f.source : *f.destination), 0);
        }
    }

    std::unique_ptr<test::ServerProcess> server;
};

TEST_F(Executability, ModesAfterACopy) {
    make(dir / "s", true);
    make(dir / "server/s", true);
    const std::string remote = at(server->port, "");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        fs::path copy;
        bool perms;
    };
    const std::vector<Row> rows{
        {"locally", {"-rE", "s/", "d1/"}, dir / "d1", false},
        {"pushed", {"-rE", "s/", remote + "d2/"}, dir / "server/d2", false},
        {"pulled", {"-rE", remote + "s/", "d3/"}, dir / "d3", false},
        {"locally with -p", {"-rpE", "s/", "d4/"}, dir / "d4", true},
        {"pushed with -p", {"-rpE", "s/", remote + "d5/"}, dir / "server/d5", true},
        {"pulled with -p", {"-rpE", remote + "s/", "d6/"}, dir / "d6", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        make(row.copy, false);
        const bool remote_run =
            row.args[1].find('@') != std::string::npos || row.args[2].find('@') != std::string::npos;
        const ProgramRun r = run("ksync", remote_run ? login(row.args) : row.args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const File& f : files) {
            struct stat st {};
            ASSERT_EQ(::stat((row.copy / f.name).c_str(), &st), 0) << f.name;
            EXPECT_EQ(st.st_mode & 07777, row.perms ? f.with_pe : f.with_e) << f.name;
            EXPECT_EQ(content(row.copy / f.name), "new content") << f.name;
        }
    }
}

}  // namespace
}  // namespace kyv::testing
