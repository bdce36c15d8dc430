// ksync -K keeps the user's link to a folder in the destination as that folder: a copied folder of the same name
// goes into what the link points at, and the run succeeds, locally, pushed and pulled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class KeptDirlinks : public ProgramTest {};

TEST_F(KeptDirlinks, AFolderGoesThroughTheKeptLink) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    for (const char* top : {"src", "server/tree"}) {
        put(dir / top / "t.txt", "top");
        put(dir / top / "sub/s.txt", "below");
        put(dir / top / "sub/deeper/d.txt", "deeper");
    }
    struct Road {
        const char* name;
        std::string source;
        std::string destination;  // as ksync names it
        fs::path top;             // where the destination lies
    };
    const Road roads[] = {
        {"local", "src/", "local", dir / "local"},
        {"push", "src/", at(server.port, "pushed"), dir / "server/pushed"},
        {"pull", at(server.port, "tree/"), "pulled", dir / "pulled"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const fs::path real = road.top.parent_path() / (road.top.filename().string() + "-real");
        fs::create_directories(road.top);
        fs::create_directories(real);
        fs::create_symlink("../" + real.filename().string(), road.top / "sub");
        const ProgramRun r = run("ksync", login({"-a", "-K", road.source, road.destination}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(road.top / "sub"));
        EXPECT_EQ(content(road.top / "t.txt"), "top");
        EXPECT_EQ(content(real / "s.txt"), "below");
        EXPECT_EQ(content(real / "deeper/d.txt"), "deeper");
        EXPECT_EQ(content(dir / "_kyv.out").find("NG "), std::string::npos) << content(dir / "_kyv.out");
    }
}

}  // namespace
}  // namespace kyv::testing
