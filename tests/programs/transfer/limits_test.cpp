// Local copies under their limits: the rate limits hold inside the process, and an interrupt ends a copy that is
// still moving data, with its exit code, a true record and no temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class LocalLimits : public ProgramTest {
  protected:
    // A file of holes: large, and cheap to make and to read.
    void put_sparse(const fs::path& relative, std::uintmax_t size) const {
        put(relative, "");
        fs::resize_file(dir / relative, size);
    }
    // Waits until `path` holds data (the copy is under way); false when the program ended first.
    static bool wait_for_data(pid_t child, const fs::path& path) {
        for (;;) {
            std::error_code e;
            if (fs::file_size(path, e) > 0 && !e) return true;
            if (::kill(child, 0) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    // Runs the program and answers how long it took.
    double timed_run(const std::string& program, std::vector<std::string> args, ProgramRun& r) const {
        const auto start = std::chrono::steady_clock::now();
        r = run(program, std::move(args));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// 300 kB under a limit of 200 kB/s, of the session (both ends), of the receiving end, of the connection and of
// the disk reads: the first quarter-second slice of a budget is granted at once, so the copy takes at least (300 kB -
// two slices of 50 kB) / 200 kB/s = 1 s; a slow machine only lengthens it.
TEST_F(LocalLimits, ACopyTakesAtLeastTheTimeItsRateLimitImplies) {
    put(fs::path("src") / "f", std::string(300'000, 'x'));
    struct Case {
        const char* program;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases{
        {"ksync", {"-a", "--bwlimit=200"}},
        {"kyv", {"--config-option", "MaxReceiveRate 200000"}},
        {"kyv", {"--config-option", "MaxConnectionSendRate 200000"}},
        {"kyv", {"--config-option", "MaxReadRate 200000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.program << " " << c.options.back());
        fs::remove_all(dir / "copy");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src/f", "copy"});
        ProgramRun r;
        const double seconds = timed_run(c.program, args, r);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "copy"), content(dir / "src/f"));
        EXPECT_GE(seconds, 0.95);
    }
}

// The file is much larger than all that the sending side and the in-process pair hold for the receiving side,
// and the writing is slowed, so the sending side waits for room when the signal comes. At each moment the copy
// ends as aborted, records the file as stopped and leaves nothing but the file written in place.
TEST_F(LocalLimits, AnInterruptEndsACopyThatWaitsForRoom) {
    put_sparse("src/big", std::uintmax_t{256} << 20);
    struct Case {
        int signal;
        int delay_ms;  // after the first bytes arrived
    };
    for (const Case c : {Case{SIGINT, 0}, Case{SIGTERM, 300}, Case{SIGINT, 800}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " after " << c.delay_ms << " ms");
        fs::remove(dir / "copy");
        bool interrupted = false;
        const ProgramRun r = run("kyv", {"--config-option", "MaxWriteRate 8000000", "src/big", "copy"}, [&](pid_t p) {
            if (!wait_for_data(p, dir / "copy")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            interrupted = ::kill(p, c.signal) == 0;
        });
        ASSERT_TRUE(interrupted) << "the copy ended before the signal";
        EXPECT_EQ(r.status, 99) << r.err;
        const std::string record = content(dir / "_kyv.out");
        EXPECT_TRUE(has(record, "ST ---- FT 00000001 ")) << record;
        EXPECT_TRUE(has(record, "EXIT 99 REASON 9FFD")) << record;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{".stderr", ".stdout", "_kyv.diag", "_kyv.out", "copy", "home", "src",
                                                  "sys"}));
        EXPECT_LT(fs::file_size(dir / "copy"), fs::file_size(dir / "src/big"));
    }
}

// ksync writes into a temporary file beside the destination (".copy.XXXXXX") and is slowed by its rate limit: an
// interrupt at each moment ends the copy as aborted with the file recorded as stopped, and neither the temporary
// file nor a destination is left.
TEST_F(LocalLimits, AnInterruptedSyncLeavesNoTemporaryFile) {
    put_sparse("src/big", std::uintmax_t{256} << 20);
    const auto temporary_has_data = [this] {
        for (const auto& e : fs::directory_iterator(dir)) {
            std::error_code ignored;
            if (e.path().filename().string().starts_with(".copy.") && fs::file_size(e.path(), ignored) > 0) return true;
        }
        return false;
    };
    for (const auto& [signal, delay_ms] : {std::pair{SIGINT, 0}, std::pair{SIGTERM, 300}, std::pair{SIGINT, 800}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << signal << " after " << delay_ms << " ms");
        bool interrupted = false;
        const ProgramRun r = run("ksync", {"-a", "--bwlimit=50000", "src/big", "copy"}, [&](pid_t p) {
            while (!temporary_has_data()) {
                if (::kill(p, 0) != 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            interrupted = ::kill(p, signal) == 0;
        });
        ASSERT_TRUE(interrupted) << "the copy ended before the signal";
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_TRUE(has(r.err, "Application aborted")) << r.err;
        const std::string record = content(dir / "_kyv.out");
        EXPECT_TRUE(has(record, "ST ---- FT 00000001 ")) << record;
        EXPECT_TRUE(has(record, "EXIT 99 REASON 9FFD")) << record;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left,
                  (std::vector<std::string>{".stderr", ".stdout", "_kyv.diag", "_kyv.out", "home", "src", "sys"}));
    }
}

}  // namespace
}  // namespace kyv::testing
