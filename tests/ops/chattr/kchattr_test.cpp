// kchown and kchmod against the test server: modes and owners really change on disk, and the record says how
// each target went.
#include <sys/stat.h>

#include <algorithm>

#include "../remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::HasSubstr;

class KchattrTest : public RemoteTest {
  protected:
    // Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops
    // the file type but keeps the set-ID and sticky bits along with the nine permission bits. The
    // struct starts zeroed, so a failed lstat does not leave random values in it.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // The first line of each run's record. It reads the port from the server, so start_server()
    // has to come first.
    std::string host() const { return "HOST 127.0.0.1:" + std::to_string(server->port); }
};

TEST_F(KchattrTest, KchmodChangesTheModeOnDisk) {
    write(root / "f");
    ::chmod((root / "f").c_str(), 0664);
    start_server();
    const std::string f = (root / "f").string();
    // From 0664, u+x gives 0764 and g-w gives 0744, the mode checked on disk below.
    ProgramRun r = run("kchmod", {"-R", "u+x,g-w", remote(f)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record, (std::vector<std::string>{host(), "OK 0000 CA 00000001 " + f, "EXIT 0 REASON 0000"}));
    EXPECT_EQ(mode_of(root / "f"), 0744u);
    EXPECT_NE(server->wait_for("established app_type=10"), "");
    // The word is 0x26 here and 0x22 in the next run, which has no -R, so the switch -R is the bit
    // 0x04.
    EXPECT_NE(server->wait_for("operation 10 options=00000026"), "");

    // Mode letters as options: -rw is the two modifiers -r and -w, and the first operand is a target.
    ::chmod((root / "f").c_str(), 0755);
    r = run("kchmod", {"-rw", remote(f)});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0755 without the read bits is 0311, and without the write bits 0111.
    EXPECT_EQ(mode_of(root / "f"), 0111u);
    EXPECT_NE(server->wait_for("operation 10 options=00000022"), "");

    // A target that is not there fails alone.
    const std::string missing = (root / "missing").string();
    // An operand that begins with a colon reuses the host of the first target, so one session
    // serves both. The missing file comes first to show that a failure does not stop the targets
    // after it.
    r = run("kchmod", {"600", remote(missing), ":" + f});
    // The run exits with 90 and A00F although its last target succeeded, because the kept reason
    // is not cleared by a later success.
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.record, (std::vector<std::string>{host(), "NG A00F CA 00000001 " + missing, "OK 0000 CA 00000002 " + f,
                                                  "EXIT 90 REASON A00F"}));
    EXPECT_EQ(r.err, "kchmod: \"" + missing + "\" failed : Attributes not changed (NG A00F)\n");
    EXPECT_EQ(mode_of(root / "f"), 0600u);
}

// X adds execute only to a mode that already has an execute bit, a directory's as a file's.
TEST_F(KchattrTest, KchmodXAddsExecuteOnlyWhereSomeExecuteBitIsSet) {
    struct Entry {
        std::string name;
        bool directory;
        unsigned from;
        unsigned to;
    };
    // With a=rX each entry gets r for all three classes, 0444, and X adds 0111 only if some
    // execute bit was set before: 0600 ends as 0444, while 0710 and 0700 end as 0555. The POSIX
    // chmod utility grants X to any directory, but here the directory d stays without it.
    const std::vector<Entry> entries{
        {"d", true, 0600, 0444}, {"e", true, 0710, 0555}, {"f", false, 0600, 0444}, {"g", false, 0700, 0555}};
    for (const Entry& e : entries) {
        if (e.directory)
            fs::create_directories(root / e.name);
        else
            write(root / e.name);
        ::chmod((root / e.name).c_str(), e.from);
    }
    start_server();
    const ProgramRun r = run("kchmod", {"a=rX", remote("d"), ":e", ":f", ":g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    // The starting mode is printed in octal, so a failure message can be compared with the table
    // directly.
    for (const Entry& e : entries) EXPECT_EQ(mode_of(root / e.name), e.to) << e.name << std::oct << " from " << e.from;
}

// An empty MODE asks for no change, so its Request carries no change options: the server refuses the run and
// leaves the target as it was.
TEST_F(KchattrTest, AnEmptyModeIsRefusedByTheServer) {
    write(root / "f");
    ::chmod((root / "f").c_str(), 0640);
    start_server();
    const ProgramRun r = run("kchmod", {"", remote("f")});
    EXPECT_EQ(r.status, 79) << r.err;
    EXPECT_NE(r.err.find("Negotiation failed about running configuration"), std::string::npos) << r.err;
    // The record goes from the HOST line straight to the EXIT line: the run is refused in the
    // negotiation, before any target gets a number or a result line of its own.
    EXPECT_EQ(r.record, (std::vector<std::string>{host(), "EXIT 79 REASON 9009"}));
    EXPECT_EQ(mode_of(root / "f"), 0640u);
}

// For an older server the change-attribute client drops the features that server lacks, under the tag of the
// remove operation.
TEST_F(KchattrTest, TheFeaturesDroppedForAnOlderServerGoUnderTheRemoveTag) {
    write(root / "f");
    start_server({"--version", "1.3"});
    // The DEBUG setting is needed because the test reads the dropped features from the client's
    // diagnostic log, not from its output or its exit status.
    const ProgramRun r = run("kchmod", {"--config-option", "ApplicationLog DEBUG", "u+x", remote("f")});
    EXPECT_EQ(r.status, 0) << r.err;
    bool tagged = false;
    for (const std::string& line : lines_of(dir / "cwd" / "_kyv.diag"))
        tagged = tagged || line.find("sess::intercepter::remove::modify_proto_ver default=3.1") != std::string::npos;
    EXPECT_TRUE(tagged);
}

// The client's driver logs its properties as it is loaded: the switches of the option word, whether it has mode
// modifiers, and the owner and group as given (an id or a name; 0 and empty when absent).
TEST_F(KchattrTest, TheDriverLogsWhatItWasSetUpWith) {
    write(root / "f");
    start_server();
    struct Case {
        std::string program;
        std::vector<std::string> args;  // before the target
        std::vector<std::string> lines;
    };
    // In mode_modifiers a 1 stands for absent: kchown, which has none, logs 1, 1 and kchmod logs
    // 0, 0. The switches can be read as bits from the lowest up, so 0, 1, 0, 0, 0, 1 is 0x22, the
    // word the server logs for kchmod without -R. In owner_props four flags come first, then the
    // values, with 1234 and staff in the first and last place.
    for (const Case& c : {Case{"kchown",
                               {"-R", "1234:staff"},
                               {"setup opts 0, 0, 1, 0, 0, 1", "setup mode_modifiers 1, 1",
                                "setup owner_props 1, 0, 0, 1, 1234, 0, , staff"}},
                          Case{"kchmod",
                               {"u+x"},
                               {"setup opts 0, 1, 0, 0, 0, 1", "setup mode_modifiers 0, 0",
                                "setup owner_props 0, 0, 0, 0, 0, 0, , "}}}) {
        std::error_code ignored;
        // Both rounds log to the same file, so the old one is removed first; otherwise the second
        // program would be checked against the first one's lines too. The error code is ignored
        // because there may be no file yet.
        fs::remove(dir / "cwd" / "_kyv.diag", ignored);
        std::vector<std::string> args{"--config-option", "ApplicationLog DEBUG"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(remote("f"));
        // The result is dropped on purpose: the set-up is logged whether or not the change
        // succeeds, and giving a file to uid 1234 may well be refused.
        run(c.program, args);
        // The lines of the properties' owner, after its source line.
        const std::string owner = "_kyv::driver::chattr::KyvdChangeAttributeProperties:L";
        std::vector<std::string> logged;
        for (const std::string& line : lines_of(dir / "cwd" / "_kyv.diag")) {
            // A line has the owner, a source line number, a colon and then the text. The search
            // for that colon starts behind the owner, whose own colons would otherwise be found
            // first.
            const auto at = line.find(owner);
            if (at == std::string::npos) continue;
            const auto text = line.find(':', at + owner.size());
            logged.push_back(line.substr(text + 1));
        }
        EXPECT_EQ(logged, c.lines) << c.program;
    }
}

// The serving side's event listener tells each target's steps under its own name; a target that fails is
// rejected with its reason. Its driver logs its set-up as the client's does.
TEST_F(KchattrTest, TheServingSideLogsItsSetUpAndEachTargetsEvents) {
    write(root / "f");
    // The server is built here and not by start_server() because its events are logged at DEBUG
    // level, which has to be asked for on its command line.
    server = std::make_unique<ServerProcess>(
        root, std::vector<std::string>{"--user", "alice", "--password", "secret", "--log-level", "DEBUG"}, fs::path(),
        true);
    ASSERT_NE(server->port, 0);
    const ProgramRun r = run("kchmod", {"u+x", remote("f"), ":missing"});
    EXPECT_EQ(r.status, 90) << r.err;
    // Waits for the server's closing line before its log is read, so that the last events are
    // there. The server ends the operation with reason 0000 even though the client exits with 90
    // for the missing target.
    ASSERT_NE(server->wait_for("operation 10 reason=0000"), "");
    // Collects the message texts that one owner logged. The added 2 steps over the ":L" after the
    // owner's name, and the text begins behind the next colon.
    const auto logged = [this](const std::string& owner) {
        std::vector<std::string> texts;
        for (const std::string& line : server->lines_with(owner + ":L"))
            texts.push_back(line.substr(line.find(':', line.find(owner + ":L") + owner.size() + 2) + 1));
        return texts;
    };
    const std::string f = (root / "f").string(), missing = (root / "missing").string();
    const std::vector<std::string> events =
        logged("_kyv::driver::chattr::initiator::KyvdiChangeAttributeEventListenerImpl");
    // Checks that each line is present, not where it stands; only the first and the last event
    // have a fixed place. The missing target is accepted and then rejected, with no modifying step
    // between.
    for (const std::string& line : std::vector<std::string>{
             "on_begin ...", "file_on_accepted 1, " + f + " ...", "file_on_modifying 1, " + f + " ...",
             "file_on_modified 1, " + f + " ...", "file_on_notifying 1, " + f + " ...",
             "file_on_completed 1, " + f + " ...", "file_on_accepted 2, " + missing + " ...",
             "file_on_rejected 2, " + missing + ", reason=A00F ...", "on_completed ..."})
        EXPECT_THAT(events, ::testing::Contains(line));
    EXPECT_EQ(events.front(), "on_begin ...");
    EXPECT_EQ(events.back(), "on_completed ...");
    EXPECT_EQ(logged("_kyv::driver::chattr::KyvdChangeAttributeProperties"),
              (std::vector<std::string>{"setup opts 0, 1, 0, 0, 0, 1", "setup mode_modifiers 0, 0",
                                        "setup owner_props 0, 0, 0, 0, 0, 0, , "}));
}

TEST_F(KchattrTest, KchownChangesTheOwnerOnDisk) {
    write(root / "f");
    start_server();
    const std::string f = (root / "f").string();
    // Changing a file to the owner and group it can already have works without privileges, so this
    // part runs under any user.
    const std::string own = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    ProgramRun r = run("kchown", {"-R", "-S", own, remote(f)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record, (std::vector<std::string>{host(), "OK 0000 CA 00000001 " + f, "EXIT 0 REASON 0000"}));
    // The word 0x14 is the bit 0x04 of -R, as in kchmod, together with 0x10.
    EXPECT_NE(server->wait_for("operation 10 options=00000014"), "");

    // Any text that is not a number passes the client as a name. Whether the user exists shows up
    // only per target, so this is an NG line with exit 90 and not a usage error with 181.
    r = run("kchown", {"no-such-user-of-this-test", remote(f)});
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.record.at(1), "NG A00F CA 00000001 " + f);
    EXPECT_EQ(r.record.back(), "EXIT 90 REASON A00F");
    EXPECT_EQ(r.err, "kchown: \"" + f + "\" failed : Attributes not changed (NG A00F)\n");

    r = run("kchown", {"1234:5678", remote(f)});
    // Giving a file to another user takes privileges, so the expected outcome depends on the user
    // the test runs as. The test takes its own effective uid to be the server's as well.
    if (::geteuid() != 0) {
        // A server that may not give files away says so for each target.
        EXPECT_EQ(r.status, 90);
        EXPECT_EQ(r.record.at(1), "NG B802 CA 00000001 " + f);
        EXPECT_EQ(r.err, "kchown: \"" + f + "\" failed : Operation not permitted (NG B802)\n");
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ::lstat(f.c_str(), &st);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

// The session operation handler says that the rest of the targets follow in trailing Requests, and, under its own
// class, that its Request went out.
TEST_F(KchattrTest, TwoThousandLongOperandsGoInTrailingRequests) {
    start_server();
    std::vector<std::string> args{"--config-option", "ApplicationLog DEBUG", "g+w"};
    std::vector<fs::path> files;
    // Two thousand names of 100 bytes come to 200,000 bytes before the root directory is even
    // added, more than the first Request takes, so the rest has to go in trailing ones.
    for (int i = 0; i < 2000; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "many/%095d", i);  // 100 bytes
        files.push_back(root / name);
        write(files.back());
        ::chmod(files.back().c_str(), 0644);
        // The first operand alone names the host; the others begin with a colon and share its
        // session.
        args.push_back(i == 0 ? remote(files.back().string()) : ":" + files.back().string());
    }
    const ProgramRun r = run("kchmod", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count_if(r.record.begin(), r.record.end(),
                            [](const std::string& l) { return l.starts_with("OK 0000 CA "); }),
              2000);
    // 0644 with g+w is 0664, and every file is checked, so a list lost on the way would be
    // noticed.
    EXPECT_TRUE(std::all_of(files.begin(), files.end(), [](const fs::path& p) { return mode_of(p) == 0664; }));
    EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000");
    // An INFO line carries no owner.
    const std::string owner = "_kyv::driver::chattr::session::KyvdChangeAttributeSessionOperationHandler:L";
    // Both counters should end at 1: the notice about remaining paths is given once however many
    // trailing lists follow, and one Request is reported as sent by this handler. Adding a
    // comparison adds 0 or 1.
    std::size_t overflow = 0, sent = 0;
    for (const std::string& line : lines_of(dir / "cwd" / "_kyv.diag")) {
        overflow += line.ends_with(
            ": A size of target paths might be over limitation each message. Remaining paths will be sent on other "
            "trailing messages during operation.");
        const auto at = line.find(owner);
        if (at != std::string::npos)
            sent += line.substr(line.find(':', at + owner.size()) + 1) == "on_req_msg_completed ...";
    }
    EXPECT_EQ(overflow, 1u);
    EXPECT_EQ(sent, 1u);
    // Several trailing lists, only the last flagged complete, then the target supplier's end, then the responder's.
    EXPECT_NE(server->wait_for("operation 10 reason="), "");
    std::vector<std::string> trail;
    // The numbers 14 and 15 are the lengths of the two prefixes. Other lines that merely contain
    // the word request are left out, so trail holds path lists and module ends in their logged
    // order.
    for (const std::string& l : server->lines_with(" request ")) {
        const std::size_t at = l.find("request ");
        if (l.compare(at, 14, "request paths=") == 0 || l.compare(at, 15, "request module ") == 0)
            trail.push_back(l.substr(at));
    }
    // Four is the least that shows an overflow: one list marked incomplete, the last list and the
    // two module ends. It also makes the indexes counted from the end valid.
    ASSERT_GE(trail.size(), 4u);
    for (std::size_t i = 0; i + 3 < trail.size(); ++i) EXPECT_THAT(trail[i], ::testing::EndsWith(" complete=0")) << i;
    EXPECT_THAT(trail[trail.size() - 3], ::testing::EndsWith(" complete=1"));
    EXPECT_EQ(trail[trail.size() - 2], "request module 2 finished");
    EXPECT_EQ(trail.back(), "request module 1 finished");
}

TEST_F(KchattrTest, OverflowAgainstAnOldServerFailsTheNegotiation) {
    start_server({"--version", "1.1"});
    std::vector<std::string> args{"600"};
    for (int i = 0; i < 2000; ++i) {
        // These paths are not created on disk. Each has at least 97 characters below the root,
        // enough for the operands to overflow, and the run must fail before it gets to any target.
        const std::string d = (root / (std::to_string(i) + std::string(96, 'x'))).string();
        args.push_back(i == 0 ? remote(d) : ":" + d);
    }
    const ProgramRun r = run("kchmod", args);
    EXPECT_EQ(r.status, 79);
    EXPECT_EQ(r.err, "kchmod: Feature incompatible\n");
}

TEST_F(KchattrTest, UsageErrors) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    // Wrong operands end with 181 before anything is sent; no server runs in this test. A lone -x
    // counts as the mode, so the file is what is missing. An empty modifier between two commas is
    // reported with 201, unlike the unknown letter in u+z.
    for (const Case& k : {
             Case{"kchown", {}, 181, "kchown: missing UID operand\n"},
             Case{"kchown", {"alice"}, 181, "kchown: missing file operand\n"},
             Case{"kchown", {":staff", "u@h1:/x"}, 181, "kchown: invalid UID/GID description : ':staff'\n"},
             Case{"kchown", {"::", "u@h1:/x"}, 181, "kchown: invalid UID/GID description : '::'\n"},
             Case{"kchown", {"--port=70000", "a", "u@h1:/x"}, 181, "kchown: invalid value of option -- port\n"},
             Case{"kchmod", {}, 181, "kchmod: missing mode operand\n"},
             Case{"kchmod", {"-x"}, 181, "kchmod: missing file operand\n"},
             Case{"kchmod", {"u+z", "u@h1:/x"}, 181, "kchmod: setup input properties : Invalid input\n"},
             Case{"kchmod", {"u+x,,g-w", "u@h1:/x"}, 201, "kchmod: setting up input properties failed\n"},
             Case{"kchmod",
                  {std::string(70000, '7'), "u@h1:/x"},
                  181,
                  "kchmod: setup input properties : Invalid input\n"},
         }) {
        const ProgramRun r = run(k.program, k.args);
        EXPECT_EQ(r.status, k.status) << k.program << " " << k.err;
        EXPECT_EQ(r.err, k.err);
    }
    const ProgramRun help = run("kchmod", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Each MODE is of the form '[ugoa]*([-+=]([rwxXst]*|[ugo]))+|[-+=][0-7]+'.\n"));
    EXPECT_THAT(help.out, ::testing::EndsWith("and other options.\n\n\n"));
    // The long text: the group headings padded to their widths, two empty lines at the end.
    for (const char* program : {"kchown", "kchmod"}) {
        const ProgramRun long_help = run(program, {"-hh"});
        EXPECT_EQ(long_help.status, 0);
        // Each width leaves 25 spaces after its heading: "Zulk options:" has 13 characters and is
        // padded to 38, "WS/WSS options:" has 15 and is padded to 40.
        for (const auto& [heading, width] : {std::pair<std::string, std::size_t>{"Zulk options:", 38},
                                             {"WS/WSS options:", 40},
                                             {"TCP options:", 37},
                                             {"Other options:", 39}})
            EXPECT_THAT(long_help.out, HasSubstr("\n" + heading + std::string(width - heading.size(), ' ') + "\n"));
        EXPECT_THAT(long_help.out, ::testing::EndsWith("compatibility\n\n\n")) << program;
        EXPECT_THAT(long_help.out, HasSubstr("or D(DEFAULT)\n")) << program;
        EXPECT_THAT(long_help.out, ::testing::Not(HasSubstr("(DEFAULT).")));
    }
    // The configuration test prints the settings and ends with 0 although nothing listens for it.
    // The owner and group are shown as given, one as a number and one as a name.
    const ProgramRun test = run("kchown", {"--config-test", "-s", "-D", "1000:staff", "u@h1:/x"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_THAT(test.out, HasSubstr(" owner          : 1000\n group          : staff\n"));
    EXPECT_THAT(test.out, HasSubstr(" follow-cmd-link-dir : disable\n"));
    EXPECT_THAT(test.out, HasSubstr(" no-follow      : enable\n"));
}

}  // namespace
}  // namespace kyv::test
