// The usage errors of ksync and kyv: their exact lines on standard error and their exit codes.
#include <gtest/gtest.h>

#include "program_runner.h"

namespace kyv::testing {
namespace {

const std::string usage = "ksync error: syntax or usage error (code 1) [protocol=2.3.1]\n";

class Usage : public ProgramTest {};

TEST_F(Usage, KsyncLinesAndCodes) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{}, "ksync: missing operands of sources and destination\n" + usage},
        {{"only"}, "ksync: missing source operand\n" + usage},
        {{"--arch", "a", "b"}, usage},
        {{"-Ttmp", "a", "b"}, usage},
        {{"-S", "a", "b"}, usage},
        {{"-8", "a", "b"}, usage},
        {{"--mcd=0", "a", "b"}, "ksync: invalid value of option -- mcd\n" + usage},
        {{"-@", "-1", "a", "b"}, "ksync: invalid value of option -- -@ or --modify-window\n" + usage},
        {{"--compress-level=12", "a", "b"}, "ksync: invalid value of option -- compress-level\n" + usage},
        {{"--delete", "a", "b"}, "ksync: setup input properties : Invalid input\n" + usage},
        {{"h1:a", "h2:b"}, "ksync: setup input properties : Invalid input\n" + usage},
        {{"--config-option=NoSuchKey 1", "a", "b"},
         "-: [052] Configuration parse error by --config-option : NoSuchKey 1\n" + usage},
        {{"--auto-rerun", "-I", "a", "b"},
         "ksync: you cannot use --auto-rerun with --ignore-times and unlimited trials set on AutoRerunTrials\n" +
             usage},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run("ksync", c.arguments);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Usage, KyvLinesAndCodes) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--bogus"}, 181, ""},
        {{"a"}, 181, "kyv: missing operands of sources or source file (-f)\n"},
        {{}, 181, "kyv: missing operands of sources and destination\n"},
        {{"-m", "x", "a", "b"}, 181, "kyv: invalid value of option -- -m or --copymode\n"},
        {{"--fail-action=HALT_EX", "a", "b"}, 181, "kyv: invalid value of option -- -a or --failaction\n"},
        {{"h1:a", "h2:b"}, 181, "kyv: setup input properties : Invalid input\n"},
        {{"-f", "missing.list", "dst"}, 181, "kyv: load sources from file : No such file or directory\n"},
        {{"--remotehost=srv", "a", "b"},
         181,
         "kyv: a host name for the --sourcefile (or -f) option is specified, but it is not specified -- "
         "--sourcefile-host or --remotehost\n"},
        {{"-y", "--config-option=AcceptableDigestMethod MM32", "a", "b"},
         182,
         "kyv: MM32 or MM128 digest algorithms are found with --verify or --copy-mode=DIFF_STRICT option.Please "
         "remove them that are deprecated. You can use XXH3 instead for fast digest algorithms\n"},
        {{"--config-option=AutoResumeTrialInterval -1", "a", "b"},
         182,
         "-: [054] Configuration parse error by --config-option : AutoResumeTrialInterval -1\n"},
    };
    put("other.list", "other:a\n");
    put("alice.list", "alice@srv:a\n:b\n");
    const ProgramRun conflict = run("kyv", {"--source-file-host=srv:2", "-f", "other.list", "d"});
    EXPECT_EQ(conflict.status, 189);
    EXPECT_EQ(conflict.err, "kyv: application of host and port to source path list failed\n");
    // The user named by the first line of a list counts, however many lines follow.
    const ProgramRun listed = run("kyv", {"--config-test", "-f", "alice.list", "d"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(" user           : alice\n"), std::string::npos) << listed.out;
    for (const auto& c : cases) {
        const ProgramRun r = run("kyv", c.arguments);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Usage, KyvRefusesItsOwnRecordFileAsResumeInput) {
    put("src/a", "a");
    put("_kyv.out", "SRC src\nDST dst\nEXIT 0 REASON 0000\n");
    for (const char* resume : {"_kyv.out", "./_kyv.out"}) {
        const ProgramRun r = run("kyv", {"-R", "-r", resume, "src", "dst"});
        EXPECT_EQ(r.status, 201) << r.err;
        EXPECT_EQ(content(dir / "_kyv.out"), "SRC src\nDST dst\nEXIT 0 REASON 0000\n");
    }
    put("mine.out", "SRC src\n");
    EXPECT_EQ(run("kyv", {"--kyv-out=mine.out", "-R", "-r", "./mine.out", "src", "dst"}).status, 201);
    EXPECT_EQ(content(dir / "mine.out"), "SRC src\n");
}

TEST_F(Usage, HelpVersionAndKeyList) {
    const ProgramRun help = run("ksync", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Local  : ksync [OPTION]... SRC [SRC]... DEST\n"));
    EXPECT_NE(help.out.find("      --auto-rerun            rerun automatically due to network failures\n"),
              std::string::npos);
    EXPECT_NE(help.out.find("Please type '-hh'"), std::string::npos);
    const ProgramRun long_help = run("ksync", {"-hh"});
    EXPECT_NE(long_help.out.find("Zulk options:"), std::string::npos);
    EXPECT_NE(long_help.out.find("  --kyv-out=FILE              save running results each file into FILE \n"),
              std::string::npos);
    EXPECT_EQ(long_help.out.find("Please type '-hh'"), std::string::npos);
    const ProgramRun kyv_help = run("kyv", {"-hh"});
    EXPECT_EQ(kyv_help.status, 0);
    EXPECT_TRUE(kyv_help.out.starts_with("Local  : kyv [OPTION]... SOURCE [SOURCE]... DEST\n"));
    EXPECT_NE(kyv_help.out.find("NOTE1 :"), std::string::npos);
    const ProgramRun keys = run("ksync", {"--show-config-options"});
    EXPECT_EQ(keys.status, 0);
    EXPECT_NE(keys.out.find("AutoRerunTrialInterval"), std::string::npos);
    EXPECT_EQ(keys.out.find("Include"), std::string::npos);
    const ProgramRun version = run("kyv", {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("kyv client (kyv) 1.5.5_28 / Linux")) << version.out;
}

}  // namespace
}  // namespace kyv::testing
