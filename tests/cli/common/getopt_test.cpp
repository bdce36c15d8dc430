#include "cli/common/getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyv {
namespace {

const option long_options[] = {
    {L"quiet", no_argument, nullptr, 'q'},
    {L"backup-dir", required_argument, nullptr, 1000},
    {L"mode", optional_argument, nullptr, 1001},
    {nullptr, 0, nullptr, 0},
};

// Scans a whole command line and records each result with its value, then the first operand.
std::vector<std::wstring> scan(std::vector<std::wstring> args, const wchar_t* shortopts = L"abT:") {
    args.insert(args.begin(), L"prog");
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GetoptState state;
    std::vector<std::wstring> out;
    for (;;) {
        std::int32_t index = -7;
        const std::int32_t r =
            getopt_long_w(static_cast<std::int32_t>(args.size()), argv.data(), shortopts, long_options, &index, state);
        if (r == -1) break;
        std::wstring item = std::to_wstring(r);
        if (state.optarg != nullptr) item += L"=" + std::wstring(state.optarg);
        if (index != -7) item += L"#" + std::to_wstring(index);
        out.push_back(item);
    }
    out.push_back(L"optind " + std::to_wstring(state.optind));
    return out;
}

using V = std::vector<std::wstring>;

TEST(Getopt, ScansOptionsUntilTheFirstOperand) {
    const struct {
        V args;
        V expected;
    } cases[] = {
        {{}, {L"optind 1"}},
        {{L"src", L"dst", L"-a"}, {L"optind 1"}},
        {{L"-", L"x"}, {L"optind 1"}},
        {{L"-a", L"--", L"-b"}, {L"97", L"optind 3"}},
        {{L"-ab", L"x"}, {L"97", L"98", L"optind 2"}},
        {{L"-T", L"dir", L"x"}, {L"84=dir", L"optind 3"}},
        {{L"-Tdir"}, {L"58", L"63", L"63", L"63", L"optind 2"}},  // the cluster is read on after the refusal
        {{L"-aT", L"dir"}, {L"97", L"84=dir", L"optind 3"}},
        {{L"-Ta", L"dir"}, {L"58", L"97", L"optind 2"}},
        {{L"-T"}, {L"58", L"optind 2"}},
        {{L"-z"}, {L"63", L"optind 2"}},
        {{L"--backup-dir=d"}, {L"1000=d#1", L"optind 2"}},
        {{L"--backup-dir", L"d"}, {L"1000=d#1", L"optind 3"}},
        {{L"--backup-dir"}, {L"58", L"optind 3"}},
        {{L"--backup-dir", L"--quiet"}, {L"1000=--quiet#1", L"optind 3"}},
        {{L"--quiet=yes"}, {L"113#0", L"optind 2"}},
        {{L"--que"}, {L"63", L"optind 2"}},
        {{L"--QUIET"}, {L"63", L"optind 2"}},
        {{L"--mode", L"x"}, {L"1001=x#2", L"optind 3"}},
    };
    for (const auto& c : cases) {
        std::wstring shown;
        for (const auto& a : c.args) shown += a + L" ";
        EXPECT_EQ(scan(c.args), c.expected) << std::string(shown.begin(), shown.end());
    }
}

TEST(Getopt, ColonAsALetterIsAMissingValue) {
    EXPECT_EQ(scan({L"-:"}, L"T:"), (V{L"58", L"optind 2"}));
}

TEST(Getopt, FlagEntriesStoreTheirValue) {
    std::int32_t stored = 0;
    const option table[] = {{L"flagged", no_argument, &stored, 5}, {nullptr, 0, nullptr, 0}};
    std::wstring a0 = L"p", a1 = L"--flagged";
    wchar_t* argv[] = {a0.data(), a1.data(), nullptr};
    GetoptState state;
    EXPECT_EQ(getopt_long_w(2, argv, L"", table, nullptr, state), 0);
    EXPECT_EQ(stored, 5);
}

}  // namespace
}  // namespace kyv
