// kln against the test server: the links really appear, an existing file is replaced only where the run allows it,
// and the record says how each target went.
#include <sys/stat.h>

#include <mutex>
#include <regex>
#include <thread>

#include "../remote_fixture.h"
#include "api/library.h"
#include "ops/link/link_command.h"
#include "ops/link/link_operation.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Fixture of the kln tests. Its helpers build the absolute paths, host prefixes and record lines
// that the tests expect, so a check can compare whole lines. `host()` reads the port of the
// running server, so a test must call `start_server` before it.
class KlnTest : public RemoteTest {
  protected:
    std::string at(const std::string& name) const { return (root / name).string(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port) + ":"; }
    // `lstat` does not follow links, so a symbolic link gives its own inode and not its target's.
    // Two names with one nonzero inode are hard links of one file, as all names compared here lie
    // under one root. A name that cannot be read gives 0.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The result lines: the record without its header and EXIT lines.
    static std::vector<std::string> results(const ProgramRun& r) {
        std::vector<std::string> out;
        // The space after the two letters is part of the match. TARGET, LINK_NAME/DIR and EXIT
        // lines all drop out, and the order of the record is kept.
        for (const auto& l : r.record)
            if (l.starts_with("OK ") || l.starts_with("NG ")) out.push_back(l);
        return out;
    }
};

// The runs share one server and build on each other: `b` must survive the refusal and the "no"
// before the "yes" replaces it. After that `b` is the same file as `a`, so the `-f` run needs the
// fresh file `c` to show a replacement.
TEST_F(KlnTest, AnExistingFileIsRefusedAskedAboutOrReplaced) {
    write(root / "a", "A");
    write(root / "b", "B");
    start_server();
    // The first operand names user and host. The next one starts with a bare ":" and takes the
    // host and port from the first, which is why the LINK_NAME/DIR line shows the same address.
    ProgramRun r = run("kln", {remote(at("a")), ":" + at("b")});
    EXPECT_EQ(r.status, 1);
    // The failed item names itself, then the run's summary line follows.
    EXPECT_EQ(r.err, "kln: \"" + at("a") + "\" failed : File already exists (NG A002)\nkln: File already exists\n");
    EXPECT_EQ(r.record, (std::vector<std::string>{"TARGET " + host() + at("a"), "LINK_NAME/DIR " + host() + at("b"),
                                                  "NG A002 FL 00000001 " + at("a"), "EXIT 1 REASON A002"}));
    EXPECT_EQ(slurp(at("b")), "B");

    r = run("kln", {"-i", remote(at("a")), ":" + at("b")}, "n\n");
    // A declined question is not a failure: the exit status is 0 and the result line says OK. The
    // refusal shows only in the reason 2C03, on both the result and the EXIT line, and in the
    // unchanged content of `b`.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Replace file as link : " + at("b") + " ? [yes/no] ");
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK 2C03 FL 00000001 " + at("a")}));
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 2C03");
    EXPECT_EQ(slurp(at("b")), "B");

    // A long answer is one answer: the rest of its line answers nothing else.
    r = run("kln", {"-i", remote(at("a")), ":" + at("b")}, "yes" + std::string(300, 'n') + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode(root / "a"), inode(root / "b"));

    write(root / "c", "C");
    r = run("kln", {"-f", remote(at("a")), ":" + at("c")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK 0000 FL 00000001 " + at("a")}));
    EXPECT_EQ(inode(root / "a"), inode(root / "c"));
    EXPECT_NE(server->wait_for("operation 11 options=00000021"), "");  // -f, and -P by default
    // The replacement went through a temporary name that is gone.
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".kln-")));
}

// The serving side writes its option, destination and TARGET lines to its record header, in that order, and two
// dated server log lines per link made, naming the peer, the login user, the target and the link.
TEST_F(KlnTest, TheServerWritesItsRecordHeaderAndServerLog) {
    write(root / "a");
    write(root / "b");
    fs::create_directories(root / "d");
    // Both files lie beside the served root, not in it, so the links made by the runs and the
    // files written by the server do not mix.
    const fs::path header = dir / "record", log = dir / "log";
    start_server({"--record-file", header.string(), "--server-log", log.string()});
    // The header lines of a `-s` run in their fixed order. The last part of the test reuses the
    // list and changes index 3, the symbolic line, so a new option line put before it would shift
    // that index.
    const std::vector<std::string> options{"OPT force no",     "OPT interactive no", "OPT no_dereference no",
                                           "OPT symbolic yes", "OPT logical no",     "OPT physical yes",
                                           "OPT dest_dir no",  "OPT no_dest_dir no"};
    // The peer's port differs from run to run, so the pattern accepts any digits there, and any
    // time. The login user is matched literally.
    const std::string when = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 127\.0\.0\.1:\d+ alice )";
    // Returns the log lines without their dated prefix and then deletes the log, so the next call
    // sees just the lines of later runs. Call it once per run, and only after the server has
    // reported the end of that run.
    const auto texts = [&] {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(log)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, std::regex(when))) << line;
            out.push_back(m.suffix());
        }
        fs::remove(log);
        return out;
    };

    ProgramRun r = run("kln", {"-s", remote(at("a")), ":" + at("l")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The client can exit before the server has finished writing. Waiting for the server's own end
    // line keeps the reads of the header and the log below from racing with it.
    ASSERT_NE(server->wait_for("operation 11 reason=0000"), "");
    auto expected = options;
    expected.insert(expected.end(), {"LINK_NAME/DIR " + at("l"), "TARGET " + at("a")});
    EXPECT_EQ(lines_of(header), expected);
    EXPECT_EQ(texts(), (std::vector<std::string>{"SymbolicLinkCreated[FL] " + at("a") + " " + at("l"),
                                                 "FL S " + at("a") + " " + at("l")}));
    // Removed so that a later read of the header cannot pick up lines of this run.
    fs::remove(header);

    // A relative target is named as the link was given it.
    r = run("kln", {"-s", remote("a"), ":" + at("d/rel")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counts the end lines of all runs so far, because the first run has already left a line with
    // the same text. The argument is therefore cumulative: 2 after the second run, 3 after the
    // third. It polls every 20 ms for up to 30 seconds and returns false if the count is not
    // reached.
    const auto ended = [&](std::size_t runs) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->lines_with("operation 11 reason=").size() < runs && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return server->lines_with("operation 11 reason=").size() >= runs;
    };
    ASSERT_TRUE(ended(2));
    EXPECT_EQ(texts(), (std::vector<std::string>{"SymbolicLinkCreated[FL] a " + at("d/rel"), "FL S a " + at("d/rel")}));
    // This run's header is dropped unread, as the third run checks the header again.
    fs::remove(header);

    // Hard links of two targets into a directory; a refused entry writes no server log line.
    write(root / "d/b");
    r = run("kln", {"-P", remote(at("a")), ":" + at("b"), ":" + at("d")});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(ended(3));
    expected = options;
    expected[3] = "OPT symbolic no";
    expected.insert(expected.end(), {"LINK_NAME/DIR " + at("d"), "TARGET0 " + at("a"), "TARGET1 " + at("b")});
    EXPECT_EQ(lines_of(header), expected);
    EXPECT_EQ(texts(), (std::vector<std::string>{"LinkCreated[FL] " + at("a") + " " + at("d/a"),
                                                 "FL H " + at("a") + " " + at("d/a")}));
}

TEST_F(KlnTest, ControlCharactersInNamesCannotForgeRecordLines) {
    write(root / "x\nEXIT 0 REASON 0000");
    fs::create_directories(root / "d");
    start_server();
    // The "?" of the pattern matches the line end in the file's name, so the name reaches the
    // client from the server's search and not from the operand.
    const ProgramRun r = run("kln", {remote(at("x?EXIT*")), ":" + at("d")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line end is shown as "?" in the record, while the link on disk, checked below, keeps the
    // real name.
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK 0000 FL 00000001 " + at("x?EXIT 0 REASON 0000")}));
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    EXPECT_TRUE(fs::exists(root / "d/x\nEXIT 0 REASON 0000"));
}

// A line end in the operands themselves stays on its line, in the client's record and in the server's header.
TEST_F(KlnTest, ALineEndInAnOperandCannotForgeAHeaderLine) {
    const std::string forged = "\nEXIT 0 REASON 0000", shown = "?EXIT 0 REASON 0000";
    write(root / ("x" + forged));
    const fs::path header = dir / "record";
    start_server({"--record-file", header.string()});
    const ProgramRun r = run("kln", {remote(at("x" + forged)), ":" + at("l" + forged)});
    EXPECT_EQ(r.status, 0) << r.err;
    // This local hides the fixture's `server` member, hence `this->server` here and below.
    const std::string server = "127.0.0.1:" + std::to_string(this->server->port) + ":";
    EXPECT_EQ(r.record, (std::vector<std::string>{"TARGET " + server + at("x" + shown),
                                                  "LINK_NAME/DIR " + server + at("l" + shown),
                                                  "OK 0000 FL 00000001 " + at("x" + shown), "EXIT 0 REASON 0000"}));
    ASSERT_NE(this->server->wait_for("operation 11 reason="), "");
    const auto lines = lines_of(header);
    // Eight option lines, then the link name and the target, make ten. A line end written out as
    // it stands would add a line, so the count matters as much as the two texts.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "LINK_NAME/DIR " + at("l" + shown));
    EXPECT_EQ(lines[9], "TARGET " + at("x" + shown));
    EXPECT_TRUE(fs::exists(root / ("l" + forged)));
}

TEST_F(KlnTest, AnInterruptDuringAQuestionAbortsTheRun) {
    write(root / "a", "A");
    write(root / "b", "B");
    start_server();
    // The callback gets the running child and signals it once the question is on its output, so
    // the interrupt falls into the wait for an answer. If the question never appears, SIGKILL ends
    // the child, so that the test fails and does not hang.
    const ProgramRun r = run("kln", {"-i", remote(at("a")), ":" + at("b")}, {}, [&](pid_t child) {
        const bool asked = wait_for_output(child, "Replace file as link : " + at("b") + " ? [yes/no] ");
        ::kill(child, asked ? SIGINT : SIGKILL);
        EXPECT_TRUE(asked) << slurp((dir / "stdout").string());
    });
    EXPECT_EQ(r.status, 99);
    // The target was never answered: its line, the link name's and the EXIT line, no result line.
    ASSERT_EQ(r.record.size(), 3u);
    EXPECT_EQ(r.record.back(), "EXIT 99 REASON 9FFD");
    EXPECT_EQ(slurp(at("b")), "B");
}

TEST_F(KlnTest, TheSameFileSpelledTwiceIsRefusedAndKept) {
    write(root / "d/a", "A");
    start_server();
    // The two operands differ as text but name one file, so comparing strings would not notice it.
    // With `-f` a replacement would put the link in the place of its own target, so the check has
    // to come first, and it has its own reason, A00D.
    const ProgramRun r = run("kln", {"-f", remote(at("d/a")), ":" + at("d/./a")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(results(r), (std::vector<std::string>{"NG A00D FL 00000001 " + at("d/a")}));
    EXPECT_EQ(slurp(at("d/a")), "A");
}

TEST_F(KlnTest, SeveralTargetsGoIntoADirectoryOnly) {
    write(root / "a", "A");
    write(root / "c", "C");
    write(root / "b");
    start_server();
    // With more than one target the last operand must be a directory, and `b` is a file. The whole
    // run is refused at once, so there is one error line and no line per target.
    ProgramRun r = run("kln", {remote(at("a")), ":" + at("c"), ":" + at("b")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kln: File is not directory\n");
    EXPECT_EQ(r.record.back(), "EXIT 1 REASON A00A");
    EXPECT_NE(server->wait_for("operation 11 refused reason=a00a"), "");  // in the Response, before anything is found

    fs::create_directories(root / "d");
    write(root / "d/c", "old");
    r = run("kln", {remote(at("a")), ":" + at("c"), ":" + at("d")});
    EXPECT_EQ(r.status, 1);
    // The two results may arrive in either order, so they are compared as a set. The number after
    // FL tells the targets apart: 1 for `a`, 2 for `c`.
    EXPECT_THAT(results(r), UnorderedElementsAre("OK 0000 FL 00000001 " + at("a"), "NG A002 FL 00000002 " + at("c")));
    EXPECT_EQ(inode(root / "a"), inode(root / "d/a"));
    EXPECT_EQ(slurp(at("d/c")), "old");  // two targets of one name, or a file already there: never replaced unasked

    // The question names the link inside the directory.
    r = run("kln", {"-i", remote(at("c")), ":" + at("d")}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The path in the question is the directory as given, then "/" and the target's last name.
    EXPECT_EQ(r.out, "Replace file as link : " + at("d") + "/c ? [yes/no] ");
    EXPECT_EQ(inode(root / "c"), inode(root / "d/c"));

    // An empty target is not left out, which would leave one target: the Request refuses it and nothing is linked.
    fs::create_directories(root / "e");
    r = run("kln", {remote(""), ":" + at("a"), ":" + at("e")});
    EXPECT_EQ(r.status, 91);
    // The empty target keeps its place as number 0, so `a` is still TARGET1, at index 1 of the
    // record. Had the empty one been dropped, `a` would be a lone TARGET and would have been
    // linked into `e`.
    EXPECT_EQ(r.record.at(1), "TARGET1 " + host() + at("a"));
    EXPECT_EQ(r.record.back(), "EXIT 91 REASON BFFB");
    EXPECT_TRUE(fs::is_empty(root / "e"));
}

TEST_F(KlnTest, ADanglingLinkIsAskedAboutAndADirectoryNeverReplaced) {
    write(root / "a", "A");
    // A check that follows links would take `dangling` for a free name, as its target does not
    // exist. The question in the first run shows that the link itself counts as the existing file.
    fs::create_symlink(root / "nowhere", root / "dangling");
    fs::create_directories(root / "dir/a");
    start_server();
    ProgramRun r = run("kln", {"-i", remote(at("a")), ":" + at("dangling")}, "n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Replace file as link : " + at("dangling") + " ? [yes/no] ");
    EXPECT_TRUE(fs::is_symlink(root / "dangling"));

    // dir/a is a directory: the link that would replace it is refused before any question.
    r = run("kln", {"-f", remote(at("a")), ":" + at("dir")});
    // `dir` is a directory, so the link would be `dir/a`, which is a directory too. `-f` allows
    // replacing a file but not that, and the reason is A009 where an existing file gives A002.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(results(r), (std::vector<std::string>{"NG A009 FL 00000001 " + at("a")}));
    EXPECT_TRUE(fs::is_directory(root / "dir/a"));
}

TEST_F(KlnTest, SymbolicLinksKeepARelativeTargetAndAHardLinkToADirectoryIsRefused) {
    write(root / "a", "A");
    fs::create_directories(root / "d");
    start_server();
    ProgramRun r = run("kln", {"-s", remote("a"), ":" + at("d/rel")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(root / "d/rel"), "a");  // dangling, as written
    // 0x28 is 0x20, physical by default as in the `-f` run's 0x21, plus 0x08 for `-s`.
    EXPECT_NE(server->wait_for("operation 11 options=00000028"), "");

    r = run("kln", {"-s", "--symlink-target-expand-relative", remote("a"), ":" + at("d/abs")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The relative target is expanded against the served root and not against the folder of the
    // link: "a" becomes `a` in the root, not `d/a`.
    EXPECT_EQ(fs::read_symlink(root / "d/abs"), root / "a");

    r = run("kln", {remote(at("d")), ":" + at("hard")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(results(r), (std::vector<std::string>{"NG A009 FL 00000001 " + at("d")}));
    EXPECT_FALSE(fs::exists(root / "hard"));
}

TEST_F(KlnTest, ADestinationWithATrailingSeparatorIsADirectory) {
    write(root / "a", "A");
    write(root / "b", "B");
    write(root / "file", "keep");
    fs::create_directories(root / "dir");
    fs::create_symlink(root / "dir", root / "to-dir");
    start_server();
    // One run of the table: its operands, its exit status and the last line of its record. The
    // cases share the files above, and the checks after the loop look at what all four left
    // behind.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string exit;
    };
    // The slash makes the destination a directory whatever is there. An existing file is refused
    // even with `-f`: A002 for one target, A00A for two. A missing name ends the run with status
    // 90. With `-N` and a link to a directory, `a` still goes into `dir` and the link stays.
    for (const Case& c : std::vector<Case>{
             {{"-f", remote(at("a")), ":" + at("file/")}, 1, "EXIT 1 REASON A002"},  // never the file itself
             {{"-f", remote(at("a")), ":" + at("b"), ":" + at("file/")}, 1, "EXIT 1 REASON A00A"},
             {{"-f", remote(at("a")), ":" + at("none/")}, 90, "EXIT 90 REASON A001"},
             {{"-f", "-N", remote(at("a")), ":" + at("to-dir/")}, 0, "EXIT 0 REASON 0000"},  // into the directory
         }) {
        const ProgramRun r = run("kln", c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.record.back(), c.exit) << c.args.back();
    }
    EXPECT_EQ(slurp(at("file")), "keep");
    // `symlink_status` does not follow links, so a dangling link left under this name would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "none")));
    EXPECT_TRUE(fs::is_symlink(root / "to-dir"));
    EXPECT_EQ(inode(root / "a"), inode(root / "dir/a"));
}

TEST_F(KlnTest, AHardLinkToASymbolicLinkFollowsItOnlyWithLogical) {
    write(root / "file", "F");
    fs::create_symlink(root / "file", root / "to-file");
    fs::create_symlink(root / "nowhere", root / "dangling");
    start_server();
    struct Case {
        std::vector<std::string> options;
        std::string target, link;
        // Chooses the file whose inode the new link must share: the symbolic link itself when
        // true, "file" when false. For `l1` that is "file", for `l2` it is `to-file`.
        bool link_is_symlink;  // else a second name of "file"
    };
    for (const Case& c : std::vector<Case>{
             {{"-L"}, "to-file", "l1", false},
             {{"-P"}, "to-file", "l2", true},
             {{}, "to-file", "l3", true},
             {{"-L"}, "dangling", "l4", true},  // nothing to follow: the link itself
         }) {
        auto args = c.options;
        args.insert(args.end(), {remote(at(c.target)), ":" + at(c.link)});
        const ProgramRun r = run("kln", args);
        EXPECT_EQ(r.status, 0) << c.link << " " << r.err;
        EXPECT_EQ(results(r), (std::vector<std::string>{"OK 0000 FL 00000001 " + at(c.target)})) << c.link;
        EXPECT_EQ(fs::is_symlink(root / c.link), c.link_is_symlink) << c.link;
        // `inode` does not follow links, so for the symbolic cases this proves a second name of
        // the very same link, not a new link with the same text.
        EXPECT_EQ(inode(root / c.link), inode(root / (c.link_is_symlink ? c.target : "file"))) << c.link;
    }
}

TEST_F(KlnTest, AWildcardLinksItsMatchesAndABadPatternEndsTheRun) {
    write(root / "src/a.txt");
    write(root / "src/b.TXT");
    write(root / "src/c.txt");
    fs::create_directories(root / "d");
    start_server();
    ProgramRun r = run("kln", {"-s", remote(at("src/*.txt")), ":" + at("d")});
    EXPECT_EQ(r.status, 0) << r.err;
    // This checks the number of results, two, and not their order. The links looked for below tell
    // which files matched: `b.TXT` is left out because the match respects case.
    EXPECT_THAT(results(r), UnorderedElementsAre(HasSubstr("FL 0000000"), HasSubstr("FL 0000000")));
    EXPECT_TRUE(fs::is_symlink(root / "d/a.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "d/c.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "d/b.TXT")));

    r = run("kln", {"-s", remote(at("src/none*")), ":" + at("d")});  // no match: success
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(results(r).empty());

    // A name that exists is literal.
    write(root / "lit/*");
    write(root / "lit/other");
    fs::create_directories(root / "d2");
    r = run("kln", {"-s", remote(at("lit/*")), ":" + at("d2")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(root / "d2/*"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "d2/other")));

    // The bracket is never closed. Unlike a pattern without matches, which is a success, this ends
    // the run with status 90.
    r = run("kln", {"-s", remote(at("src/[a*")), ":" + at("d")});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.record.back(), "EXIT 90 REASON FFFE");
    EXPECT_NE(server->wait_for("operation 11 reason=fffe"), "");  // the server lives on
}

TEST_F(KlnTest, TargetsThatOverflowTheRequestFollowInTrailingOnes) {
    std::vector<std::string> args;
    fs::create_directories(root / "d");
    start_server();
    // Each name is "src/" and 60 digits, 64 characters, which fits the buffer of 80. 1500 of them
    // come to 96,000 characters even before the root's path is added, more than the first request
    // takes.
    for (int i = 0; i < 1500; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "src/%060d", i);
        write(root / name);
        args.push_back(args.empty() ? remote(at(name)) : ":" + at(name));
    }
    args.push_back(":" + at("d"));
    const ProgramRun r = run("kln", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(results(r).size(), 1500u);
    // The numbering starts at 0, so record index 1499 holds the last target. "TARGET1499 " is the
    // 11 characters compared.
    EXPECT_EQ(r.record.at(1499).substr(0, 11), "TARGET1499 ");
    std::size_t made = 0;
    for (const auto& e : fs::directory_iterator(root / "d")) made += fs::is_regular_file(e.path()) ? 1 : 0;
    EXPECT_EQ(made, 1500u);
}

TEST_F(KlnTest, AnOlderServerExpandsRelativeTargetsOnlyWhenAccepted) {
    write(root / "a");
    start_server({"--version", "2.1"});
    ProgramRun r = run("kln", {"-s", "--symlink-target-accept-expand-relative", remote("a"), ":" + at("one")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(root / "one"), root / "a");
    // The options are the 0x28 of a plain `-s` run plus 0x100, seen here with the accept switch.
    EXPECT_NE(server->wait_for("operation 11 options=00000128"), "");

    // Without the switch the run still succeeds, and the link keeps the relative text as written.
    r = run("kln", {"-s", remote("a"), ":" + at("two")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(root / "two"), "a");
}

TEST_F(KlnTest, TheConfigurationTestShowsTheLaterOfRivalSwitches) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // `-f` and `-i` switch each other off, and so do the logical and physical switches: the later
    // one wins. The line end after some "enable" texts matters, as it rules out the "(implicit)"
    // that marks a default.
    for (const Case& c : std::vector<Case>{
             {{"-f"}, {" force          : enable", " physical       : enable (implicit)"}},
             {{"-f", "-i"}, {" force          : disable", " interactive    : enable"}},
             {{"-i", "-f"}, {" force          : enable", " interactive    : disable"}},
             {{"-L", "-P"}, {" logical        : disable", " physical       : enable\n"}},
             {{"-P", "-I"}, {" logical        : enable", " physical       : disable"}},
             {{"-I", "-B"}, {" logical        : disable", " physical       : enable\n"}},
         }) {
        auto args = c.args;
        args.insert(args.begin(), "--config-test");
        args.insert(args.end(), {"h.example:/a", ":/b"});
        const ProgramRun r = run("kln", args);
        EXPECT_EQ(r.status, 0) << c.args.front();
        for (const auto& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line)) << c.args.front();
        // A single `--config-test` leaves these settings out. The run below repeats the switch
        // three times, and then they are listed.
        EXPECT_THAT(r.out, Not(HasSubstr("symlink-target")));
    }
    const ProgramRun r = run("kln", {"--config-test", "--config-test", "--config-test", "h.example:/a", ":/b"});
    // After the host and port lines.
    EXPECT_THAT(r.out, HasSubstr(" port           : -\n"
                                 " symlink-target-expand-relative : disable\n"
                                 " symlink-target-accept-expand-relative : disable\n"));
    EXPECT_THAT(r.out, HasSubstr("-- [Link Name or Directory] ---"));
}

TEST_F(KlnTest, OperandsAreCheckedBeforeAnyConnection) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // With the "/" put before it in the table, the path is 65,524 characters long and is refused
    // as a destination.
    const std::string long_name(65523, 'x');
    // The cases name port 1 of the local machine, where a connection is refused. Just the last
    // one, with valid operands, gets that far and ends with 71. Status 181 in the others shows
    // that the operands were rejected first.
    for (const Case& c : std::vector<Case>{
             {{"127.0.0.1:1:/a"}, 181, "kln: missing target operand\n"},  // the one operand is the destination
             {{"u@127.0.0.1:1:/a"}, 181, "kln: invalid destination path : 'u@127.0.0.1:1:/a'\n"},
             {{"u@127.0.0.1:1:/a", "/b"}, 181, "kln: application of host and port failed\n"},
             {{"u@127.0.0.1:1:/a", "v@127.0.0.1:1:/b"}, 181, "kln: invalid destination path : 'v@127.0.0.1:1:/b'\n"},
             {{"u@127.0.0.1:1:/a", ":/" + long_name}, 181, "kln: invalid destination path : '/" + long_name + "'\n"},
             {{"--no-diskio=0:0", "u@127.0.0.1:1:/a", ":/b"}, 181, ""},
             {{"u@127.0.0.1:1:/a", ":/b"}, 71, "kln: connect to host 127.0.0.1 port 1 : Connection refused\n"},
         }) {
        const ProgramRun r = run("kln", c.args);
        // Only the first 40 characters go into the failure message, to keep the very long path out
        // of it.
        EXPECT_EQ(r.status, c.status) << c.args.back().substr(0, 40);
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back().substr(0, 40);
    }
}

// A program of the library that hears a link command in place of the record and the console, and declines.
struct LinkProgram final : evt::link::KyvLinkEventListener,
                           ops::link::KyvLinkOutputListener,
                           ops::link::KyvLinkConfirmationHandler {
    static std::string name_of(const std::wstring& path) {
        // Keeps what follows the last "/": "x/d/c" gives "c". Without a slash the search returns
        // `npos`, and adding 1 wraps it to 0, so the whole text is kept.
        return ivra::text::to_utf8(path.substr(path.find_last_of(L'/') + 1));
    }
    void file_on_completed(const evt::link::KyvLinkFileEvent& e) override {
        add(events, "completed " + name_of(e.get_path()) + " created=" + std::to_string(int{e.get_created()}) +
                        " reason " + std::to_string(e.get_reason()));
    }
    void file_on_rejected(const evt::link::KyvLinkFileEvent& e) override {
        add(events, "rejected " + std::to_string(e.get_reason()) + " " + name_of(e.get_path()));
    }
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        add(headers,
            std::to_string(index) + " " + ivra::text::to_utf8(host) + " " + std::to_string(port) + " " + name_of(path));
    }
    void on_link_name(const std::wstring& host, std::uint16_t port, const std::wstring& path) override {
        add(headers, "into " + ivra::text::to_utf8(host) + " " + std::to_string(port) + " " + name_of(path));
    }
    void write_completed(std::uint32_t index, std::uint32_t, const std::wstring& status, std::uint16_t reason,
                         const std::wstring& path) override {
        line("completed", index, status, reason, path);
    }
    void write_rejected(std::uint32_t index, std::uint32_t, const std::wstring& status, std::uint16_t reason,
                        const std::wstring& path) override {
        line("rejected", index, status, reason, path);
    }
    void write_failed(std::uint32_t index, std::uint32_t, const std::wstring& status, std::uint16_t reason,
                      const std::wstring& path) override {
        line("failed", index, status, reason, path);
    }
    bool confirm(const std::wstring& spec_path, const std::wstring& link_name, bool into_dir) override {
        add(events, "asked " + ivra::text::to_utf8(spec_path) + " " + ivra::text::to_utf8(link_name) +
                        (into_dir ? " into" : ""));
        // Declines each question. The command then reports the target through `write_rejected` and
        // `file_on_rejected` and leaves the existing file alone.
        return false;
    }
    void line(const std::string& end, std::uint32_t index, const std::wstring& status, std::uint16_t reason,
              const std::wstring& path) {
        // The reason is written in decimal here, where the record uses hexadecimal: 0x2C03 appears
        // as 11267.
        add(lines, end + " " + std::to_string(index) + " " + ivra::text::to_utf8(status) + " " +
                       std::to_string(reason) + " " + name_of(path));
    }
    void add(std::vector<std::string>& list, const std::string& text) {
        // The callbacks append under the lock, as they may come from other threads of the command.
        // The test reads the lists without it, after `run` has returned.
        std::lock_guard lock(mutex);
        list.push_back(text);
    }
    std::mutex mutex;  // guards the three lists
    std::vector<std::string> events, headers, lines;
};

// Runs the command inside the test process through the library's interface, where the tests above
// start the kln program. The library's global state is therefore set up and taken down around each
// test.
class LinkCommandTest : public KlnTest {
  protected:
    // The order counts: the base class prepares `dir`, the home folder must point there before the
    // library starts, and the library is marked as loaded before it is initialized.
    void SetUp() override {
        KlnTest::SetUp();
        set_home(dir / "cwd");  // the server's key goes into a known-hosts file of the test's own
        KyvLibrary::mark_loaded();
        KyvLibrary::initialize(false);
    }
    void TearDown() override {
        // The library ends before the base class clears up, the reverse of `SetUp`. A test must
        // have destroyed its command by then.
        KyvLibrary::finalize();
        KlnTest::TearDown();
    }
};

TEST_F(LinkCommandTest, TheProgramsListenersHearTheTargetsAndTheDestinationInPlaceOfTheRecord) {
    write(root / "a");
    write(root / "c");
    write(root / "d/c", "old");
    start_server();
    command::KyvLinkCommandProperties p;
    p.set_remote_host(L"127.0.0.1", server->port);
    // The test's server has a key this home folder does not know yet. With strict checking off,
    // the connection does not stop over it.
    p.settings.strict_host_key_checking = StrictHostKeyChecking::no;
    p.settings.credentials.user_name = L"alice";
    p.settings.credentials.password = ivra::SecretText(L"secret");
    p.host.set_output_file(true, ivra::text::from_utf8((dir / "record.out").string()));
    auto& link = p.operation_properties;
    link.sources = {ivra::text::from_utf8(at("a")), ivra::text::from_utf8(at("c"))};
    link.link_name = ivra::text::from_utf8(at("d"));
    link.interactive = 1;
    auto command = _mod::KyvLibraryManager::create_link_command(p);
    LinkProgram program;
    // The listeners and the handler are set before `run`, so they hear the command from its start.
    // They are passed as plain pointers to `program`, which must stay alive while the command may
    // call them.
    command->spi().set_event_listener(&program);
    command->spi().set_output_listener(static_cast<ops::link::KyvLinkOutputListener*>(&program));
    command->spi().set_confirmation_handler(static_cast<ops::link::KyvLinkConfirmationHandler*>(&program));
    command->spi().run();

    EXPECT_EQ(command->spi().get_reason(), 0x2C03);
    EXPECT_EQ(command->spi().get_exit_status(), 0);
    EXPECT_EQ(inode(root / "a"), inode(root / "d/a"));
    EXPECT_EQ(slurp(at("d/c")), "old");
    const std::string port = std::to_string(server->port);
    // The targets come in operand order, counted from 0, and then the destination, so this list is
    // compared in order. The results and events below may come in any order.
    EXPECT_EQ(program.headers, (std::vector<std::string>{"0 127.0.0.1 " + port + " a", "1 127.0.0.1 " + port + " c",
                                                         "into 127.0.0.1 " + port + " d"}));
    EXPECT_THAT(program.lines, UnorderedElementsAre("completed 0 OK 0 a", "rejected 1 OK 11267 c"));
    // A link command's events carry no reason, its rejected ones neither.
    // Asked only about the link that would replace a file: the entry as the server sent it, the link name or
    // directory, and that the link goes into it.
    EXPECT_THAT(program.events, UnorderedElementsAre("asked " + at("c") + " " + at("d") + " into",
                                                     "completed a created=1 reason 0", "rejected 0 c"));
    // `command` was declared before `program` and would outlive it at the end of the scope, so it
    // is destroyed here by hand. The record file is read after that. It holds the EXIT line alone,
    // as the listeners took the target, link name and result lines.
    command.reset();
    EXPECT_EQ(slurp((dir / "record.out").string()), "EXIT 0 REASON 2C03\n");
}

}  // namespace
}  // namespace kyv::test
