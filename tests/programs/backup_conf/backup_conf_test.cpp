// Runs the real kyvd_winserv_backup_conf on a system folder of its own (KYV_SYSTEM_DIR).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a finished run left behind. The status stays -1 if no pipe could be made or the child did
// not exit normally; only standard output is collected.
struct Outcome {
    int status = -1;
    std::string out;
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        // The newline that ends the text yields no extra empty line, so the counts in the tests
        // are counts of printed lines.
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// Gives each test a fresh folder that serves the program as its system folder. A test puts files
// there, starts the program with run(), and then examines the output and the Previous folder.
class BackupConf : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "backup_conf.XXXXXX").string();
        // mkdtemp writes the final name into the pattern itself, so the string must be writable
        // and holds the folder's path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Owner rights on the folder are restored first, as its entries could not be removed
        // without them. Errors are dropped, so cleaning up throws nothing for a file system error.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // Starts the program in a child and collects its standard output through a pipe. The arguments
    // are taken by value because execv wants pointers to writable characters that live until the
    // call.
    Outcome run(std::vector<std::string> arguments) const {
        const char* bin = std::getenv("KYV_BIN");
        std::string program = std::string(bin ? bin : ".") + "/kyvd_winserv_backup_conf";
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return {};
        pid_t child = fork();
        if (child == 0) {
            dup2(pipe_ends[1], 1);
            // Descriptor 1 now holds the write end, so both original ends can go. The program then
            // keeps no stray copy of the pipe.
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            setenv("KYV_SYSTEM_DIR", dir.c_str(), 1);
            std::vector<char*> argv{program.data()};
            for (std::string& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv failed. _exit ends the child without running the exit
            // handlers or flushing the buffers copied from the test process.
            _exit(127);
        }
        // The parent has to give up its own write end, or the loop below would never see the end
        // of the output.
        close(pipe_ends[1]);
        Outcome result;
        char buffer[4096];
        // Read to the end before waiting: a child that fills the pipe would block, and a parent
        // already in waitpid would never empty it.
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
        close(pipe_ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // any run starts.
    void put(const fs::path& path, const std::string& content) const { std::ofstream(path) << content; }
    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string previous() const { return dir + "/Previous"; }

    std::string dir;
};

// No Previous folder exists yet, so the report goes to standard output and there is no log file.
TEST_F(BackupConf, FirstClientRunReportsOnStandardOutput) {
    put(dir + "/kyv.conf", "Port 1234\n");
    fs::permissions(dir + "/kyv.conf", fs::perms(0640));
    Outcome r = run({"C", ".old"});
    EXPECT_EQ(r.status, 0);
    auto lines = r.lines();
    // Four lines for the arguments, one heading, one backup done and six files not found: 12.
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "argc : 3");
    EXPECT_TRUE(lines[1].starts_with("argv[0] : ") && lines[1].ends_with("/kyvd_winserv_backup_conf")) << lines[1];
    EXPECT_EQ(lines[2], "argv[1] : C");
    EXPECT_EQ(lines[3], "argv[2] : .old");
    // Date and time carry no leading zeros: 2024/3/7 9:5:0 matches, 2024/03/07 does not.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(backup as client : 2\d{3}/[1-9]\d?/[1-9]\d? )"
                                                      R"((0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d?)\.UTC, suffix=\.old)")))
        << lines[4];
    EXPECT_EQ(lines[5], "Backup successfull : " + dir + "/kyv.conf -> " + previous() + "/kyv.conf.old.");
    const char* missing[] = {"krm.conf", "kyv-ls.conf", "kmkdir.conf", "kpwd.conf", "kmv.conf", "kln.conf"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[6 + i], "Backup target was not found : " + dir + "/" + missing[i] + ".");
    }
    EXPECT_EQ(content(previous() + "/kyv.conf.old"), "Port 1234\n");
    EXPECT_EQ(fs::status(previous() + "/kyv.conf.old").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(previous() + "/backup.log"));
    // Only the backup is left in Previous: no temporary copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(previous()), fs::directory_iterator()), 1);
}

TEST_F(BackupConf, SecondRunLogsAndReplacesTheBackup) {
    put(dir + "/kmv.conf", "first\n");
    // This run creates Previous, which lets the next one open its log there. The log therefore
    // holds the entries of the second run alone.
    ASSERT_EQ(run({"c"}).status, 0);
    put(dir + "/kmv.conf", "second\n");
    Outcome r = run({"c"});
    EXPECT_EQ(r.status, 0);
    std::string log = previous() + "/backup.log";
    // The path in argv[0] depends on the build folder, so that line is compared with itself; the
    // others are fixed.
    EXPECT_EQ(r.lines(),
              (std::vector<std::string>{"argc : 2", r.lines()[1], "argv[1] : c", "Logger enabled : " + log}));
    EXPECT_EQ(content(previous() + "/kmv.conf"), "second\n");
    std::istringstream logged(content(log));
    std::vector<std::string> entries;
    for (std::string line; std::getline(logged, line);) entries.push_back(line);
    // One heading and seven client files. kmv.conf is the sixth file, hence entry 6 after the
    // heading at 0.
    ASSERT_EQ(entries.size(), 8u) << content(log);
    EXPECT_TRUE(entries[0].starts_with("backup as client : ") && entries[0].ends_with(".UTC")) << entries[0];
    EXPECT_EQ(entries[6], "Backup successfull : " + dir + "/kmv.conf -> " + previous() + "/kmv.conf.");
}

TEST_F(BackupConf, LogRotatesBeyondOneMebibyte) {
    fs::create_directory(previous());
    std::string log = previous() + "/backup.log";
    put(log, std::string(1048576, 'a'));
    ASSERT_EQ(run({"s"}).status, 0);
    EXPECT_GT(fs::file_size(log), 1048576u);  // exactly 1 MiB: appended to
    EXPECT_FALSE(fs::exists(log + ".1"));

    // One byte over the limit. The log must move to ".1" and replace the older generation there,
    // which the size of 1048577 confirms.
    put(log, std::string(1048577, 'b'));
    put(log + ".1", "older generation");
    // An empty suffix still counts as given: the heading ends in "suffix=" with nothing after it,
    // whereas a run without the argument prints no suffix part.
    ASSERT_EQ(run({"s", ""}).status, 0);
    EXPECT_EQ(fs::file_size(log + ".1"), 1048577u);
    std::string fresh = content(log);
    EXPECT_TRUE(fresh.starts_with("backup as server : ")) << fresh;
    EXPECT_NE(fresh.find(".UTC, suffix=\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("Backup target was not found : " + dir + "/passwd.\n"), std::string::npos);
}

TEST_F(BackupConf, ModesAndSuffixesThatEndTheRun) {
    Outcome none = run({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "argc : 1\n");

    put(dir + "/kyv.conf", "x");
    // The mode is compared as a whole: "cc" is not taken for "c". Three lines mean argc and two
    // arguments, with no heading.
    Outcome unknown = run({"cc"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.lines().size(), 3u) << unknown.out;

    Outcome escaping = run({"c", "/../../escaped"});
    EXPECT_EQ(escaping.status, 1);
    EXPECT_EQ(escaping.lines().back(), "The suffix must not contain a path separator : /../../escaped.");
    // The suffix is refused before anything is created, so not even the Previous folder appears.
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escaped"));

    // An unknown mode still opens (and would rotate) the log, but writes nothing to it.
    fs::create_directory(previous());
    Outcome logged = run({"x"});
    EXPECT_EQ(logged.status, 1);
    EXPECT_EQ(logged.lines().back(), "Logger enabled : " + previous() + "/backup.log");
    EXPECT_EQ(fs::file_size(previous() + "/backup.log"), 0u);
}

TEST_F(BackupConf, ALockedLogSendsTheRunToStandardOutput) {
    fs::create_directory(previous());
    put(dir + "/kpwd.conf", "p");
    int fd = ::open((previous() + "/backup.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The braces zero the other fields. A start and length of 0 cover the whole file however it
    // grows, and F_OFD_SETLK requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);  // as another instance holds it
    Outcome r = run({"c"});
    // Closed only after the run is over, since the lock goes with the open file description.
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Logger enabled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Backup successfull : " + dir + "/kpwd.conf -> " + previous() + "/kpwd.conf.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::file_size(previous() + "/backup.log"), 0u);
}

TEST_F(BackupConf, ServerFilesKeepTheirModeAndExactBytes) {
    std::string block(8192, '\0');
    // Multiples of 7 modulo 256 pass through every byte value, as 7 is odd: 36 gives 252, 37 gives
    // 3. Zero bytes and newlines are thus part of the copied content, 32 rounds in 8192 bytes.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    // An empty source is a valid one and is expected to be reported as backed up.
    put(dir + "/kyvd.conf", "");
    put(dir + "/users", block);
    put(dir + "/passwd", "user:secret\n");
    fs::permissions(dir + "/passwd", fs::perms(0600));
    fs::permissions(dir + "/users", fs::perms(0640));
    Outcome r = run({"S", ".1"});
    EXPECT_EQ(r.status, 0);
    for (const char* name : {"kyvd.conf", "users", "passwd"}) {
        EXPECT_NE(r.out.find("Backup successfull : " + dir + "/" + name + " -> " + previous() + "/" + name + ".1.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(content(previous() + "/" + name + ".1"), content(dir + "/" + name)) << name;
        // Compared with the source instead of a constant, because kyvd.conf has whatever mode the
        // umask gave it.
        EXPECT_EQ(fs::status(previous() + "/" + name + ".1").permissions(), fs::status(dir + "/" + name).permissions())
            << name;
    }
}

TEST_F(BackupConf, AFailedCopyKeepsTheEarlierBackup) {
    fs::create_directory(previous());
    put(previous() + "/kyv.conf", "good backup");
    fs::create_directory(dir + "/kyv.conf");  // exists, but cannot be read as a file
    // A file that fails is reported in the log, with its result number, but the run still exits
    // with 0.
    EXPECT_EQ(run({"c"}).status, 0);
    std::string log = content(previous() + "/backup.log");
    EXPECT_NE(log.find("Unexpected EOF detection : " + dir + "/kyv.conf (_read=0).\n"), std::string::npos) << log;
    EXPECT_NE(log.find(dir + "/kyv.conf failed : 7.\n"), std::string::npos) << log;
    EXPECT_EQ(content(previous() + "/kyv.conf"), "good backup");
    EXPECT_EQ(std::distance(fs::directory_iterator(previous()), fs::directory_iterator()), 2);  // and the log

    // A "Previous" that is a file cannot take a backup; the run goes on.
    fs::remove_all(previous());
    fs::remove(dir + "/kyv.conf");
    put(dir + "/kyv.conf", "x");
    put(previous(), "not a folder");
    Outcome blocked = run({"c"});
    EXPECT_EQ(blocked.status, 0);
    // With a file in place of the folder no log can be opened either, so the failure is looked for
    // on standard output.
    EXPECT_NE(blocked.out.find("Opening a destination of backup was failed : " + previous() + "/kyv.conf.\n"),
              std::string::npos)
        << blocked.out;
    EXPECT_NE(blocked.out.find(dir + "/kyv.conf failed : 6.\n"), std::string::npos);
}

}  // namespace
