// Every program, given a bad value for a report option or a setting of each class, ends with the message and exit
// status of that refusal: never by a signal, never with an exception left to the run-time library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class BadValues : public ProgramTest {};

// The client programs and, for each, the exit codes of a refused option and of a refused setting.
struct Program {
    const char* name;
    int usage = 181;
    int configuration = 182;
};
const Program programs[] = {{"ksync", 1, 1}, {"kyv"},    {"krm"},    {"kln"},    {"kmv"},
                            {"kmkdir"},      {"kchown"}, {"kchmod"}, {"kyv-ls"}, {"kpwd"}};

// One program at a time, so that each program's runs are a test of their own.
class BadValuesOf : public ProgramTest, public ::testing::WithParamInterface<Program> {};

struct Case {
    std::vector<std::string> args;
    bool setting;         // a configuration refusal, else an option refusal
    std::string message;  // a line that standard error holds; "%p" stands for the program
};

std::string with_program(std::string text, const std::string& program) {
    if (const auto at = text.find("%p"); at != std::string::npos) text.replace(at, 2, program);
    return text;
}

TEST_P(BadValuesOf, EachRefusalEndsWithItsMessageAndStatus) {
    const Program& p = GetParam();
    const std::string operand = "127.0.0.1:1:x";
    const auto setting = [&](const std::string& line, const std::string& code) {
        return Case{{"--config-option", line, "--config-test", operand},
                    true,
                    "-: [" + code + "] Configuration parse error by --config-option : " + line + "\n"};
    };
    const Case cases[] = {
        // Report options.
        {{"--system-info", "--run-host-benchmark-categories=bogus"},
         false,
         "%p: invalid value of option -- run-host-benchmark-categories\n"},
        {{"--run-host-benchmark", "--run-host-benchmark-categories=all, bogus"},
         false,
         "%p: invalid value of option -- run-host-benchmark-categories\n"},
        // Settings: an unknown word, a number out of range, a wrong type, a wrong count, an unknown key.
        setting("StrictHostKeyChecking maybe", "054"),
        setting("TransportCharEncoding UTF7", "054"),
        setting("AcceptableCryptMethod AES999/XYZ", "054"),
        setting("HostEncoding UTF-16", "054"),
        setting("CompressLevel 10", "054"),
        setting("TransportTimeout 4294967296", "054"),
        setting("NumberOfPasswordPrompts 3000000000", "255"),
        setting("MaxBufferSize many", "054"),
        setting("ProtocolVersion 3", "054"),
        setting("IdentityFile a b", "071"),
        setting("ApplicationLog INFO yes FileSize lots", "054"),
        setting("CompressLevel 1 2", "071"),
        setting("NoSuchKey 1", "052"),
        {{"--config-option", "InitContentBlockSize 2M", operand},
         true,
         "-: [054] InitContentBlockSize is over MaxContentBlockSize.\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(p.name, c.args);
        const std::string label = std::string(p.name) + " " + c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.setting ? p.configuration : p.usage) << label << "\n" << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << label << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(with_program(c.message, p.name)), std::string::npos) << label << "\n" << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BadValuesOf, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The keys of one program, refused by that program with their own codes and by the others as unknown.
TEST_F(BadValues, EachProgramRefusesItsOwnKeysWithTheirCodes) {
    const struct {
        const char* program;
        const char* line;
        const char* code;
        int status;
    } cases[] = {
        {"ksync", "AutoRerunTrials 99999999999", "255", 1},
        {"ksync", "AutoRerunTrialInterval 4294967296", "054", 1},
        {"ksync", "AutoRerunTrials 1 2", "071", 1},
        {"kyv", "AtomicLikeSaving yes RAND17 NONE", "255", 182},
        {"kyv", "MemoryTransferConcurrency 4 spin", "255", 182},
        {"kyv", "AutoResumeTrials 2147483648", "255", 182},
        {"kyv", "AutoResumeTrialInterval 4294967296", "054", 182},
        {"kyv", "MaxReadRate 0", "054", 182},
        {"kyv", "AutoRerunTrials 1", "052", 182},
        {"ksync", "AtomicLikeSaving yes .tmp NONE", "052", 1},
        {"krm", "AutoResumeTrials 1", "052", 182},
        {"kchmod", "Include a b", "052", 182},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.program, {"--config-option", c.line, "--config-test", "127.0.0.1:1:x"});
        EXPECT_EQ(r.status, c.status) << c.program << " " << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("-: [") + c.code +
                             "] Configuration parse error by --config-option : " + c.line + "\n"),
                  std::string::npos)
            << c.program << " " << c.line << "\n"
            << r.err;
    }
}

// The backup tool takes a mode letter and nothing else: any other argument ends it with 1, normally.
TEST_F(BadValues, TheBackupToolRefusesWhatItDoesNotKnow) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"x"}, {"--system-info"}}) {
        const ProgramRun r = run("kyvd_winserv_backup_conf", args);
        EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]) << "\n" << r.err;
    }
}

}  // namespace
}  // namespace kyv::testing
