#include "cli/common/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <csignal>

#include "platform/signals.h"

namespace kyv::program {
namespace {

namespace fs = std::filesystem;

struct Script {
    std::vector<std::uint16_t> reasons;  // what the attempts end with, in order
    std::size_t attempts = 0;
    std::size_t prepared = 0;
    Outcome next() {
        const std::uint16_t reason = reasons.at(std::min(attempts, reasons.size() - 1));
        ++attempts;
        return {static_cast<std::uint8_t>(reason == 0 ? 0 : 73), reason, true};
    }
};

Outcome run(Script& s, RetryPolicy policy, bool prepare_ok = true) {
    policy.option = L"--auto-rerun";
    return run_with_retries(
        policy, [&] { return s.next(); },
        [&] {
            ++s.prepared;
            return prepare_ok;
        });
}

TEST(RetryLoop, CountsOnlySessionFailures) {
    struct Case {
        std::vector<std::uint16_t> reasons;
        std::int32_t trials;
        std::size_t attempts;
        std::uint16_t reason;
    };
    const Case cases[] = {
        {{0xBFFC, 0}, -1, 2, 0},                   // unlimited: retried until it works
        {{0xBFFC}, 0, 1, 0xBFFC},                  // 0 trials: never retried
        {{0xBFFC}, 3, 4, 0xBFFC},                  // at most three reruns of 0xBFFC
        {{0xB002, 0xB001, 0xB002, 0}, 1, 4, 0},    // connection failures do not count
        {{0xBFFC, 0xB002, 0xB002}, 1, 2, 0xB002},  // ... but stop once the count is used up
        {{0xA001}, -1, 1, 0xA001},                 // other reasons are final
    };
    for (const auto& c : cases) {
        Script s{c.reasons};
        const Outcome o = run(s, {.enabled = true, .trials = c.trials, .interval = 0});
        EXPECT_EQ(s.attempts, c.attempts) << c.trials;
        EXPECT_EQ(o.reason, c.reason) << c.trials;
    }
    Script off{{0xBFFC}};
    run(off, {.enabled = false, .trials = -1, .interval = 0});
    EXPECT_EQ(off.attempts, 1u);
    Script unprepared{{0xBFFC}};
    EXPECT_EQ(run(unprepared, {.enabled = true, .trials = -1, .interval = 0}, false).reason, 0xBFFC);
    EXPECT_EQ(unprepared.attempts, 1u);
}

TEST(RetryLoop, SignalEndsTheWaitAndTheRun) {
    ivra::platform::install_stop_signals();
    Script s{{0xBFFC}};
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = run_with_retries(
        {.enabled = true, .trials = -1, .interval = 3600, .option = L"--auto-rerun"}, [&] { return s.next(); },
        [&] {
            ::kill(::getpid(), SIGINT);  // arrives before the hour-long wait begins
            return true;
        });
    EXPECT_EQ(o.result, 99);
    EXPECT_EQ(o.reason, 0x9FFD);
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

class SetAside : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-aside-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    static void write(const char* name, const char* text) { std::ofstream(name) << text; }
    static std::string read(const char* name) {
        std::ifstream in(name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_, previous_;
};

TEST_F(SetAside, TheRecordReallyWrittenBecomesTheResumeInput) {
    write("_kyv.out", "SRC s\nDST d\n");
    EXPECT_EQ(set_aside_record(L"_kyv.out", L""), L"_kyv.in");  // no earlier input: this one, bare as it is
    EXPECT_EQ(read("_kyv.in"), "SRC s\nDST d\n");
    EXPECT_FALSE(fs::exists("_kyv.out"));
    const char* second = "SRC s\nDST d\nST ---- FT 00000002 /s/big\n";
    write("mine.out", second);  // --kyv-out names another record file
    EXPECT_EQ(set_aside_record(L"mine.out", L"_kyv.in"), L"_kyv.in");
    EXPECT_EQ(read("_kyv.in"), second);
    // An attempt that recorded nothing, or no file done or begun, keeps the earlier input.
    EXPECT_EQ(set_aside_record(L"mine.out", L"_kyv.in"), L"_kyv.in");
    EXPECT_EQ(read("_kyv.in"), second);
    write("mine.out", "SRC s\nDST d\nOK 0000 DE 00000001 /s\nSW ---- FT 00000002 /s/big\nEXIT 99 REASON BFFC\n");
    EXPECT_EQ(set_aside_record(L"mine.out", L"_kyv.in"), L"_kyv.in");
    EXPECT_EQ(read("_kyv.in"), second);
    write("mine.out", "SRC s\nDST d\nOK 0001 FT 00000002 /s/big\n");
    EXPECT_EQ(set_aside_record(L"mine.out", L"_kyv.in"), L"_kyv.in");
    EXPECT_EQ(read("_kyv.in"), "SRC s\nDST d\nOK 0001 FT 00000002 /s/big\n");
    fs::remove("_kyv.in");
    EXPECT_EQ(set_aside_record(L"mine.out", L""), L"");
}

TEST(ReasonTexts, SummaryTable) {
    EXPECT_EQ(reason_text(0x9FFD), L"Application aborted");
    EXPECT_EQ(reason_text(0xBFFC), L"Connection unavailable");
    EXPECT_EQ(reason_text(0xA019), L"cannot write through dangling symlink");
    EXPECT_TRUE(reason_text(0).empty());
    EXPECT_TRUE(reason_text(0xB002).empty());
    EXPECT_EQ(connection_failure_text(L"h", 874, L": Server busy"), L"connect to host h port 874 : Server busy");
}

}  // namespace
}  // namespace kyv::program
