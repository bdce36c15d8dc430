// krm against the test server, on real trees.
#include <algorithm>
#include <regex>
#include <set>

#include "remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Runs the removal program as a child process against a server of the test's own and checks each
// run from several sides: exit status, console text, record lines, the server's own files and
// reports, and what is left on disk. A test usually builds its tree with write, starts the server
// with the flags it needs, then calls run, which returns only after the child has ended. The
// client's exit doesn't prove that the server has finished writing, so tests that read the
// server's files first wait for its closing report. Checks on the tree matter as much as those on
// the output, since a record line alone doesn't prove a removal.
class KrmTest : public RemoteTest {
  protected:
    // The record without its TARGET lines.
    static std::vector<std::string> results(const ProgramRun& r) {
        // Operand lines name the server's port, which differs from run to run, so dropping them
        // lets a test compare the rest with fixed text. The prefix also covers the numbered form,
        // such as TARGET0.
        std::vector<std::string> out;
        for (const auto& l : r.record)
            if (!l.starts_with("TARGET")) out.push_back(l);
        return out;
    }
};

// Nothing listens on port 1, so no server is started. The record is compared whole here, because
// the port in its operand line is fixed.
TEST_F(KrmTest, RefusedConnectionExits71WithTheTargetAndExitRecords) {
    const ProgramRun r = run("krm", {"u@127.0.0.1:1:/x"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "krm: connect to host 127.0.0.1 port 1 : Connection refused\n");
    EXPECT_EQ(r.record, (std::vector<std::string>{"TARGET 127.0.0.1:1:/x", "EXIT 71 REASON B002"}));
}

// The run's statistics row goes to the statistics log of the working folder unless the settings turn it off; the
// statistics print only with --investigation.
TEST_F(KrmTest, TheRunWritesOneStatisticsRowAndPrintsStatisticsOnlyWhenInvestigating) {
    struct Case {
        std::vector<std::string> options;
        bool row;
        bool printed;
    };
    // Row and printout are switched separately: the second case turns on the printout and keeps
    // the row, the third drops the row and prints nothing.
    const Case cases[] = {
        {{}, true, false},
        {{"--investigation"}, true, true},
        {{"--config-option", "ApplicationStatLog no"}, false, false},
    };
    start_server();
    const fs::path log = dir / "cwd/_kyv.statistics.application";
    for (const Case& c : cases) {
        // A log left by the previous case would break both checks below: the exact count of two
        // lines, and the absence expected in the last case.
        fs::remove(log);
        // Each successful run removes the file, so every case has to create it again.
        write(root / "f");
        std::vector<std::string> arguments = c.options;
        arguments.push_back(remote((root / "f").string()));
        const ProgramRun r = run("krm", arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(root / "f"));
        // Position 0 means the output begins with the statistics. Text further on or no text at
        // all both give false, which is what the unprinted cases expect.
        EXPECT_EQ(r.out.find("Transport statistics : tx/rx ") == 0, c.printed) << r.out;
        if (c.printed) {
            EXPECT_THAT(r.out, HasSubstr("\nResponder statistics : conv "));
        } else {
            EXPECT_EQ(r.out, "");
        }
        ASSERT_EQ(fs::exists(log), c.row);
        // Without a log there is nothing to read, and the line checks below would fail.
        if (!c.row) continue;
        std::istringstream rows(slurp(log.string()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(rows, line);) lines.push_back(line);
        // One heading line and one row. The assertion is fatal because both lines are indexed
        // next.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("Start Date_Time, End Date_Time, Exit, Remote Host, User, Application,"));
        EXPECT_THAT(lines[1], HasSubstr(", 0000, 127.0.0.1, alice, krm ["));
        EXPECT_THAT(lines[1], HasSubstr(", 0, 1, 0, "));  // no payload, one file, no directory
    }
}

// The serving side writes its row too, named for its role, with the client as the remote host.
TEST_F(KrmTest, TheServerWritesTheOperationsStatisticsRow) {
    write(root / "D/S/c");
    write(root / "D/a");
    const fs::path log = dir / "srv/stats";
    start_server({"--stat-log-file", log.string()});
    const ProgramRun r = run("krm", {"-R", remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    // The client may exit before the server has written its row, so the log is read only after the
    // server reports the end of the operation.
    ASSERT_NE(server->wait_for("operation 2 reason=0000"), "");
    // The server adds the ending ".application" to the path it was given.
    std::istringstream rows(slurp(log.string() + ".application"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Start Date_Time, End Date_Time, Exit, Remote Host, User, Application,"));
    EXPECT_THAT(lines[1], HasSubstr(", 0000, 127.0.0.1, alice, remove ["));
    EXPECT_THAT(lines[1], HasSubstr(", 0, 2, 0, "));  // no payload, two files, no directory
}

// The serving side writes its option and TARGET lines to its record header, and a dated server log line when an
// entry is removed and when it completes, naming the peer and the login user; directory steps write none.
TEST_F(KrmTest, TheServerWritesItsRecordHeaderAndServerLog) {
    write(root / "D/S/c");
    write(root / "E");
    const fs::path header = dir / "srv/record", log = dir / "srv/log";
    fs::create_directories(dir / "srv");
    start_server({"--record-file", header.string(), "--server-log", log.string()});
    // An operand that starts with a colon takes its host from the first one, so only D carries the
    // user, address and port.
    const ProgramRun r = run("krm", {"-R", "-f", remote((root / "D").string()), ":" + (root / "E").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(server->wait_for("operation 2 reason=0000"), "");
    // Five option lines come before the operands, in this fixed order and also for options that
    // are off. Later tests count on these five when they skip to the operand lines.
    EXPECT_EQ(lines_of(header),
              (std::vector<std::string>{"OPT force yes", "OPT recursive yes", "OPT del_empty_dir no",
                                        "OPT prompt_every no", "OPT prompt_once no", "TARGET0 " + (root / "D").string(),
                                        "TARGET1 " + (root / "E").string()}));
    // Matches the variable start of a log line: date and time to the microsecond, the peer's
    // address with its changing port, and the login user. What follows it is fixed text.
    const std::string when = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 127\.0\.0\.1:\d+ alice )";
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 4u) << slurp(log.string());
    // A multiset ignores the order of the lines but still notices one that is written twice.
    std::multiset<std::string> texts;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("^" + when))) << line;
        // The part after the matched prefix is kept, for example "FR ./S/c".
        texts.insert(m.suffix());
    }
    // The order of the two operands' lines between them is the pipeline's, but each entry is logged removed first.
    EXPECT_EQ(texts, (std::multiset<std::string>{"FileDeleted[FR] ./S/c", "FR ./S/c", "FileDeleted[FR] E", "FR E"}));
    // The two searches can't find the same line: the first needs "d[FR]" before the path, the
    // second needs FR between spaces, without brackets.
    const auto removed =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with("d[FR] ./S/c"); });
    const auto ended = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" FR ./S/c"); });
    EXPECT_LT(removed - lines.begin(), ended - lines.begin());
    // With two operands each of the server's result lines names its entry's operand.
    std::vector<std::string> items;
    // The 6 is the length of " item ", so each text starts right at the result, as in "OK 0000 FR
    // ...".
    for (const std::string& line : server->lines_with(" item ")) items.push_back(line.substr(line.find(" item ") + 6));
    EXPECT_THAT(items,
                UnorderedElementsAreArray({"OK 0000 FR 00000001 TARGET0 ./S/c", "OK 0000 FR 00000002 TARGET1 E"}));
}

TEST_F(KrmTest, InteractiveRunAsksForEachDirectoryAndRemovesNothingDeclined) {
    write(root / "P/D/S/c");
    start_server();
    // The three answers go to three questions: "y" enters ./, "n" declines ./S/, and "yes" agrees
    // to remove ./ on the way out. Nothing is asked about c or about leaving ./S/, since declining
    // a directory settles everything in it.
    const ProgramRun r = run("krm", {"-R", "-i", remote((root / "P/D").string())}, "y\nn\nyes\n");
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.out,
              "Enter into direcotry to remove : ./ ? [yes/no] Enter into direcotry to remove : ./S/ ? [yes/no] "
              "Remove directory : ./ ? [yes/no] ");
    const auto lines = results(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "EXIT 90 REASON 2C03");
    // Only the EXIT line has a fixed place, at the end; the result lines before it are compared in
    // any order. The refusal code 2C03 of ./S/ is repeated for its file c and for its exit record.
    EXPECT_THAT(
        std::vector<std::string>(lines.begin(), lines.end() - 1),
        UnorderedElementsAreArray({"OK 0000 DE 00000001 ./", "OK 2C03 DE 00000002 ./S/", "OK 2C03 FR 00000003 ./S/c",
                                   "OK 2C03 DX 00000004 ./S/", "OK 0000 DX 00000005 ./"}));
    // As c still exists, so do the directories above it, even though the last question about ./
    // was answered with yes.
    EXPECT_TRUE(fs::exists(root / "P/D/S/c"));
}

TEST_F(KrmTest, RecursiveRunRemovesTheTreeAndItsEmptiedDirectoriesButNotTheParent) {
    write(root / "P/D/S/c");
    start_server();
    const ProgramRun r = run("krm", {"-R", remote((root / "P/D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without prompts the directories S and D get no lines of their own; only the file is
    // recorded.
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK 0000 FR 00000001 ./S/c", "EXIT 0 REASON 0000"}));
    EXPECT_FALSE(fs::exists(root / "P/D"));
    EXPECT_TRUE(fs::exists(root / "P"));
    EXPECT_EQ(r.err, "");
}

TEST_F(KrmTest, ForceBeatsPromptsInEitherOrder) {
    for (const auto& order : {std::vector<std::string>{"-f", "-i"}, std::vector<std::string>{"-i", "-f"}}) {
        write(root / "f");
        // The server from the first round is kept for the second, while the file has to be written
        // anew each time.
        if (!server) start_server();
        auto args = order;
        args.push_back(remote((root / "f").string()));
        const ProgramRun r = run("krm", args);
        EXPECT_EQ(r.status, 0);
        // Standard input is empty, so a question couldn't have been answered; the empty output
        // shows that none was asked.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(root / "f"));
    }
}

TEST_F(KrmTest, TheHelloCarriesTheOperationAndItsOptionWord) {
    write(root / "D/a");
    start_server();
    const ProgramRun r = run("krm", {"-f", "-R", remote((root / "D").string())});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(server->wait_for("established app_type=2"), "");
    // The word joins the bits of both options: 1 for force and 2 for recursive give 3.
    EXPECT_NE(server->wait_for("operation 2 options=00000003"), "");
}

TEST_F(KrmTest, AnInterruptDuringAQuestionAbortsTheRun) {
    write(root / "f");
    start_server();
    // Passing a function makes standard input a pipe that stays open while it runs. The program
    // therefore waits at its question instead of reading an end of input.
    const ProgramRun r = run("krm", {"-i", remote((root / "f").string())}, {}, [&](pid_t child) {
        // The signal must not be sent before the question is on the screen. If it never appears,
        // the child is killed instead, so that run doesn't wait for it forever. The child hasn't
        // been reaped yet, so its pid is still its own.
        const bool asked = wait_for_output(child, "Remove file : f ? [yes/no] ");
        ::kill(child, asked ? SIGINT : SIGKILL);
        EXPECT_TRUE(asked) << slurp((dir / "stdout").string());
    });
    // This is the program's own exit status; death by SIGINT would have been reported as 128 + 2 =
    // 130.
    EXPECT_EQ(r.status, 99);
    // The file was never answered: the operand's line and the EXIT line, no result line.
    ASSERT_EQ(r.record.size(), 2u);
    EXPECT_EQ(r.record.back(), "EXIT 99 REASON 9FFD");
    EXPECT_TRUE(fs::exists(root / "f"));
}

TEST_F(KrmTest, MissingOperandEndsTheRunWithItsNotice) {
    start_server();
    // The random name of the test's folder makes it very unlikely that such a path exists on the
    // machine.
    const std::string missing = "/missing-" + dir.filename().string();
    const ProgramRun r = run("krm", {remote(missing)});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.out, "File is not found at the counter site.\n");
    EXPECT_EQ(r.err, "krm: No such file or directory : '127.0.0.1:" + missing + "'\n");
    // The operand line is filtered out, so the last entry is the EXIT line whatever the port.
    EXPECT_EQ(results(r).back(), "EXIT 90 REASON A001");
}

// The server's record header names each operand it was sent, also those the run never reaches.
TEST_F(KrmTest, TheServersHeaderNamesEveryOperandThoughTheRunStopsAtTheFirst) {
    write(root / "E");
    const fs::path header = dir / "record";
    start_server({"--record-file", header.string()});
    const ProgramRun r = run("krm", {remote("missing"), ":E"});
    EXPECT_EQ(r.status, 90);
    // The server reports the reason in lower-case digits, while the client's record writes the
    // same code as A001.
    ASSERT_NE(server->wait_for("operation 2 reason=a001"), "");
    auto lines = lines_of(header);
    // Five option lines and two operands. The assertion is fatal because stepping five lines into
    // a shorter list would run past its end.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"TARGET0 missing", "TARGET1 E"}));
    EXPECT_TRUE(fs::exists(root / "E"));
}

TEST_F(KrmTest, DirectoryWithoutRecursionIsRefused) {
    write(root / "D/a");
    fs::create_directories(root / "E");
    start_server();
    // Without -R or -d the directory isn't touched, and the notice goes to standard output.
    ProgramRun r = run("krm", {remote((root / "D").string())});
    EXPECT_EQ(r.status, 90);
    EXPECT_THAT(r.out, HasSubstr("File is directory at the counter site"));
    // -d takes an empty directory, but never its parent.
    r = run("krm", {"-d", remote((root / "E").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root / "E"));
    EXPECT_TRUE(fs::exists(root));
}

// A server that runs as an ordinary user may not remove a file from a folder of root's: the file stays, the record
// says why, and so does the console.
TEST_F(KrmTest, AFileInAFolderTheServerMayNotWriteFailsAndSaysWhy) {
    // Only a privileged process can start the server under another user id, so the test is skipped
    // for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "running the server as another user needs root";
    constexpr uid_t ordinary = 65534;
    write(root / "ro/f");
    // mkdtemp creates the folder with mode 0700, which would keep the ordinary user from even
    // reaching the server's tree.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Only the top folder changes hands. The folder ro below it still belongs to root, and
    // removing a file needs write permission on the folder that holds it, not on the file.
    ASSERT_EQ(::chown(root.c_str(), ordinary, ordinary), 0);
    const ServerProcess::User user{ordinary, ordinary, {}};
    // start_server can't pass a user, so the server is built directly, with the same login that
    // remote() and the other tests use.
    server = std::make_unique<ServerProcess>(root, std::vector<std::string>{"--user", "alice", "--password", "secret"},
                                             fs::path(), false, &user);
    ASSERT_NE(server->port, 0);
    const ProgramRun r = run("krm", {remote((root / "ro/f").string())});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.err, "krm: \"f\" failed : Access denied (NG A003)\n");
    EXPECT_THAT(r.record, ::testing::Contains("NG A003 FR 00000001 f"));
    EXPECT_TRUE(fs::exists(root / "ro/f"));
}

TEST_F(KrmTest, ThreeThousandOperandsGoInTrailingRequests) {
    const fs::path header = dir / "record";
    start_server({"--record-file", header.string()});
    std::vector<std::string> args{"-f"};
    for (int i = 0; i < 3000; ++i) {
        char name[64];
        // Five bytes for "many/" and 35 digits make 40. With 3000 operands that is over 120000
        // bytes even before the root path is added, while a single path of 65524 bytes is already
        // too long for one Request.
        std::snprintf(name, sizeof name, "many/%035d", i);  // 40 bytes
        write(root / name);
        // Only the first operand names the host; the others start with a colon and share it.
        args.push_back(i == 0 ? remote((root / name).string()) : ":" + (root / name).string());
    }
    const ProgramRun r = run("krm", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(root / "many"));
    // Operands are numbered from 0 once there is more than one; a single operand is recorded as
    // plain TARGET.
    EXPECT_EQ(r.record.front().substr(0, 8), "TARGET0 ");
    EXPECT_EQ(std::count_if(r.record.begin(), r.record.end(),
                            [](const std::string& l) { return l.starts_with("OK 0000 FR "); }),
              3000);
    EXPECT_TRUE(std::any_of(r.record.begin(), r.record.end(),
                            [](const std::string& l) { return l.starts_with("TARGET2999 "); }));
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    // The server's header names those of the trailing Requests too, in order.
    ASSERT_NE(server->wait_for("operation 2 reason=0000"), "");
    const auto lines = lines_of(header);
    ASSERT_EQ(lines.size(), 5u + 3000u);
    // The first name was printed from i = 0, hence 35 zeros.
    EXPECT_EQ(lines[5], "TARGET0 " + (root / "many").string() + "/" + std::string(35, '0'));
    EXPECT_EQ(lines.back().substr(0, 11), "TARGET2999 ");
}

TEST_F(KrmTest, SeveralOperandsNeedAServerWithLists) {
    write(root / "a");
    write(root / "b");
    // A server held at this version accepts one operand but not a list of them, so the first run
    // has to fail before anything is removed and the second has to work.
    start_server({"--version", "2.0"});
    ProgramRun r = run("krm", {remote((root / "a").string()), ":" + (root / "b").string()});
    EXPECT_EQ(r.status, 79);
    EXPECT_EQ(r.err, "krm: Feature incompatible\n");
    EXPECT_TRUE(fs::exists(root / "a"));
    r = run("krm", {remote((root / "a").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(KrmTest, OperandTooLongForARequestIsRefusedBeforeConnecting) {
    // The path is 65524 bytes with its slash. Port 1 refuses connections, so a run that had tried
    // to connect would have ended with status 71 instead of 181.
    const ProgramRun r = run("krm", {"u@127.0.0.1:1:/" + std::string(65523, 'a')});
    EXPECT_EQ(r.status, 181);
    EXPECT_THAT(r.err, HasSubstr("krm: invalid destination path : '"));
}

TEST_F(KrmTest, ControlCharactersInNamesCannotForgeRecordLines) {
    // The file name contains a line break followed by a copy of the closing line. Written as it
    // is, it would split the record into an extra line that reads like a successful end.
    write(root / "D/x\nEXIT 0 REASON 0000");
    start_server();
    const ProgramRun r = run("krm", {"-R", remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line break appears as a question mark, so the name stays on one line and only the real
    // closing line follows it.
    EXPECT_EQ(results(r),
              (std::vector<std::string>{"OK 0000 FR 00000001 ./x?EXIT 0 REASON 0000", "EXIT 0 REASON 0000"}));
    // The server's own result line shows the name the same way.
    EXPECT_NE(server->wait_for("OK 0000 FR 00000001 ./x?EXIT 0 REASON 0000"), "");
}

TEST_F(KrmTest, AnExistingNameIsLiteralAndAPatternSelectsByName) {
    // This file's name is a single asterisk. Taken as a pattern, the first operand would have
    // selected keep as well.
    write(root / "W/*");
    write(root / "W/keep");
    write(root / "V/a1");
    write(root / "V/a2");
    write(root / "V/b1");
    fs::create_directories(root / "V/empty");
    start_server();
    ProgramRun r = run("krm", {remote((root / "W/*").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root / "W/*"));
    EXPECT_TRUE(fs::exists(root / "W/keep"));
    r = run("krm", {"-R", remote((root / "V/a*").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root / "V/a1"));
    EXPECT_FALSE(fs::exists(root / "V/a2"));
    EXPECT_TRUE(fs::exists(root / "V/b1"));
    EXPECT_TRUE(fs::exists(root / "V/empty"));  // its name does not match
    // A trailing separator names the link itself, not the directory it leads to.
    write(root / "T/kept");
    fs::create_directory_symlink(root / "T", root / "link");
    r = run("krm", {remote((root / "link").string() + "/")});
    EXPECT_EQ(r.status, 0) << r.err;
    // is_symlink looks at the link itself; exists would follow it and tell nothing about the link.
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_TRUE(fs::exists(root / "T/kept"));
    // A pattern the expression compiler refuses ends the run, not the server.
    r = run("krm", {remote((root / "V/[a*").string())});
    EXPECT_EQ(r.status, 90);
    // A normal removal through the same server shows that it still serves after the bad pattern.
    r = run("krm", {remote((root / "V/b1").string())});
    EXPECT_EQ(r.status, 0);
}

// With -i a pattern's directory is entered and left like any other, so that its exit record closes what was entered.
TEST_F(KrmTest, AnInteractivePatternAsksInsideItsDirectory) {
    write(root / "V/a1");
    write(root / "V/b1");
    start_server();
    // Three questions need three answers: entering the directory, removing a1, and leaving the
    // directory. The file b1 doesn't match, so nothing is asked about it.
    const ProgramRun r = run("krm", {"-i", "-R", remote((root / "V/a*").string())}, "y\ny\ny\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Enter into direcotry to remove : ./ ? [yes/no] Remove file : ./a1 ? [yes/no] "
              "Remove directory : ./ ? [yes/no] ");
    // The lines are compared in order here: entry, file, exit.
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK 0000 DE 00000001 ./", "OK 0000 FR 00000002 ./a1",
                                                    "OK 0000 DX 00000003 ./", "EXIT 0 REASON 0000"}));
    EXPECT_FALSE(fs::exists(root / "V/a1"));
    // The directory was agreed to as well, but it still holds b1 and therefore stays.
    EXPECT_TRUE(fs::exists(root / "V/b1"));
}

// A subdirectory whose relative path reaches 2048 bytes is not walked; the run says so instead of succeeding.
TEST_F(KrmTest, ASubtreeTooDeepToWalkFailsTheRun) {
    fs::path deep = root / "L";
    const std::string name(250, 'n');
    // Each level adds 250 letters, one digit and a separator, 252 bytes. Eight levels take 2016
    // bytes and stay below the limit of 2048; the ninth, whose name ends in 8, brings the path to
    // 2268 and crosses it.
    for (int i = 0; i < 9; ++i) deep /= name + std::to_string(i);
    write(deep / "f");
    write(root / "L/top");
    start_server();
    const ProgramRun r = run("krm", {"-R", remote((root / "L").string())});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.record.back(), "EXIT 90 REASON 9007");
    // The failed line names the directory that wasn't entered, so its path ends with the digit 8
    // and a separator.
    EXPECT_TRUE(std::any_of(r.record.begin(), r.record.end(),
                            [](const std::string& l) { return l.starts_with("NG 9007 FR ") && l.ends_with("8/"); }));
    EXPECT_TRUE(fs::exists(deep / "f"));
    // The rest of the tree is still processed: the file beside the deep branch is gone although
    // the run failed.
    EXPECT_FALSE(fs::exists(root / "L/top"));
}

TEST_F(KrmTest, NoDiskIoRunRemovesNothing) {
    write(root / "D/S/c");
    start_server();
    const ProgramRun r = run("krm", {"-R", "-n", "0:0", remote((root / "D").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(root / "D/S/c"));
    // The record reads just like that of a real removal, so only the check on the file tells the
    // two apart.
    EXPECT_EQ(results(r).front(), "OK 0000 FR 00000001 ./S/c");
}

TEST_F(KrmTest, UsageErrorsAndReports) {
    EXPECT_EQ(run("krm", {}).err, "krm: missing file operand\n");
    EXPECT_EQ(run("krm", {}).status, 181);
    EXPECT_EQ(run("krm", {"--bogus"}).status, 181);
    // A port has to fit in 16 bits, so 70000 is out of range and is refused while the options are
    // read.
    EXPECT_EQ(run("krm", {"--port=70000", "u@h1:/x"}).err, "krm: invalid value of option -- port\n");
    EXPECT_EQ(run("krm", {"--mcd=2", "u@h1:/x"}).status, 181);
    const ProgramRun help = run("krm", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: krm [OPTION]... [USER@]HOST:[PORT:]FILE [:FILE]...\n"));
    EXPECT_THAT(help.out, HasSubstr("Please type '-hh'"));
    EXPECT_THAT(run("krm", {"-hh"}).out, HasSubstr("\nOther options:" + std::string(25, ' ') + "\n"));
    // No server is started in this test. This run only prints the settings it would use and ends
    // with status 0.
    const ProgramRun test = run("krm", {"--config-test", "-f", "-I", "u@h1:/x/a*"});
    EXPECT_EQ(test.status, 0);
    // The operand gives no port, so 874 is filled in, and the asterisk gets the path marked as a
    // pattern.
    EXPECT_THAT(test.out, HasSubstr(" h1:874:/x/a* <include Wildcard>\n-- [Command Options]"));
    EXPECT_THAT(test.out, HasSubstr(" force          : enable\n recursive      : disable\n"));
    EXPECT_THAT(test.out, HasSubstr(" -I (prompt once) : enable\n"));
}

}  // namespace
}  // namespace kyv::test
