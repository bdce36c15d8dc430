// A copy interrupted in the middle of a large file and resumed from its record file ends where the first run put it
// and equal to the source: locally and against the test server, pushed and pulled, into a folder that the copy
// makes and into one that exists, interrupted by SIGINT and killed outright by SIGKILL, also in its first file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

enum class Where { local, push, pull };

struct Case {
    const char* name;
    Where where;
    bool existing;  // the destination folder exists before the first run
    int signal;
    bool big_only = false;  // the source holds the large file alone: the run is cut before any file ends
};

// The first run goes at a rate low enough that the signal, a quarter of the way in, ends it well before the file's
// end even in the slowest builds; the resumed run goes at full speed.
constexpr std::uint64_t big_size = 16u << 20;

class ResumePlace : public ProgramTest, public ::testing::WithParamInterface<Case> {
  protected:
    struct Entry {
        std::string path;  // a directory ends in "/"
        std::string data;
        mode_t mode;
        time_t mtime;
    };
    // Every 8 bytes of the large file differ from the others, so that a block in the wrong place shows.
    static std::vector<Entry> tree(std::uint64_t size, bool big_only) {
        std::string big(size, '\0');
        for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
            const std::uint64_t v = (i + 1) * 0x9E3779B97F4A7C15u;
            std::memcpy(big.data() + i, &v, 8);
        }
        if (big_only) return {{"big.bin", big, 0644, 1'600'000'200}};
        return {{"a.txt", "hello\n", 0640, 1'600'000'000},
                {"sub/", "", 0750, 0},
                {"sub/b.txt", "bee\n", 0600, 1'600'000'100},
                {"empty/", "", 0710, 0},
                {"big.bin", big, 0644, 1'600'000'200}};
    }
    static void make(const fs::path& top, const std::vector<Entry>& entries) {
        fs::create_directories(top);
        for (const Entry& e : entries) {
            const fs::path path = top / e.path;
            if (e.path.ends_with("/")) {
                fs::create_directories(path);
                continue;
            }
            std::ofstream(path, std::ios::binary) << e.data;
            ::chmod(path.c_str(), e.mode);
            const timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        for (const Entry& e : entries)
            if (e.path.ends_with("/")) ::chmod((top / e.path).c_str(), e.mode);
    }
    // The copy holds the tree and nothing else, with its contents, modes and modification times.
    static void expect_copy(const fs::path& top, const std::vector<Entry>& entries) {
        std::map<std::string, const Entry*> wanted;
        for (const Entry& e : entries)
            wanted[e.path.ends_with("/") ? e.path.substr(0, e.path.size() - 1) : e.path] = &e;
        for (const auto& [path, e] : wanted) {
            struct stat s {};
            ASSERT_EQ(::lstat((top / path).c_str(), &s), 0) << path << " is missing below " << top;
            EXPECT_EQ(s.st_mode & 07777, e->mode) << path;
            if (e->path.ends_with("/")) continue;
            EXPECT_TRUE(content(top / path) == e->data) << path << " differs";
            EXPECT_EQ(s.st_mtim.tv_sec, e->mtime) << path;
        }
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            const std::string path = fs::relative(e.path(), top).string();
            EXPECT_TRUE(wanted.contains(path)) << path << " is left beside the copy in " << top;
        }
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether the process has ended, without reaping it.
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST_P(ResumePlace, AResumedCopyEndsWhereTheFirstRunPutIt) {
    const Case c = GetParam();
    const bool remote = c.where != Where::local;
    const std::vector<Entry> entries = tree(big_size, c.big_only);
    const fs::path server_root = dir / "server";
    const fs::path source_top = c.where == Where::pull ? server_root / "s" : dir / "s";
    const fs::path destination = c.where == Where::push ? server_root / "d" : dir / "d";
    make(source_top, entries);
    if (c.existing) fs::create_directories(destination);
    // A folder that exists receives the source folder by its name; one that the copy makes is the source's copy.
    const fs::path copy = c.existing ? destination / "s" : destination;

    std::unique_ptr<test::ServerProcess> server;
    std::vector<std::string> args{"-R", "-p"};
    std::vector<std::string> slowly;
    if (remote) {
        server = std::make_unique<test::ServerProcess>(server_root,
                                                       std::vector<std::string>{"--user", "alice", "--password", "pw"});
        ASSERT_NE(server->port, 0);
        const std::string at = "alice@127.0.0.1:" + std::to_string(server->port) + ":";
        args.insert(args.begin(), {"--password", "pw", "--config-option", "StrictHostKeyChecking no"});
        if (c.where == Where::push) {
            args.insert(args.end(), {"s", at + "d"});
        } else {
            args.insert(args.end(), {at + "s", "d"});
        }
        slowly = {"--config-option", c.where == Where::push ? "MaxSendRate 4M" : "MaxReceiveRate 4M"};
    } else {
        args.insert(args.end(), {"s", "d"});
        slowly = {"--config-option", "MaxWriteRate 4M"};
    }

    std::vector<std::string> interrupted = args;
    interrupted.insert(interrupted.begin(), slowly.begin(), slowly.end());
    const ProgramRun first = run("kyv", interrupted, [&](pid_t pid) {
        // The signal comes once a quarter of the large file is written: by then the receiving side has told the
        // sending side of its writing, so the record calls the file started.
        struct stat s {};
        const auto quarter = static_cast<off_t>(big_size / 4);
        while (!ended(pid) && !(::stat((copy / "big.bin").c_str(), &s) == 0 && s.st_size > quarter)) {
        }
        ::kill(pid, c.signal);
    });
    EXPECT_NE(first.status, 0) << "the interrupted run exited 0";
    struct stat s {};
    ASSERT_EQ(::stat((copy / "big.bin").c_str(), &s), 0) << "the first run wrote nothing of the large file";
    ASSERT_LT(static_cast<std::uint64_t>(s.st_size), big_size) << "the first run was not interrupted in the file";

    // The record says that the large file was begun, once: a resumed run goes on with it where it stands.
    const std::string first_record = content(dir / "_kyv.out");
    std::size_t big_lines = 0;
    bool big_begun = false;
    for (const std::string& line : lines_of(first_record)) {
        if (!line.ends_with("/big.bin") || line.find(" FT ") == std::string::npos) continue;
        ++big_lines;
        big_begun = line.starts_with("ST ---- FT ");
    }
    EXPECT_EQ(big_lines, 1u) << first_record;
    EXPECT_TRUE(big_begun) << first_record;
    fs::rename(dir / "_kyv.out", dir / "first.out");
    std::vector<std::string> again = args;
    again.insert(again.begin(), {"-r", "first.out"});
    const ProgramRun resumed = run("kyv", again);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err << content(dir / "first.out");
    expect_copy(copy, entries);
    if (!c.existing) {
        // Nothing lands beside the copy's own folder.
        EXPECT_FALSE(fs::exists(destination / "s"));
    } else {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(destination)) ++count;
        EXPECT_EQ(count, 1u);
    }
    // The resumed run's record ends with every file done.
    const std::string record = content(dir / "_kyv.out");
    EXPECT_NE(record.find("EXIT 0 REASON 0000"), std::string::npos) << record;
    for (const std::string& line : lines_of(record))
        EXPECT_FALSE(line.starts_with("ST ") || line.starts_with("SW ") || line.starts_with("NG ")) << record;
    for (const Entry& e : entries) {
        if (e.path.ends_with("/")) continue;
        const std::string tail = " FT ";
        bool done = false;
        for (const std::string& line : lines_of(record))
            done = done ||
                   (line.starts_with("OK ") && line.find(tail) != std::string::npos && line.ends_with("/" + e.path));
        EXPECT_TRUE(done) << e.path << " is not recorded done:\n" << record;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumePlace,
    ::testing::Values(Case{"LocalIntoMissingInterrupted", Where::local, false, SIGINT},
                      Case{"LocalIntoExistingInterrupted", Where::local, true, SIGINT},
                      Case{"LocalIntoExistingKilled", Where::local, true, SIGKILL},
                      Case{"PushIntoMissingInterrupted", Where::push, false, SIGINT},
                      Case{"PushIntoExistingInterrupted", Where::push, true, SIGINT},
                      Case{"PushIntoExistingKilled", Where::push, true, SIGKILL},
                      Case{"PullIntoMissingInterrupted", Where::pull, false, SIGINT},
                      Case{"PullIntoExistingInterrupted", Where::pull, true, SIGINT},
                      Case{"PullIntoExistingKilled", Where::pull, true, SIGKILL},
                      Case{"LocalIntoMissingKilled", Where::local, false, SIGKILL},
                      Case{"PushIntoMissingKilled", Where::push, false, SIGKILL},
                      Case{"PullIntoMissingKilled", Where::pull, false, SIGKILL},
                      Case{"LocalIntoMissingKilledInItsFirstFile", Where::local, false, SIGKILL, true},
                      Case{"PushIntoMissingKilledInItsFirstFile", Where::push, false, SIGKILL, true},
                      Case{"PullIntoMissingKilledInItsFirstFile", Where::pull, false, SIGKILL, true},
                      Case{"LocalIntoExistingKilledInItsFirstFile", Where::local, true, SIGKILL, true},
                      Case{"PushIntoExistingKilledInItsFirstFile", Where::push, true, SIGKILL, true},
                      Case{"PullIntoExistingKilledInItsFirstFile", Where::pull, true, SIGKILL, true},
                      Case{"LocalIntoMissingInterruptedInItsFirstFile", Where::local, false, SIGINT, true},
                      Case{"PushIntoMissingInterruptedInItsFirstFile", Where::push, false, SIGINT, true},
                      Case{"PullIntoMissingInterruptedInItsFirstFile", Where::pull, false, SIGINT, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyv::testing
