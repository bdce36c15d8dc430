// Special files and devices in a copied folder: kyv leaves them out and records each one, ksync -a makes them, in
// a pull and in a push alike. Every name on the wire is relative to its source, also that of a folder that cannot
// be read; a source that the server does not have keeps the server's reason.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class SpecialFiles : public ProgramTest {
  protected:
    // A regular file at the top and below, a FIFO at the top and below, a socket, and (where this user may make
    // one) a character device. True when the device was made.
    bool make_tree(const fs::path& top) const {
        put(top / "f", "top");
        put(top / "d/f", "below");
        EXPECT_EQ(::mkfifo((top / "top.fifo").c_str(), 0644), 0);
        EXPECT_EQ(::mkfifo((top / "d/fifo").c_str(), 0640), 0);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = (top / "d/sock").string();
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << socket_path;
        ::close(s);
        return ::mknod((top / "d/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    }
    static struct stat status_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(SpecialFiles, KyvRecordsThemKsyncMakesThemAndNoLocalNameTravels) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--report-requests"});
    ASSERT_NE(server.port, 0);
    const bool device = make_tree(dir / "server/tree");
    ASSERT_EQ(make_tree(dir / "src"), device);
    if (!device) std::fputs("no device file: this user may not make one\n", stderr);
    std::vector<std::string> specials{"top.fifo", "d/fifo", "d/sock"};
    const bool privileged = ::geteuid() == 0;
    if (device) specials.push_back("d/null");

    struct Run {
        const char* program;
        std::vector<std::string> args;
        fs::path written;  // the copied folder
    };
    const Run runs[] = {
        {"kyv", {"-R", at(server.port, "tree"), "pulled-kyv"}, dir / "pulled-kyv"},
        {"ksync", {"-a", at(server.port, "tree/"), "pulled-ksync"}, dir / "pulled-ksync"},
        {"kyv", {"-R", "src", at(server.port, "pushed-kyv")}, dir / "server/pushed-kyv"},
        {"ksync", {"-a", "src/", at(server.port, "pushed-ksync")}, dir / "server/pushed-ksync"},
    };
    for (const Run& run_of : runs) {
        SCOPED_TRACE(std::string(run_of.program) + " " + run_of.args[1] + " " + run_of.args[2]);
        const ProgramRun r = run(run_of.program, login(run_of.args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(run_of.written / "f"), "top");
        EXPECT_EQ(content(run_of.written / "d/f"), "below");
        const std::string record = content(dir / "_kyv.out");
        const bool kyv = std::string(run_of.program) == "kyv";
        for (const std::string& name : specials) {
            const fs::path place = run_of.written / name;
            if (kyv) {
                // Left out, and recorded as such under its own name.
                EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << name;
                const std::string where =
                    run_of.args[2].find(':') == std::string::npos ? place.string() : (dir / "src" / name).string();
                EXPECT_NE(record.find("OK 2C10 FT "), std::string::npos) << record;
                EXPECT_NE(record.find(" " + where + "\n"), std::string::npos) << name << "\n" << record;
            } else if (!privileged) {
                // An ordinary user's receiver leaves devices and special files out: making them is privileged.
                EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << name;
            } else {
                const struct stat st = status_of(place);
                if (name == "d/null") {
                    EXPECT_TRUE(S_ISCHR(st.st_mode));
                    EXPECT_EQ(st.st_rdev, makedev(1, 3));
                } else if (name == "d/sock") {
                    EXPECT_TRUE(S_ISSOCK(st.st_mode));
                } else {
                    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
                }
                if (name == "d/fifo") {
                    EXPECT_EQ(st.st_mode & 07777, 0640u);
                }
            }
        }
    }
    // Every name that went either way is relative to its source: none is absolute, and none holds a folder of
    // either side's own.
    std::vector<std::string> requests = server.lines_with(" directory request ");
    const std::size_t directories = requests.size();
    for (const std::string& line : server.lines_with(" file request ")) requests.push_back(line);
    EXPECT_GE(requests.size() - directories, 4 * (specials.size() + 2));
    for (const std::string& line : requests) {
        const std::string path = line.substr(line.find(" request ") + 9);
        EXPECT_FALSE(path.starts_with("/")) << line;
        EXPECT_EQ(path.find(dir.string()), std::string::npos) << line;
    }
}

// A folder that the sending user may not read is reported under its name below the source, on the wire too.
TEST_F(SpecialFiles, AnUnreadableFolderGoesByItsNameBelowTheSource) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--report-requests"});
    ASSERT_NE(server.port, 0);
    put(dir / "src/ok/a", "a");
    put(dir / "src/locked/b", "b");
    fs::permissions(dir / "src/locked", fs::perms::none);
    drop_root = true;  // root reads any folder
    const ProgramRun r = run("ksync", login({"-r", "src/", at(server.port, "pushed")}));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("\"locked\" failed : Access denied (NG A003)"), std::string::npos) << r.err;
    EXPECT_EQ(content(dir / "server/pushed/ok/a"), "a");
    EXPECT_FALSE(server.wait_for("file request ./locked").empty());
    for (const std::string& line : server.lines_with(" file request ")) {
        EXPECT_EQ(line.find(dir.string()), std::string::npos) << line;
    }
}

// A pulled source that the server lacks is named by the server's full path; it is reported missing, as the server
// says, and the other source lands.
TEST_F(SpecialFiles, APulledSourceThatIsMissingIsReportedMissing) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put(dir / "server/tree/a.txt", "a");
    const ProgramRun r = run("ksync", login({at(server.port, "tree/missing"), ":tree/a.txt", "pulled"}));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("missing\" failed : No such file or directory (NG A001)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not asked for"), std::string::npos) << r.err;
    EXPECT_EQ(content(dir / "pulled/a.txt"), "a");
}

}  // namespace
}  // namespace kyv::testing
