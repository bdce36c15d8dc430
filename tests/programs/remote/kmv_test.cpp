// kmv against the test server: files really move (or stay where a question or an option keeps them), and the
// record says how each one went.
#include <algorithm>

#include "../../ops/remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;

// Adds the record's spelling of a path to the remote fixture. The tests run kmv against a started
// server and check the outcome from several sides: exit status, output, record lines, the server's
// log and the files below root.
class KmvTest : public RemoteTest {
  protected:
    std::string label(const std::string& path) const {
        return "127.0.0.1:" + std::to_string(server->port) + ":" + path;
    }
};

// The three runs share the two files, so their order matters: the first leaves both in place, the
// second moves a over b, and the third needs a new a.
TEST_F(KmvTest, TheAnswerDecidesAnOverwriteAndNoOverwriteRefusesIt) {
    write(root / "a", "A");
    write(root / "b", "B");
    start_server();
    ProgramRun r = run("kmv", {"-i", remote("a"), ":b"}, "n\n");
    // A declined overwrite is not a failure: the status stays 0, and only the reason 2C03 in the
    // result and EXIT lines tells it from a move.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Overwrite file : b ? [yes/no] ");
    EXPECT_EQ(r.record, (std::vector<std::string>{"SRC " + label("a"), "DST " + label("b"), "OK 2C03 FM 00000001 a",
                                                  "EXIT 0 REASON 2C03"}));
    EXPECT_EQ(slurp((root / "a").string()), "A");
    EXPECT_EQ(slurp((root / "b").string()), "B");
    // The server sees the option too: this -i run arrives with options=00000002, and the -f -N run
    // below with 00000004.
    EXPECT_NE(server->wait_for("operation 5 options=00000002"), "");

    // The answer is not compared with the whole word: "yesterday" counts as consent, so a replaces
    // b. Index 2 is the result line, after SRC and DST.
    r = run("kmv", {"-i", remote("a"), ":b"}, "yesterday\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record.at(2), "OK 0000 FM 00000001 a");
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(slurp((root / "b").string()), "A");

    // The last of -f and -N wins: no question, and the existing file stays.
    write(root / "a", "A2");
    r = run("kmv", {"-f", "-N", remote("a"), ":b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error output has two lines, one for the file with its reason code and one for the run as
    // a whole.
    EXPECT_EQ(r.err, "kmv: \"a\" failed : File already exists (NG A002)\nkmv: File already exists\n");
    EXPECT_EQ(r.record, (std::vector<std::string>{"SRC " + label("a"), "DST " + label("b"), "NG A002 FM 00000001 a",
                                                  "EXIT 1 REASON A002"}));
    EXPECT_EQ(slurp((root / "a").string()), "A2");
    EXPECT_EQ(slurp((root / "b").string()), "A");
    EXPECT_NE(server->wait_for("operation 5 options=00000004"), "");
}

TEST_F(KmvTest, SeveralSourcesMoveIntoADirectoryAndEachAnswerIsOneWholeLine) {
    // Each file holds its own name, so the content found later tells which file arrived. The
    // newline in the second name is the control character that the question and the record must
    // replace.
    for (const char* name : {"a", "x\ny", "c"}) write(root / name, name);
    write(root / "d/a", "old a");
    write(root / "d/x\ny", "old x");
    start_server();
    // An answer longer than any buffer is one answer: its tail does not answer the next question. The name that
    // the server's pattern finds is shown with its control character replaced.
    const std::string long_no = "n" + std::string(99, 'x') + "yes\n";
    // The input holds two lines for two questions: the long one answers for d/a, "no" for d/x?y.
    // Nothing named c is in d yet, so c moves without a question.
    const ProgramRun r = run("kmv", {"-i", remote("a"), ":x*", ":c", ":d"}, long_no + "no\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Overwrite file : d/a ? [yes/no] Overwrite file : d/x?y ? [yes/no] ");
    // Three SRC lines, one DST, three results and EXIT make eight. The results therefore start at
    // index 4.
    ASSERT_EQ(r.record.size(), 8u);
    // The source line keeps the pattern as it was typed, while the result line names the file that
    // it matched.
    EXPECT_EQ(r.record[1], "SRC1 " + label("x*"));
    EXPECT_EQ(r.record[3], "DST " + label("d"));
    const std::vector<std::string> results(r.record.begin() + 4, r.record.end());
    // The lines are compared in no fixed order, but the number after FM ties each to its source.
    // One declined file is enough to give the whole run the reason 2C03, although c moved with
    // 0000.
    EXPECT_THAT(results, ::testing::UnorderedElementsAre("OK 2C03 FM 00000001 a", "OK 2C03 FM 00000002 x?y",
                                                         "OK 0000 FM 00000003 c", "EXIT 0 REASON 2C03"));
    EXPECT_EQ(slurp((root / "d/a").string()), "old a");
    EXPECT_EQ(slurp((root / "d/x\ny").string()), "old x");
    EXPECT_EQ(slurp((root / "d/c").string()), "c");
    EXPECT_FALSE(fs::exists(root / "c"));
}

// A stray ":" is a source with an empty path: kept, so that the Request refuses it, and nothing moves. Left out,
// it would leave one source and turn the move into a rename.
TEST_F(KmvTest, AnEmptySourceOrDestinationMovesNothing) {
    write(root / "a", "a");
    start_server();
    const ProgramRun r = run("kmv", {remote("a"), ":", ":b"});
    EXPECT_EQ(r.status, 91) << r.err;
    // With several sources the lines are numbered from SRC0, where a single one is plain SRC. The
    // empty path leaves no colon after the port, so label("") would not match here.
    EXPECT_EQ(r.record,
              (std::vector<std::string>{"SRC0 " + label("a"), "SRC1 127.0.0.1:" + std::to_string(server->port),
                                        "DST " + label("b"), "EXIT 91 REASON BFFB"}));
    EXPECT_EQ(slurp((root / "a").string()), "a");
    EXPECT_FALSE(fs::exists(root / "b"));

    // An empty destination names nothing to move to: the server's Response refuses the operation.
    const ProgramRun e = run("kmv", {remote("a"), ":"});
    // This status is 90, against 91 for the empty source above, so the two refusals can be told
    // apart by the exit status alone.
    EXPECT_EQ(e.status, 90) << e.err;
    EXPECT_EQ(e.record.back(), "EXIT 90 REASON A001");
    EXPECT_NE(server->wait_for("operation 5 refused reason=a001"), "");
    EXPECT_EQ(slurp((root / "a").string()), "a");
}

// An interrupt while the question waits leaves the file unanswered: no result line, and the run ends aborted.
TEST_F(KmvTest, AnInterruptAtTheQuestionLeavesTheFileWithoutALine) {
    write(root / "a", "A");
    write(root / "b", "B");
    start_server();
    const ProgramRun r = run("kmv", {"-i", remote("a"), ":b"}, {}, [&](pid_t child) {
        // The signal must wait for the question, or the interrupt could hit an earlier stage of
        // the run. A child that never asks gets SIGKILL, which it cannot catch, so the run still
        // ends and the check below reports what was printed.
        const bool asked = wait_for_output(child, "Overwrite file : b ? [yes/no] ");
        ::kill(child, asked ? SIGINT : SIGKILL);
        EXPECT_TRUE(asked) << slurp((dir / "stdout").string());
    });
    EXPECT_EQ(r.status, 99);
    // Nothing stands between DST and EXIT: the file has neither an OK nor an NG line.
    EXPECT_EQ(r.record, (std::vector<std::string>{"SRC " + label("a"), "DST " + label("b"), "EXIT 99 REASON 9FFD"}));
    EXPECT_EQ(slurp((root / "a").string()), "A");
    EXPECT_EQ(slurp((root / "b").string()), "B");
}

TEST_F(KmvTest, TwoSourcesNeedADirectoryAndOneFileIsNeverRenamedOntoItself) {
    write(root / "a", "a");
    write(root / "f", "f");
    // The folder has to exist for "sub/../a" to resolve to a, in both runs below.
    fs::create_directories(root / "sub");
    start_server();
    // The destination f is a regular file, which cannot take two sources.
    ProgramRun r = run("kmv", {remote("a"), ":sub/../a", ":f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmv: File is not directory\n");
    EXPECT_EQ(r.record.back(), "EXIT 1 REASON A00A");
    // Refused in the server's Response, before any file.
    EXPECT_NE(server->wait_for("operation 5 refused reason=a00a"), "");
    // " FM " appears in the result lines of single files, so a count of zero shows that none was
    // tried.
    EXPECT_EQ(std::count_if(r.record.begin(), r.record.end(), [](const auto& l) { return l.find(" FM ") != l.npos; }),
              0);

    // The same file by another spelling.
    r = run("kmv", {remote("sub/../a"), ":a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kmv: \"sub/../a\" failed : Files are same (ident) (NG A00D)\nkmv: Files are same (ident)\n");
    EXPECT_EQ(r.record.at(2), "NG A00D FM 00000001 sub/../a");
    EXPECT_EQ(slurp((root / "a").string()), "a");
    EXPECT_EQ(slurp((root / "f").string()), "f");
}

TEST_F(KmvTest, NoOverwriteRefusesOneFileAndMovesTheOthers) {
    write(root / "a", "a");
    write(root / "c", "c");
    write(root / "d/a", "old");
    start_server();
    const ProgramRun r = run("kmv", {"-N", remote("a"), ":c", ":d"});
    EXPECT_EQ(r.status, 1);
    // Two SRC lines and one DST come first, so the results start at index 3.
    const std::vector<std::string> results(r.record.begin() + 3, r.record.end());
    // The refused file decides the reason and the status of the run, even though c was moved.
    EXPECT_THAT(results, ::testing::UnorderedElementsAre("NG A002 FM 00000001 a", "OK 0000 FM 00000002 c",
                                                         "EXIT 1 REASON A002"));
    EXPECT_EQ(slurp((root / "d/a").string()), "old");
    EXPECT_EQ(slurp((root / "d/c").string()), "c");
}

// The sources need no feature of the server, so an older one is offered its own version however many there are.
TEST_F(KmvTest, AnOlderServerIsOfferedItsOwnVersionForOneSourceOrMore) {
    // The folder is the destination of the second round, which has two sources.
    fs::create_directories(root / "d");
    start_server({"--version", "1.4"});
    for (const std::vector<std::string>& operands :
         {std::vector<std::string>{remote("a"), ":b"}, std::vector<std::string>{remote("a"), ":c", ":d"}}) {
        // Each round moves a away, so it is written anew. The checks after the loop cover both
        // rounds: b comes from the first, d/a and d/c from the second.
        write(root / "a", "a");
        write(root / "c", "c");
        std::error_code ignored;
        // Removes the log of the round before, whose version line could otherwise satisfy the
        // search below.
        fs::remove(dir / "cwd" / "_kyv.diag", ignored);
        std::vector<std::string> args{"--config-option", "ApplicationLog DEBUG"};
        args.insert(args.end(), operands.begin(), operands.end());
        const ProgramRun r = run("kmv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
        EXPECT_NE(slurp((dir / "cwd" / "_kyv.diag").string()).find("rename::send_modified_proto_ver 1.4\n"),
                  std::string::npos)
            << operands.size() - 1 << " sources";
    }
    EXPECT_EQ(slurp((root / "b").string()), "a");
    EXPECT_EQ(slurp((root / "d/a").string()), "a");
    EXPECT_EQ(slurp((root / "d/c").string()), "c");
}

TEST_F(KmvTest, TwoThousandSourcesGoInTrailingRequests) {
    fs::create_directories(root / "to");
    fs::create_directories(root / "back");
    start_server();
    // The sources in `folder` (empty: the root), then `last`, then the destination.
    std::vector<std::string> names;
    // Only the first operand names the host; the others start with a colon. With the folder "to/",
    // a later name becomes ":to/" plus the name. The names are captured by reference, so the list
    // may be filled after this point.
    const auto operands = [&](const std::string& folder, const std::vector<std::string>& last,
                              const std::string& destination) {
        std::vector<std::string> args;
        for (const std::string& name : names)
            args.push_back(args.empty() ? remote(folder + name) : ":" + folder + name);
        args.insert(args.end(), last.begin(), last.end());
        args.push_back(":" + destination);
        return args;
    };
    for (int i = 0; i < 2000; ++i) {
        char name[128];
        // Pads the number with zeros to 100 characters, which fits the buffer with its final null.
        // The names are unique and come to 200,000 bytes in all.
        std::snprintf(name, sizeof name, "%0100d", i);
        write(root / name, "x");
        names.push_back(name);
    }
    const ProgramRun r = run("kmv", operands("", {}, "to"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        std::count_if(r.record.begin(), r.record.end(), [](const auto& l) { return l.starts_with("OK 0000 FM "); }),
        2000);
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    // Counts the entries of the folder, so a file that was reported as moved but did not arrive
    // would show.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "to"), fs::directory_iterator()), 2000);

    // An empty source among those that wait for a trailing Request fails the first one: nothing moves.
    const ProgramRun e = run("kmv", operands("to/", {":"}, "back"));
    EXPECT_EQ(e.status, 91) << e.err;
    EXPECT_EQ(e.record.back(), "EXIT 91 REASON BFFB");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "to"), fs::directory_iterator()), 2000);
    EXPECT_TRUE(fs::is_empty(root / "back"));
}

// No server is started here: every case must be settled from the command line alone, and h1 and h2
// are only names.
TEST_F(KmvTest, UsageErrorsAndReports) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The cases cover a missing operand, a second operand without the leading colon or on another
    // host, a user name after the first operand, paths with no host at all, and a port above
    // 65535. Only part of the message is compared.
    for (const Case& c : {Case{{}, "kmv: missing source operand\n"}, Case{{"h1:a"}, "kmv: missing source operand\n"},
                          Case{{"u@h1:a", "b"}, "kmv: application of host and port failed"},
                          Case{{"u@h1:a", "h2:b"}, "kmv: application of host and port failed"},
                          Case{{"u@h1:a", "v@h1:b"}, "kmv: invalid destination path : 'v@h1:b'"},
                          Case{{"a", "b"}, "kmv: setup input properties : Invalid input"},
                          Case{{"--port=70000", "u@h1:a", ":b"}, "kmv: invalid value of option -- port"}}) {
        const ProgramRun r = run("kmv", c.args);
        EXPECT_EQ(r.status, 181) << c.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    // The log names the refused operand too, with the reason for the refusal.
    std::error_code ignored;
    // Starts from an empty log, so that the text found below comes from the next run.
    fs::remove(dir / "cwd" / "_kyv.diag", ignored);
    EXPECT_EQ(run("kmv", {"--config-option", "ApplicationLog INFO", "u@h1:a", "v@h1:b"}).status, 181);
    EXPECT_THAT(slurp((dir / "cwd" / "_kyv.diag").string()),
                HasSubstr("kmv: invalid destination path : 'v@h1:b' A path specified after the first one cannot "
                          "include a user name.\n"));
    const ProgramRun help = run("kmv", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: kmv [OPTION]... [USER@]HOST[:PORT]:SOURCE :DEST\n"));
    EXPECT_THAT(help.out, HasSubstr("If you specify more than one of -i, -f, -n, only the final one takes effect.\n"));
    EXPECT_THAT(help.out, HasSubstr("other options.\n\n"));
    const ProgramRun more = run("kmv", {"-hh"});
    EXPECT_THAT(more.out, HasSubstr("\nZulk options:" + std::string(25, ' ') + "\n"));
    EXPECT_THAT(more.out, HasSubstr("\nOther options:" + std::string(25, ' ') + "\n"));
    // With the host and port given as options, bare paths are accepted, and the last one is the
    // destination. Of -f and -i the later wins, so the report shows force disabled and interactive
    // enabled.
    const ProgramRun test =
        run("kmv", {"--config-test", "-f", "-i", "--remotehost=h1", "--remoteport=2000", "/x", "/y", "/d"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_THAT(test.out, HasSubstr("-- [Sources] ----"));
    EXPECT_THAT(test.out, HasSubstr(" h1:2000:/x\n h1:2000:/y\n-- [Destination] ----"));
    EXPECT_THAT(test.out, HasSubstr(" h1:2000:/d\n"));
    EXPECT_THAT(test.out, HasSubstr(" force          : disable\n interactive    : enable\n"));
}

}  // namespace
}  // namespace kyv::test
