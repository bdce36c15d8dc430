#include <gtest/gtest.h>

#include "cli/ksync/sync_main.h"

namespace kyv::ksync {
namespace {

TEST(SyncExit, ResultsAndReasonsToCodes) {
    struct Case {
        std::uint8_t result;
        std::uint16_t reason;
        int code;
    };
    const Case cases[] = {
        {0, 0, 0},        {181, 0, 1},      {182, 0, 1},       {79, 0xBFFA, 2},   {79, 0x9009, 4},
        {73, 0xBFFC, 10}, {71, 0xB002, 10}, {90, 0xA001, 23},  {99, 0x9FFD, 255}, {72, 0x9008, 255},
        {189, 0, 255},    {201, 0, 255},    {91, 0xBFFB, 255}, {21, 0xAFFF, 0},  // a file left out by --max-size or
                                                                                 // --min-size is no failure
    };
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_of(c.result, c.reason, L"h", 1), c.code) << int(c.result) << " " << c.reason;
    EXPECT_EQ(summary_line(255), L"ksync error: unexplained error (code 255) [client=1.5.5, protocol=2.3.1]");
    EXPECT_EQ(summary_line(4), L"ksync error: client-server negotiation error (code 4) [protocol=2.3.1]");
    EXPECT_TRUE(summary_line(0).empty());
}

}  // namespace
}  // namespace kyv::ksync
