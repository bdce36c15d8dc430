// Local copies through the real programs: trees, records, retries and signals.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class TransferRuns : public ProgramTest {
  protected:
    std::string record() const { return content(dir / "_kyv.out"); }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(TransferRuns, KsyncArchiveDeleteMakesTheTreesEqual) {
    put("s/.dot", "dot");
    put("s/sub/file", "data");
    fs::create_directories(dir / "s/empty");
    fs::create_symlink("sub/file", dir / "s/link");
    fs::permissions(dir / "s/sub/file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    put("d/extra", "extra");
    const ProgramRun r = run("ksync", {"-a", "--delete", "s/", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "d/.dot"), "dot");
    EXPECT_EQ(content(dir / "d/sub/file"), "data");
    EXPECT_TRUE(fs::is_directory(dir / "d/empty"));
    EXPECT_TRUE(fs::is_symlink(dir / "d/link"));
    EXPECT_EQ(fs::read_symlink(dir / "d/link"), "sub/file");
    EXPECT_FALSE(fs::exists(dir / "d/extra"));
    EXPECT_EQ(fs::status(dir / "d/sub/file").permissions(), fs::status(dir / "s/sub/file").permissions());
    EXPECT_EQ(fs::last_write_time(dir / "d/sub/file"), fs::last_write_time(dir / "s/sub/file"));
    const auto rec = lines(record());
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.front(), "SRC s/");
    EXPECT_EQ(rec.back(), "EXIT 0 REASON 0000");
}

// A destination that is a link to a directory is that directory: the link stays, its target is mirrored.
TEST_F(TransferRuns, KsyncMirrorsIntoADestinationThatLinksToADirectory) {
    put("s/a", "a");
    put("s/sub/b", "b");
    put("real/extra", "extra");
    fs::create_directory_symlink("real", dir / "d");
    const ProgramRun r = run("ksync", {"-a", "--delete", "s/", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "d"));
    EXPECT_EQ(content(dir / "real/a"), "a");
    EXPECT_EQ(content(dir / "real/sub/b"), "b");
    EXPECT_FALSE(fs::exists(dir / "real/extra"));
    EXPECT_TRUE(record().ends_with("EXIT 0 REASON 0000\n")) << record();
}

// A file system of its own on a folder below the test's, unmounted in every case; none where this process may not
// mount one.
struct TmpfsMount {
    explicit TmpfsMount(const fs::path& where) : at(where.string()) {
        mounted = ::mount("none", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    std::string at;
    bool mounted = false;
};

// A directory on another file system inside the source: -x keeps it, empty, -xx leaves it out, and without
// either it is copied whole. The sending side's log says what it left out.
TEST_F(TransferRuns, OneFileSystemStopsAtAMountInsideTheSource) {
    put("s/a", "a");
    fs::create_directories(dir / "s/mnt");
    const TmpfsMount mount(dir / "s/mnt");
    if (!mount.mounted) GTEST_SKIP() << "no tmpfs mount here";
    put("s/mnt/inner", "inner");
    put("s/mnt/deeper/f", "f");
    const std::string finder = "_kyv::driver::initiator::KyvdiFileFinder:";
    const std::string file_left = "perform_file skipped [out_of_file_system] (" + (dir / "s/mnt/inner").string() + ").";
    const std::string dir_left =
        "perform_child_dir skipped [out_of_file_system] (" + (dir / "s/mnt/deeper").string() + ").";
    const std::string mount_left = "perform_child_dir skipped [out_of_file_system] (" + mount.at + ").";
    struct Case {
        std::string option;
        bool kept, inner;
        std::vector<std::string> logged;
    };
    for (const auto& [option, kept, inner, logged] :
         {Case{"-x", true, false, {file_left, dir_left}}, Case{"-xx", false, false, {mount_left}},
          Case{"", true, true, {}}}) {
        const std::string to = "d" + option;
        std::vector<std::string> arguments{
            "-a", "--kyv-diag=diag" + option, "--config-option", "ApplicationLog DEBUG", "s/", to};
        if (!option.empty()) arguments.insert(arguments.begin(), option);
        const ProgramRun r = run("ksync", arguments);
        ASSERT_EQ(r.status, 0) << option << r.err;
        EXPECT_EQ(content(dir / to / "a"), "a") << option;
        EXPECT_EQ(fs::is_directory(dir / to / "mnt"), kept) << option;
        EXPECT_EQ(fs::exists(dir / to / "mnt/inner"), inner) << option;
        EXPECT_EQ(fs::exists(dir / to / "mnt/deeper"), inner) << option;
        const std::string diag = content(dir / ("diag" + option));
        std::vector<std::string> found;
        for (const std::string& line : lines(diag))
            if (line.find("[out_of_file_system]") != std::string::npos) found.push_back(line);
        EXPECT_EQ(found.size(), logged.size()) << option << ::testing::PrintToString(found);
        for (const std::string& text : logged) {
            EXPECT_NE(diag.find(finder), std::string::npos) << option;
            EXPECT_TRUE(std::any_of(
                found.begin(), found.end(),
                [&](const std::string& l) { return l.find(finder) != std::string::npos && l.ends_with(text); }))
                << option << ": " << text;
        }
    }
}

// The receiving side of a deleting copy walks its destination on that destination's file system alone, whether
// -x is given once or twice: a directory mounted below the destination is neither entered nor asked about, so
// nothing on it is deleted, while what is extraneous on the destination's own file system goes.
TEST_F(TransferRuns, OneFileSystemKeepsTheDeletingWalkOffAMountInsideTheDestination) {
    put("s/a", "a");
    put("d/extra", "extra");
    fs::create_directories(dir / "d/mnt");
    const TmpfsMount mount(dir / "d/mnt");
    if (!mount.mounted) GTEST_SKIP() << "no tmpfs mount here";
    const std::string walk_left = "_kyv::driver::transfer::responder::KyvdtrFileFinder:";
    for (const std::string option : {"-x", "-xx"}) {
        put("d/mnt/kept", "kept");
        put("d/mnt/inner/kept", "kept");
        put("d/extra", "extra");
        const ProgramRun r = run("ksync", {option, "-a", "--delete", "--kyv-diag=diag" + option, "--config-option",
                                           "ApplicationLog DEBUG", "s/", "d"});
        ASSERT_EQ(r.status, 0) << option << r.err;
        EXPECT_EQ(content(dir / "d/a"), "a") << option;
        EXPECT_FALSE(fs::exists(dir / "d/extra")) << option;
        EXPECT_EQ(content(dir / "d/mnt/kept"), "kept") << option;
        EXPECT_EQ(content(dir / "d/mnt/inner/kept"), "kept") << option;
        const auto logged = lines(content(dir / ("diag" + option)));
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find(walk_left) != std::string::npos &&
                   l.ends_with("perform_child_dir skipped [out_of_file_system] (" + mount.at + ").");
        })) << option;
    }
}

TEST_F(TransferRuns, KsyncUnreadableSourceExits23) {
    drop_root = true;
    put("s/a", "a");
    put("s/b", "b");
    fs::permissions(dir / "s/b", fs::perms::none);
    const ProgramRun r = run("ksync", {"-a", "s/", "d"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("ksync error: some files/attrs were not transfered (see previous errors) (code 23) "
                         "[protocol=2.3.1]\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ksync : \"b\" failed : Access denied\n"), std::string::npos) << r.err;
    EXPECT_EQ(content(dir / "d/a"), "a");
    EXPECT_NE(record().find("NG A003 FT "), std::string::npos) << record();
}

// The folders above a tree's destination lie on the user's own path: missing ones are made. One that cannot be made
// fails the destination by its reason, which the user is shown.
TEST_F(TransferRuns, KsyncMakesTheFoldersAboveATreesDestination) {
    put("s/a", "a");
    put("s/sub/b", "b");
    put("plain", "a file in the way");
    struct Case {
        std::string destination;
        int status;
        std::string err;
    } cases[] = {
        {"new/deeper/d/", 0, ""},
        {"plain/d/", 23, "ksync : \".\" failed : Directory not created (NG A006)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const ProgramRun r = run("ksync", {"-a", "s/", c.destination});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(content(dir / c.destination / "a"), "a");
            EXPECT_EQ(content(dir / c.destination / "sub/b"), "b");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// The entry's line comes once, before the summary that -v ends the run with.
TEST_F(TransferRuns, KsyncItemizesANewFileOnce) {
    put("src/a", "abc");
    const ProgramRun r = run("ksync", {"-rvi", "src/", "dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<f+++++++++ a\n\nsent ")) << r.out;
    EXPECT_EQ(r.out.find("<f+++++++++ a", 1), std::string::npos) << r.out;
    const ProgramRun plain = run("ksync", {"-rv", "src/", "dst2"});
    EXPECT_TRUE(plain.out.starts_with("a\n\nsent ")) << plain.out;
    EXPECT_NE(plain.out.find("\ntotal size is 3 speedup is "), std::string::npos) << plain.out;
}

TEST_F(TransferRuns, KyvCopiesAndRefusesItsOwnRecordAsResumeInput) {
    put("src/x/f", "data");
    fs::create_directories(dir / "dst");
    const ProgramRun r = run("kyv", {"-q", "-R", "src", "dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "dst/src/x/f"), "data");
    const std::string before = record();
    const auto rec = lines(before);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.front(), "SRC src");
    EXPECT_EQ(rec.back(), "EXIT 0 REASON 0000");
    const ProgramRun again = run("kyv", {"-R", "-r", "_kyv.out", "src", "dst"});
    EXPECT_EQ(again.status, 201) << again.err;
    EXPECT_EQ(record(), before);
}

TEST_F(TransferRuns, ChecksumNoticesAChangeOfSameSizeAndTime) {
    put("s/a", "aaaa");
    ASSERT_EQ(run("ksync", {"-a", "s/", "d"}).status, 0);
    const auto time = fs::last_write_time(dir / "s/a");
    put("s/a", "abaa");
    fs::last_write_time(dir / "s/a", time);
    ASSERT_EQ(run("ksync", {"-a", "s/", "d"}).status, 0);
    EXPECT_EQ(content(dir / "d/a"), "aaaa");  // size and time match: left as it is
    EXPECT_NE(record().find(" 2C08 FT "), std::string::npos) << record();
    ASSERT_EQ(run("ksync", {"-ac", "s/", "d"}).status, 0);
    EXPECT_EQ(content(dir / "d/a"), "abaa");
    ASSERT_EQ(run("ksync", {"-ac", "s/", "d"}).status, 0);
    EXPECT_NE(record().find("OK 2C02 FT"), std::string::npos) << record();
}

TEST_F(TransferRuns, KyvRenameKeepsTheOldFile) {
    put("a", "new");
    put("b", "old");
    ASSERT_EQ(run("kyv", {"-q", "-o", "RENAME", "a", "b"}).status, 0);
    const std::regex kept(R"(b\.\d{8}_\d{6}\.\d{3})");
    bool renamed = false;
    for (const auto& e : fs::directory_iterator(dir))
        renamed |= std::regex_match(e.path().filename().string(), kept) && content(e.path()) == "old";
    EXPECT_TRUE(renamed);
    EXPECT_EQ(content(dir / "b"), "new");
}

TEST_F(TransferRuns, KsyncBackupKeepsTheOldFile) {
    put("c", "newer");
    put("e", "older");
    // Same size: only the older time makes the copy due.
    fs::last_write_time(dir / "e", fs::last_write_time(dir / "c") - std::chrono::hours(1));
    ASSERT_EQ(run("ksync", {"-b", "c", "e"}).status, 0);
    EXPECT_EQ(content(dir / "e~"), "older");
    EXPECT_EQ(content(dir / "e"), "newer");
}

// Sources named through "..": a source that ends in ".." is named by the directory it leads to, one that ends in
// "../" stands for what that directory holds, and a file reached through ".." is copied as itself, also with the
// directories of its path.
TEST_F(TransferRuns, SourcesNamedThroughParentElementsArriveBelowTheDestination) {
    put("top/a", "a");
    put("top/sub/b", "b");
    const std::string up = "../" + dir.filename().string() + "/top/sub/";
    const struct {
        const char* program;
        const char* option;
        std::string source;
        const char* destination;
        std::vector<std::string> arrived;  // below the destination, "" for the destination itself
    } cases[] = {
        {"ksync", "-a", up + "..", "d1", {"top/a", "top/sub/b"}},
        {"ksync", "-a", up + "../", "d2", {"a", "sub/b"}},
        {"kyv", "-R", up + "..", "d3", {"a", "sub/b"}},  // an absent destination takes the directory's place
        {"ksync", "-a", up + "../a", "d4", {""}},
        // With -R the path as typed names the directories that lead to the file, ".." folded against the working
        // folder (which `up` leads back into).
        {"ksync", "-aR", up + "../a", "d5", {"top/a"}},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.program, {c.option, c.source, c.destination});
        EXPECT_EQ(r.status, 0) << c.program << " " << c.source << ": " << r.err;
        std::vector<std::string> files;
        if (fs::is_regular_file(dir / c.destination)) files.push_back("");
        if (fs::is_directory(dir / c.destination)) {
            for (const auto& e : fs::recursive_directory_iterator(dir / c.destination)) {
                if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir / c.destination).string());
            }
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.arrived) << c.program << " " << c.source;
    }
    EXPECT_EQ(content(dir / "top/a"), "a");
    EXPECT_EQ(content(dir / "top/sub/b"), "b");
}

// The paths of a files-from list are relative to the source directory: each entry arrives under its listed path,
// with the directories that path names, and nothing of the source directory's own path.
TEST_F(TransferRuns, FilesFromListEntriesArriveUnderTheirListedPaths) {
    put("src/a", "a");
    put("src/d/b", "b");
    put("src/d/unlisted", "u");
    put("list", "a\nd/b\n");
    const ProgramRun r = run("ksync", {"-a", "--files-from=list", "src/", "dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir / "dst")) {
        if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir / "dst").string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "d/b"}));
    EXPECT_EQ(content(dir / "dst/d/b"), "b");
}

// A loopback port with nothing listening on it, held by a bound socket for the object's life, so that no other
// test's server can take it meanwhile: a connection to it is refused.
class ClosedPort {
  public:
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        text_ = std::to_string(ntohs(a.sin_port));
    }
    ~ClosedPort() { ::close(socket_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    const std::string& text() const { return text_; }

  private:
    int socket_;
    std::string text_;
};

TEST_F(TransferRuns, KsyncPushToAClosedPort) {
    put("s/a", "a");
    const ClosedPort closed;
    const std::string& port = closed.text();
    const ProgramRun r = run("ksync", {"-a", "s/", "127.0.0.1:" + port + ":d"});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("ksync: connect to host 127.0.0.1 port " + port + ": Connection refused\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ksync: connection unexpectedly closed (0 bytes received so far) [sender]\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("ksync error: error in socket IO (code 10) [protocol=2.3.1]\n"), std::string::npos);
    EXPECT_EQ(lines(record()).back(), "EXIT 71 REASON B002");
}

TEST_F(TransferRuns, KsyncAutoRerunEndsOnInterrupt) {
    put("s/a", "a");
    const ClosedPort closed;
    const std::string& port = closed.text();
    const ProgramRun r =
        run("ksync",
            {"--auto-rerun", "--config-option", "AutoRerunTrialInterval 1", "-a", "s/", "127.0.0.1:" + port + ":d"},
            [&](pid_t child) {
                // Interrupt once the second attempt has been announced.
                for (int i = 0; i < 600; ++i) {
                    if (content(dir / ".stdout").find("Retrying by --auto-rerun") != std::string::npos) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                ::kill(child, SIGINT);
            });
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.out.find("Waiting for starting a retry by --auto-rerun about 1 seconds ..."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Retrying by --auto-rerun (retries=0, max=unlimited) ..."), std::string::npos);
    EXPECT_NE(r.err.find("ksync: Application aborted\n"), std::string::npos) << r.err;
}

// A temporary file of atomic-like saving with a fixed name, left in the way, stops its file: the summary names it
// and the option that replaces it, and with that option the copy goes through.
TEST_F(TransferRuns, KyvNamesATemporaryFileInTheWay) {
    put("s/a", "new");
    put("d/a.tmp", "left behind");
    const std::vector<std::string> als{"--config-option", "AtomicLikeSaving yes .tmp NONE", "s/a", "d/"};
    ProgramRun r = run("kyv", als);
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(
        r.err,
        "kyv: \"a\" failed : Temporary file already exists on atomic like saving (" + (dir / "d/a.tmp").string() +
            "). (NG A014)\n"
            "kyv: a temporary file of atomic-like saving, a.tmp beside the destination, is in the way of copying " +
            (dir / "s/a").string() + ": --overwrite-als-temp-file lets the run replace it\n");
    EXPECT_FALSE(fs::exists(dir / "d/a"));
    std::vector<std::string> replace{"--overwrite-als-temp-file"};
    replace.insert(replace.end(), als.begin(), als.end());
    r = run("kyv", replace);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "d/a"), "new");
    EXPECT_FALSE(fs::exists(dir / "d/a.tmp"));

    // With two sources the record names each source by its index: the line names the path alone.
    put("s/b", "b");
    put("e/b.tmp", "left behind");
    r = run("kyv", {"--config-option", "AtomicLikeSaving yes .tmp NONE", "s/a", "s/b", "e/"});
    EXPECT_EQ(r.status, 90);
    EXPECT_NE(r.err.find("kyv: a temporary file of atomic-like saving, b.tmp beside the destination, is in the way "
                         "of copying " +
                         (dir / "s/b").string() + ": --overwrite-als-temp-file lets the run replace it\n"),
              std::string::npos)
        << r.err;
}

// A host that does not resolve is never connected to: kyv's summary names it and its port from the operand.
TEST_F(TransferRuns, KyvNamesAnUnresolvedHostFromItsOperand) {
    put("s/a", "a");
    const struct {
        std::vector<std::string> operands;
        const char* summary;
    } cases[] = {
        {{"s", "no-such-host.invalid:d"}, "kyv: connect to host no-such-host.invalid port 874 : "},
        {{"no-such-host.invalid:9:s", "d"}, "kyv: connect to host no-such-host.invalid port 9 : "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-R"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const ProgramRun r = run("kyv", args);
        EXPECT_EQ(r.status, 71) << r.err;
        // One line, ending with what the resolver said (its words vary with the machine), not with a refusal.
        EXPECT_TRUE(r.err.starts_with(c.summary)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("Connection refused"), std::string::npos) << r.err;
    }
}

// kyv --auto-resume sets the record of the failed attempt aside as _kyv.in and resumes from it; an interrupt during
// the wait ends the run. AutoResumeTrials 0 allows no retry.
TEST_F(TransferRuns, KyvAutoResumeRetriesFromTheRecordOfTheFailedAttempt) {
    put("s/a", "a");
    const ClosedPort closed;
    const std::string& port = closed.text();
    const ProgramRun once =
        run("kyv", {"--auto-resume", "--config-option", "AutoResumeTrials 0", "-R", "s", "127.0.0.1:" + port + ":d"});
    EXPECT_EQ(once.status, 71) << once.err;
    EXPECT_EQ(once.out, "");
    EXPECT_EQ(once.err, "kyv: connect to host 127.0.0.1 port " + port + " : Connection refused\n");
    EXPECT_EQ(lines(record()).back(), "EXIT 71 REASON B002");
    const ProgramRun r = run(
        "kyv", {"--auto-resume", "--config-option", "AutoResumeTrialInterval 1", "-R", "s", "127.0.0.1:" + port + ":d"},
        [&](pid_t child) {
            for (int i = 0; i < 600; ++i) {
                if (content(dir / ".stdout").find("Retrying by --auto-resume") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(child, SIGINT);
        });
    EXPECT_EQ(r.status, 99) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Waiting for starting a retry by --auto-resume about 1 seconds ...\n"
                          "Retrying by --auto-resume (retries=0, max=unlimited) ...\n"))
        << r.out;
    EXPECT_NE(r.err.find("kyv: Application aborted\n"), std::string::npos) << r.err;
    const auto aside = lines(content(dir / "_kyv.in"));
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.front(), "SRC s");
    EXPECT_EQ(aside.back(), "EXIT 71 REASON B002");
}

}  // namespace
}  // namespace kyv::testing
