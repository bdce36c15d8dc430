// Owner and group maps whose rules name a user or a group by name apply to the files of a copy, locally and
// against the test server, pushed and pulled, as rules that name them by number do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class OwnerMaps : public ProgramTest {};

TEST_F(OwnerMaps, ARuleNamingAUserOrAGroupApplies) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const std::string at = "alice@127.0.0.1:" + std::to_string(server.port) + ":";
    const std::vector<std::string> login{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
    put("s/a", "a");
    put("server/s/a", "a");
    ASSERT_EQ(::chown((dir / "s/a").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((dir / "server/s/a").c_str(), 0, 0), 0);

    struct Row {
        const char* what;
        std::vector<std::string> maps;
        bool remote;
        std::string from, to;
        fs::path copy;
        uid_t uid;
        gid_t gid;
    } rows[] = {
        {"by name, locally",
         {"--usermap=root:4243", "--groupmap=root:4244"},
         false,
         "s/",
         "d1",
         dir / "d1/a",
         4243,
         4244},
        {"by name, pushed",
         {"--usermap=root:4243", "--groupmap=root:4244"},
         true,
         "s/",
         at + "d2",
         dir / "server/d2/a",
         4243,
         4244},
        {"by name, pulled",
         {"--usermap=root:4243", "--groupmap=root:4244"},
         true,
         at + "s/",
         "d3",
         dir / "d3/a",
         4243,
         4244},
        {"by a pattern, locally", {"--usermap=ro?t:4245"}, false, "s/", "d4", dir / "d4/a", 4245, 0},
        {"by number, locally", {"--usermap=0:4246", "--groupmap=0:4247"}, false, "s/", "d5", dir / "d5/a", 4246, 4247},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.remote ? login : std::vector<std::string>{};
        args.push_back("-a");
        args.insert(args.end(), row.maps.begin(), row.maps.end());
        args.insert(args.end(), {row.from, row.to});
        const ProgramRun r = run("ksync", args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct stat s {};
        ASSERT_EQ(::lstat(row.copy.c_str(), &s), 0);
        EXPECT_EQ(s.st_uid, row.uid);
        EXPECT_EQ(s.st_gid, row.gid);
    }
}

}  // namespace
}  // namespace kyv::testing
