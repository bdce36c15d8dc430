// The serving side's record header and server log for kmv, kmkdir, kchmod, kyv-ls and kpwd against the test server:
// the header lines in order, and a dated line naming the peer and the login user for each change made or path the
// listing may reach.
#include <regex>
#include <thread>

#include "remote_fixture.h"

namespace kyv::test {
namespace {

class ServingLinesTest : public RemoteTest {
  protected:
    void SetUp() override {
        RemoteTest::SetUp();
        header = dir / "record";
        log = dir / "log";
        start_server({"--record-file", header.string(), "--server-log", log.string()});
    }
    // The server log's lines without their date, peer and user, each checked for them.
    std::vector<std::string> log_texts() const {
        static const std::regex when(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 127\.0\.0\.1:\d+ alice )");
        std::vector<std::string> out;
        for (const std::string& line : lines_of(log)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, when)) << line;
            out.push_back(m.suffix());
        }
        return out;
    }
    std::string at(const std::string& name) const { return (root / name).string(); }
    // Waits until the server has ended `served` operations.
    void await_served(std::size_t served) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->lines_with(" reason=").size() < served && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(server->lines_with(" reason=").size(), served);
    }
    // The server's result lines of its `session`th session ("OK 0000 FM 00000001 PATH"), in order.
    std::vector<std::string> items_of(int session) const {
        const std::string mark = "session " + std::to_string(session) + " item ";
        std::vector<std::string> out;
        for (const std::string& line : server->lines_with(mark)) out.push_back(line.substr(mark.size()));
        return out;
    }

    // A program's run, its exit status, and the record header and server log lines it leaves.
    struct RunCase {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> header;
        std::vector<std::string> log;
    };
    // Runs the cases in turn, each the server's next operation; the header and the log start empty for each.
    void run_cases(const std::vector<RunCase>& cases) const {
        std::size_t served = 0;
        for (const RunCase& c : cases) {
            SCOPED_TRACE(c.program + " " + c.arguments.front());
            const ProgramRun r = run(c.program, c.arguments);
            EXPECT_EQ(r.status, c.status) << r.err;
            await_served(++served);
            EXPECT_EQ(lines_of(header), c.header);
            EXPECT_EQ(log_texts(), c.log);
            fs::remove(header);
            fs::remove(log);
        }
    }

    fs::path header;
    fs::path log;
};

TEST_F(ServingLinesTest, EachOperationWritesItsHeaderAndOneLogLinePerChange) {
    write(root / "a");
    write(root / "f");
    fs::permissions(root / "f", fs::perms(0644));
    const std::vector<RunCase> cases{
        {"kmv",
         {remote(at("a")), ":" + at("b")},
         0,
         {"OPT force no", "OPT interactive no", "OPT no_overwrite no", "OPT dest_dir no", "OPT no_dest_dir no",
          "DST " + at("b"), "SRC " + at("a")},
         {"FileRenamed[FM] " + at("a") + " " + at("b"), "FM " + at("a") + " " + at("b")}},
        // The second directory exists already: it is reported, and has no log line.
        {"kmkdir",
         {"-p", remote(at("n")), ":" + at("b")},
         1,
         {"OPT parents yes", "DIR0 " + at("n"), "DIR1 " + at("b")},
         {"DirectoryCreated[DC] " + at("n"), "DC " + at("n")}},
        {"kchmod",
         {"u+x", remote(at("f"))},
         0,
         // kchmod ignores links and follows none unless told otherwise.
         {"OPT no_dereference no", "OPT ignore_link yes", "OPT recursive no", "OPT follow_cmd_link_dir no",
          "OPT follow_all no", "OPT no_follow yes"},
         {"CA " + at("f")}},
    };
    run_cases(cases);
    EXPECT_TRUE(fs::exists(root / "b"));
    EXPECT_TRUE(fs::is_directory(root / "n"));
    EXPECT_EQ(fs::status(root / "f").permissions() & fs::perms::all, fs::perms(0744));
}

TEST_F(ServingLinesTest, ListingAndWorkingDirectoryWriteTheirOptionsAndEachPathPermitted) {
    write(root / "a");
    write(root / "sub/b");
    const std::string port = std::to_string(server->port);
    const std::vector<RunCase> cases{
        {"kyv-ls",
         {"-o", "-l", remote(at("a")), ":sub"},
         0,
         {"OPT query_type no", "OPT options -l", "FILE0 " + at("a"), "FILE1 sub"},
         {"ListFilesRawFormat[LR] " + at("a"), "ListFilesRawFormat[LR] sub"}},
        // The query lists nothing, yet names its path and logs it as permitted.
        {"kyv-ls",
         {"-q", remote("x")},
         0,
         {"OPT query_type yes", "OPT options ", "FILE x"},
         {"ListFilesRawFormat[LR] x"}},
        // No path: the session's folder is listed.
        {"kyv-ls",
         {"--host=127.0.0.1", "--port=" + port, "--user=alice"},
         0,
         {"OPT query_type no", "OPT options "},
         {"ListFilesRawFormat[LR] " + root.string()}},
        // The peer's text cannot add header lines; refused options list nothing, after the path was permitted.
        {"kyv-ls",
         {"-o", "-l\nFILE forged", remote("a")},
         90,
         {"OPT query_type no", "OPT options -l?FILE forged", "FILE a"},
         {"ListFilesRawFormat[LR] a"}},
        {"kpwd", {"alice@127.0.0.1:" + port}, 0, {"OPT logical no", "OPT physical yes"}, {}},
        {"kpwd", {"-L", "alice@127.0.0.1:" + port}, 0, {"OPT logical yes", "OPT physical no"}, {}},
    };
    run_cases(cases);
}

// 800 paths of 100 bytes do not fit into the negotiation Request: the rest come in trailing Requests.
TEST_F(ServingLinesTest, PathsOfTrailingRequestsAreNumberedOn) {
    std::vector<std::string> args;
    std::vector<std::string> expected{"OPT query_type no", "OPT options "}, listed;
    for (int i = 0; i < 800; ++i) {
        const std::string name = at(std::string(95, 'p') + std::to_string(1000 + i));
        write(name);
        args.push_back(i == 0 ? remote(name) : ":" + name);
        expected.push_back("FILE" + std::to_string(i) + " " + name);
        listed.push_back("ListFilesRawFormat[LR] " + name);
    }
    const ProgramRun r = run("kyv-ls", args);
    EXPECT_EQ(r.status, 0) << r.err;
    await_served(1);
    EXPECT_EQ(lines_of(header), expected);
    EXPECT_EQ(log_texts(), listed);
}

// Operands sent relative to the server's current directory (its root): the header, the result lines and the log
// name the file acted on as resolved there (a relative symbolic link's target as written, but in the log where it
// leads); a name with a line end stays on its line.
TEST_F(ServingLinesTest, RelativeOperandsAreNamedAsResolvedAndControlCharactersStayOnTheirLine) {
    write(root / "a");
    write(root / "f");
    fs::permissions(root / "f", fs::perms(0644));
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::string> header;  // after the option lines
        std::vector<std::string> items;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"kmv",
         {remote("a"), ":b"},
         {"DST " + at("b"), "SRC " + at("a")},
         {"OK 0000 FM 00000001 " + at("a")},
         {"FileRenamed[FM] " + at("a") + " " + at("b"), "FM " + at("a") + " " + at("b")}},
        {"kmkdir",
         {remote("n\nDC x")},
         {"DIR " + at("n?DC x")},
         {"OK 0000 DC 00000001 " + at("n?DC x")},
         {"DirectoryCreated[DC] " + at("n?DC x"), "DC " + at("n?DC x")}},
        {"kchmod", {"u+x", remote("f")}, {}, {"OK 0000 CA 00000001 " + at("f")}, {"CA " + at("f")}},
        {"kln",
         {remote("b"), ":h"},
         {"LINK_NAME/DIR " + at("h"), "TARGET " + at("b")},
         {"OK 0000 FL 00000001 " + at("b")},
         {"LinkCreated[FL] " + at("b") + " " + at("h"), "FL H " + at("b") + " " + at("h")}},
        {"kln",
         {"-s", remote("b"), ":s"},
         {"LINK_NAME/DIR " + at("s"), "TARGET b"},
         {"OK 0000 FL 00000001 b"},
         // A relative symbolic target is named as the link holds it.
         {"SymbolicLinkCreated[FL] b " + at("s"), "FL S b " + at("s")}},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const ProgramRun r = run(c.program, c.arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        ++session;
        await_served(static_cast<std::size_t>(session));
        std::vector<std::string> header = lines_of(this->header);
        ASSERT_FALSE(header.empty());
        header.erase(header.begin(), std::find_if(header.begin(), header.end(),
                                                  [](const std::string& l) { return !l.starts_with("OPT "); }));
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(items_of(session), c.items);
        EXPECT_EQ(log_texts(), c.log);
        fs::remove(this->header);
        fs::remove(log);
    }
    EXPECT_TRUE(fs::is_directory(root / "n\nDC x"));
    EXPECT_EQ(fs::read_symlink(root / "s"), fs::path("b"));
}

}  // namespace
}  // namespace kyv::test
