// A receiving side that may not give a file its owner (a server running as an ordinary user, or an ordinary user
// pulling files that someone else owns) still gives it its mode, its times and a group that the user is a member
// of: ksync -a and kyv -R -p, pushed and pulled, against servers of several protocol versions. Every file lands, the
// run ends 0, and a second ksync -a finds nothing to send.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

constexpr gid_t shared_group = 4242;       // the ordinary user is a member of it; the sources are in it
constexpr std::time_t dated = 1583280000;  // 2020-03-04 00:00:00 UTC
const std::vector<std::string> files{"a", "sub/b"};

struct Version {
    const char* number;
    // The version exchanges the Sync-Ex options: ksync then skips what is unchanged, and a folder arrives as an
    // entry of its own with its attributes. Before it, a destination folder must exist.
    bool sync_ex = true;
};

class UnprivilegedReceiver : public ProgramTest, public ::testing::WithParamInterface<Version> {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "running a receiver as another user needs root";
        ordinary_groups = {shared_group};
    }
    void TearDown() override {
        server.reset();
        ProgramTest::TearDown();
    }

    // A tree of root's in the shared group: two files dated 2020 and a folder, none of them the ordinary user's.
    void make_tree(const fs::path& top) const {
        put(fs::relative(top / "a", dir), "alpha");
        put(fs::relative(top / "sub/b", dir), "beta");
        const std::vector<std::pair<fs::path, mode_t>> modes{
            {top / "a", 0640}, {top / "sub/b", 0604}, {top / "sub", 0750}};
        for (const auto& [path, mode] : modes) {
            ASSERT_EQ(::lchown(path.c_str(), 0, shared_group), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        }
        const timespec times[2] = {{dated, 0}, {dated, 0}};
        for (const auto& f : files) ASSERT_EQ(::utimensat(AT_FDCWD, (top / f).c_str(), times, 0), 0);
    }
    void start_server(const test::ServerProcess::User* as) {
        server = std::make_unique<test::ServerProcess>(
            dir / "server",
            std::vector<std::string>{"--user", "alice", "--password", "pw", "--version", GetParam().number}, fs::path(),
            false, as);
        ASSERT_NE(server->port, 0);
    }
    // The copy of make_tree's tree at `top`: every file, with its mode and time, owned by the ordinary user and in
    // the shared group.
    static void expect_copied(const fs::path& top) {
        const std::vector<std::pair<std::string, mode_t>> modes{{"a", 0640}, {"sub/b", 0604}, {"sub", 0750}};
        for (const auto& [name, mode] : modes) {
            if (name == "sub" && !GetParam().sync_ex) continue;
            struct stat s {};
            ASSERT_EQ(::lstat((top / name).c_str(), &s), 0) << top / name;
            EXPECT_EQ(s.st_mode & 07777, mode) << name;
            EXPECT_EQ(s.st_uid, ordinary_id) << name;
            EXPECT_EQ(s.st_gid, shared_group) << name;
            if (S_ISREG(s.st_mode)) {
                EXPECT_EQ(s.st_mtim.tv_sec, dated) << name;
            }
        }
        EXPECT_EQ(content(top / "a"), "alpha");
        EXPECT_EQ(content(top / "sub/b"), "beta");
    }
    // After a second ksync -a, each file's record says it was found unchanged.
    void expect_nothing_sent_again() const {
        if (!GetParam().sync_ex) return;
        const std::string record = content(dir / "_kyv.out");
        EXPECT_NE(record.find("OK 2C08 FT"), std::string::npos) << record;
        EXPECT_EQ(record.find("OK 0000 FT"), std::string::npos) << record;
        EXPECT_NE(record.find("EXIT 0 REASON 0000"), std::string::npos) << record;
    }

    std::unique_ptr<test::ServerProcess> server;
};

// The server runs as the ordinary user; the client, as root, sends root's files.
TEST_P(UnprivilegedReceiver, APushLandsWithModesTimesAndGroup) {
    make_tree(dir / "s");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    for (const char* made : {"server", "server/k", "server/y"}) {
        if (GetParam().sync_ex && made != std::string("server")) continue;
        fs::create_directories(dir / made);
        ASSERT_EQ(::chown((dir / made).c_str(), ordinary_id, ordinary_id), 0);
    }
    const test::ServerProcess::User user{ordinary_id, ordinary_id, {shared_group}};
    start_server(&user);

    ProgramRun r = run("ksync", login({"-a", "s/", at(server->port, "k/")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_copied(dir / "server/k");
    r = run("ksync", login({"-a", "s/", at(server->port, "k/")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_nothing_sent_again();

    r = run("kyv", login({"-R", "-p", "s", at(server->port, "y")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_copied(dir / "server/y");
}

// The client runs as the ordinary user and pulls root's files from a server that runs as root.
TEST_P(UnprivilegedReceiver, APullLandsWithModesTimesAndGroup) {
    make_tree(dir / "server/s");
    not_handed_over = dir / "server";
    drop_root = true;
    start_server(nullptr);

    ProgramRun r = run("ksync", login({"-a", at(server->port, "s/"), "k/"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_copied(dir / "k");
    r = run("ksync", login({"-a", at(server->port, "s/"), "k/"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_nothing_sent_again();

    r = run("kyv", login({"-R", "-p", at(server->port, "s"), "y"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_copied(dir / "y");
}

INSTANTIATE_TEST_SUITE_P(Versions, UnprivilegedReceiver,
                         ::testing::Values(Version{"3.1"}, Version{"1.4"}, Version{"1.3", false}),
                         [](const auto& info) {
                             std::string name = std::string("v") + info.param.number;
                             name[2] = '_';
                             return name;
                         });

}  // namespace
}  // namespace kyv::testing
