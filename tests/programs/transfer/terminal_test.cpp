// The programs on a terminal: progress lines, the overwrite question and Ctrl-C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class TerminalRuns : public ProgramTest {
  protected:
    std::string record() const { return content(dir / "_kyv.out"); }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// A terminal that does not know its size (a pseudo-terminal nobody sized) is drawn on as 80 columns wide.
TEST_F(TerminalRuns, KyvDrawsAProgressLineUnlessQuiet) {
    put("a", std::string(100000, 'x'));
    for (const unsigned short width : {80, 0}) {
        terminal_width = width;
        const ProgramRun r = run_on_terminal("kyv", {"a", "b"});
        ASSERT_EQ(r.status, 0) << r.out;
        // The line is redrawn in place (CR) and ends once, at 100 %.
        EXPECT_TRUE(has(r.out, "/a ")) << width << r.out;
        EXPECT_TRUE(has(r.out, "100% ")) << width << r.out;
        EXPECT_TRUE(has(r.out, "\r")) << width << r.out;
        EXPECT_EQ(content(dir / "b"), std::string(100000, 'x'));
        const ProgramRun quiet = run_on_terminal("kyv", {"-q", "a", "c"});
        ASSERT_EQ(quiet.status, 0) << quiet.out;
        EXPECT_EQ(quiet.out, "");
    }
}

TEST_F(TerminalRuns, KsyncProgressShowsEachFile) {
    put("s/a", std::string(5000, 'x'));
    const ProgramRun r = run_on_terminal("ksync", {"-a", "--progress", "s/", "d"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "a\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " 5,000 ")) << r.out;
    EXPECT_TRUE(has(r.out, "100%")) << r.out;
    const ProgramRun plain = run_on_terminal("ksync", {"-a", "s/", "e"});
    EXPECT_EQ(plain.out, "");
}

// --info=progress2 draws the whole transfer: its line counts the bytes of both files. Without names one line is
// redrawn to the end; with -v each file's name comes first.
TEST_F(TerminalRuns, KsyncProgress2ShowsTheWholeTransfer) {
    put("s/a", std::string(5000, 'x'));
    put("s/b", std::string(3000, 'y'));
    struct Case {
        std::vector<std::string> options;
        bool names;
    };
    const Case cases[] = {{{"--info=progress2"}, false}, {{"-v", "--info=progress2"}, true}};
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("s/");
        args.push_back("d" + std::to_string(n++));
        const ProgramRun r = run_on_terminal("ksync", args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, " 8,000 ")) << r.out;
        EXPECT_TRUE(has(r.out, "100% ")) << r.out;
        EXPECT_EQ(has(r.out, "a\r\n"), c.names) << r.out;
        EXPECT_EQ(has(r.out, "b\r\n"), c.names) << r.out;
    }
}

// Each answer to the question, typed at the terminal.
TEST_F(TerminalRuns, KyvAsksBeforeOverwriting) {
    struct Case {
        std::string typed;
        int status;
        std::string kept;
        std::string record_part;
    };
    const Case cases[] = {
        {"yes\r", 0, "new", "OK 0000 FT "},
        {"n\r", 0, "old", "OK 2C04 FT "},
        {"\x03", 99, "old", "EXIT 99 REASON 9FFD"},  // Ctrl-C ends the wait and the run
    };
    for (const Case& c : cases) {
        put("a", "new");
        put("b", "old");
        bool asked = false;
        const ProgramRun r =
            run_on_terminal("kyv", {"-o", "CONFIRM", "a", "b"}, [&](const std::string& out, const Typist& type) {
                if (!asked && has(out, "Overwrite a file of a ? : [yes/no] ")) {
                    asked = true;
                    type(c.typed);
                }
            });
        EXPECT_TRUE(asked) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(content(dir / "b"), c.kept) << c.typed;
        EXPECT_TRUE(has(record(), c.record_part)) << record();
        if (c.status == 99) {
            EXPECT_TRUE(has(r.out, "kyv: Application aborted")) << r.out;
        }
    }
}

}  // namespace
}  // namespace kyv::testing
