// What the remote-operation programs put on the wire, as the test server and the client's log see it: the answers
// of the operations that do not bundle them, and the protocol version an older server is offered for several
// operands.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "remote_fixture.h"

namespace kyv::test {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::EndsWith;

class ProgramMessagesTest : public RemoteTest {
  protected:
    static std::string numbered(const char* prefix, int i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%03d", prefix, i);
        return name;
    }
    static std::string owner() { return std::to_string(::geteuid()) + ":" + std::to_string(::getegid()); }
    // The leading operands, then the targets on the server: the first with the host, the others after ":".
    std::vector<std::string> operands(std::vector<std::string> leading, const std::vector<std::string>& names) const {
        for (std::size_t i = 0; i < names.size(); ++i) leading.push_back(i == 0 ? remote(names[i]) : ":" + names[i]);
        return leading;
    }
    // A run that logs at DEBUG into a fresh _kyv.diag, and the lines it logged.
    std::vector<std::string> run_logged(const std::string& program, const std::vector<std::string>& arguments,
                                        ProgramRun* result = nullptr) const {
        std::error_code ignored;
        fs::remove(dir / "cwd" / "_kyv.diag", ignored);
        std::vector<std::string> args{"--config-option", "ApplicationLog DEBUG"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const ProgramRun r = run(program, args);
        if (result != nullptr) *result = r;
        return lines_of(dir / "cwd" / "_kyv.diag");
    }
};

// kmkdir, kchown and kchmod answer each result in a file-response message of its own, however fast the results
// come: the server sends them bundled, the client's answers are not.
TEST_F(ProgramMessagesTest, EveryAnswerTravelsInAMessageOfItsOwn) {
    constexpr int count = 300;
    struct Case {
        std::string program;
        std::vector<std::string> leading;  // the operands before the targets
        const char* prefix;                // the targets' names; "d" are made, "f" exist as files
        std::string done;                  // the server's end of the operation
    };
    for (const Case& c :
         {Case{"kmkdir", {}, "d", "operation 6 reason=0000"}, Case{"kchmod", {"u+x"}, "f", "operation 10 reason=0000"},
          Case{"kchown", {owner()}, "f", "operation 10 reason=0000"}}) {
        for (int i = 0; i < count; ++i) {
            if (std::string(c.prefix) == "f") write(root / numbered("f", i));
        }
        start_server();
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(numbered(c.prefix, i));
        const ProgramRun r = run(c.program, operands(c.leading, names));
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(r.record.back(), "EXIT 0 REASON 0000") << c.program;
        ASSERT_NE(server->wait_for(c.done), "") << c.program;
        const std::vector<std::string> responses = server->lines_with(" responses ");
        EXPECT_EQ(responses.size(), std::size_t{count}) << c.program;
        EXPECT_THAT(responses, Each(EndsWith(" responses 1"))) << c.program;
        server.reset();
        fs::remove_all(root);
    }
}

// A server of 1.4 lacks the DestinationList (feature 18) with every feature above 15: dropping them all, the
// client offers it 1.4 for two operands as for one. Only krm needs the list for several operands.
TEST_F(ProgramMessagesTest, AnOlderServerIsOfferedItsOwnVersionForSeveralOperands) {
    struct Case {
        std::string program;
        std::vector<std::string> leading;
        std::vector<std::string> targets;
        std::string label;  // the operation's name in the version line of the log
    };
    // The change-attribute programs log under the remove operation's tag.
    for (const Case& c : {Case{"kmkdir", {}, {"a", "b"}, "mkdir"}, Case{"kchmod", {"u+x"}, {"f", "g"}, "remove"},
                          Case{"kchown", {owner()}, {"f", "g"}, "remove"}, Case{"kyv-ls", {}, {"f", "g"}, "listraw"}}) {
        write(root / "f");
        write(root / "g");
        start_server({"--version", "1.4"});
        ProgramRun r;
        const std::vector<std::string> log = run_logged(c.program, operands(c.leading, c.targets), &r);
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_THAT(log, Contains(EndsWith(c.label + "::send_modified_proto_ver 1.4"))) << c.program;
        server.reset();
        fs::remove_all(root);
    }
}

// Each program's built-in event listener logs the events of its items under its own class and in its own words.
TEST_F(ProgramMessagesTest, EachProgramLogsItsItemEventsUnderItsOwnNames) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string owner;
        std::vector<std::string> lines;
    };
    write(root / "f");
    start_server();
    const std::string scope = "_kyv::driver::";
    for (const Case& c : std::vector<Case>{
             {"kmkdir",
              {remote("d")},
              scope + "mkd::responder::KyvdrMakeDirectoryEventListenerImpl",
              {"on_begin ...", "dir_on_accepted 1, d ...", "dir_on_notifying 1, d ...", "dir_on_completed 1, d ...",
               "on_completed ..."}},
             {"kmv",
              {remote("f"), ":g"},
              scope + "rename::responder::KyvdrRenameEventListenerImpl",
              {"file_on_confirming 1, f ...", "file_on_accepted 1, f ...", "file_on_notifying 1, f ...",
               "file_on_completed 1, f, renamed=1 ..."}},
             {"kchmod",
              {"u+x", remote("g"), ":missing"},
              scope + "chattr::responder::KyvdrChangeAttributeEventListenerImpl",
              {"file_on_accepted 1, g ...", "file_on_notifying 1, g ...", "file_on_completed 1, g ...",
               "file_on_accepted 2, missing ...", "file_on_rejected 2, missing, reason=A00F ..."}},
         }) {
        const std::vector<std::string> log = run_logged(c.program, c.args);
        for (const std::string& line : c.lines) {
            const bool found = std::any_of(log.begin(), log.end(), [&](const std::string& l) {
                return l.find(" " + c.owner + ":L") != std::string::npos && l.ends_with(":" + line);
            });
            EXPECT_TRUE(found) << c.program << ": " << line;
        }
    }
}

// Each client tells in its log, in its manager's words, every module whose end it announces to the server.
TEST_F(ProgramMessagesTest, EachProgramLogsTheEndOfItsModulesInItsOwnWords) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    write(root / "f");
    start_server();
    const std::string host = "alice@127.0.0.1:" + std::to_string(server->port);
    for (const Case& c : std::vector<Case>{
             {"kmv",
              {remote("f"), ":g"},
              {"on_module_finished initiator mod_num=1", "on_module_finished initiator mod_num=2"}},
             {"kmkdir", {remote("d")}, {"on_module_finished initiator mod_num=1"}},
             {"kchmod", {"u+x", remote("g")}, {"on_module_finished responder mod_num=1"}},
             {"krm",
              {remote("g")},
              {"on_module_finished responder mod_num=1", "on_module_finished responder mod_num=2"}},
             {"kpwd", {host}, {"on_module_finished responder mod_num=1"}},
         }) {
        ProgramRun r;
        const std::vector<std::string> log = run_logged(c.program, c.args, &r);
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(
                std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(":" + line); }))
                << c.program << ": " << line;
        }
    }
}

// The server's module-finished notices are logged under the class of each program's driver.
TEST_F(ProgramMessagesTest, EachProgramLogsTheServersModulesUnderItsDriversName) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string owner;
        std::string line;
    };
    write(root / "f");
    start_server();
    const std::string scope = "_kyv::driver::";
    for (const Case& c : std::vector<Case>{
             {"kmkdir", {remote("d")}, scope + "mkd::KyvdMakeDirectoryResponder", "mod_num=3"},
             {"kmv", {remote("f"), ":g"}, scope + "rename::KyvdRenameResponder", "mod_num=2"},
             {"kchmod", {"u+x", remote("g")}, scope + "chattr::KyvdChangeAttributeResponder", "mod_num=3"},
             {"krm", {remote("g")}, scope + "remove::KyvdrResponder", "mod_num=3"},
             {"kpwd",
              {"alice@127.0.0.1:" + std::to_string(server->port)},
              scope + "pwd::KyvdPrintWorkingDirectoryResponder",
              "mod_num=1"},
         }) {
        const std::vector<std::string> log = run_logged(c.program, c.args);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(" " + c.owner + ":L") != std::string::npos &&
                   l.ends_with(":notify_req_module_finished responder " + c.line);
        })) << c.program;
    }
}

}  // namespace
}  // namespace kyv::test
