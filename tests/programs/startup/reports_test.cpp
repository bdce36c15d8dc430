// The reports that the programs print before any run, as a user reads them.
#include <gtest/gtest.h>

#include <string>

#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class Reports : public ProgramTest {};

// --config-test lists each operand on a line of its own, with no empty line between them.
TEST_F(Reports, ConfigTestListsEachOperandOnOneLine) {
    const std::string expected = "-- [Sources] " + std::string(63, '-') +
                                 "\n LOCAL:a\n LOCAL:b\n"
                                 "-- [Destination] " +
                                 std::string(59, '-') +
                                 "\n host:874:c\n"
                                 "-- [Command Options] " +
                                 std::string(55, '-') + "\n";
    for (const char* program : {"ksync", "kyv"}) {
        const ProgramRun r = run(program, {"--config-test", "a", "b", "host:c"});
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        EXPECT_NE(r.out.find(expected), std::string::npos) << program << "\n" << r.out;
    }
}

}  // namespace
}  // namespace kyv::testing
