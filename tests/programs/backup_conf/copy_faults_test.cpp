// One file's backup when the platform fails under it: the earlier backup stays whole and no temporary copy is left.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fault.h"
#include "runtime/text.h"
#include "tools/backup_conf/backup_conf.h"

namespace kyv::backup_conf {
namespace {

namespace fs = std::filesystem;
using ivra::platform::Call;

// Calls backup_file inside the test process, where a ScopedFault can reach it. Every test starts
// with a new kyv.conf and an older backup of different content, so a replaced backup is noticed.
class CopyFaults : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "backup_faults.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directory(dir + "/Previous");
        std::ofstream(dir + "/kyv.conf") << "new content";
        std::ofstream(dir + "/Previous/kyv.conf") << "good backup";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The result of backing up kyv.conf, and what it printed on standard output.
    std::pair<Result, std::string> back_up() const {
        // Text still buffered from earlier must leave before descriptor 1 is redirected, or it
        // would end up in the captured file.
        std::fflush(stdout);
        int saved = dup(1);
        // Kept outside Previous, so it does not disturb the count of entries there.
        std::string captured = dir + "/stdout";
        int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        close(out);
        Result result = backup_file(ivra::text::from_system(dir + "/kyv.conf"), std::nullopt);
        // Pushes the tool's buffered text into the file while descriptor 1 still points to it;
        // after the dup2 below it would go to the real output.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::ifstream in(captured);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        fs::remove(captured);
        return {result, text};
    }
    std::string backup_content() const {
        std::ifstream in(dir + "/Previous/kyv.conf");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Counts hidden names too, so a forgotten temporary copy, whose name begins with a dot, would
    // raise the count above 1.
    std::size_t entries_in_previous() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir + "/Previous"), fs::directory_iterator()));
    }

    std::string dir;
};

TEST_F(CopyFaults, AFailedCopyLeavesTheEarlierBackup) {
    // One platform call that fails, its errno, and the result and text expected from it. In the
    // text %t stands for the temporary copy and %s for the backup. "new content" has 11 bytes,
    // hence read=11.
    struct Case {
        Call call;
        int error;
        Result result;
        std::string line;
    } cases[] = {
        {Call::write, ENOSPC, Result::short_write, "Unexpected result of write : %s (written=0, read=11).\n"},
        {Call::sync, EIO, Result::destination_not_closed, "Closing a destination of backup was failed : %s.\n"},
        {Call::close, EIO, Result::destination_not_closed, "Closing a destination of backup was failed : %s.\n"},
        // The runtime reports the failed rename itself before the tool's line.
        {Call::rename, EXDEV, Result::old_backup_not_removed,
         "An error occurred in renaming a file. (%t, error=18, Invalid cross-device link).\n"
         "Removing the old backup was failed : %s.\n"},
        // A rename refused for want of rights raises the runtime's security error: result 1, and no text.
        {Call::rename, EACCES, Result::exception, ""},
    };
    std::string backup = dir + "/Previous/kyv.conf";
    // The name contains the process id, which is the test's own because the backup runs in this
    // process.
    std::string temporary = dir + "/Previous/.kyv.conf." + std::to_string(getpid()) + ".tmp";
    // A failed backup leaves source and old backup as they were, so the cases can follow one
    // another without a new setup.
    for (const Case& c : cases) {
        std::pair<Result, std::string> outcome;
        {
            ivra::platform::ScopedFault fault(c.call, c.error);
            outcome = back_up();
        }
        std::string expected = c.line;
        if (auto at = expected.find("%t"); at != std::string::npos) expected.replace(at, 2, temporary);
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, backup);
        EXPECT_EQ(outcome.first, c.result) << expected << c.error;
        EXPECT_EQ(outcome.second, expected);
        EXPECT_EQ(backup_content(), "good backup") << expected;
        EXPECT_EQ(entries_in_previous(), 1u) << expected;
    }
    // With no fault active the same call succeeds, which shows that the failures above came from
    // the faults and left nothing in the way of a later backup.
    auto [result, text] = back_up();
    EXPECT_EQ(result, Result::done);
    EXPECT_EQ(text, "Backup successfull : " + dir + "/kyv.conf -> " + backup + ".\n");
    EXPECT_EQ(backup_content(), "new content");
}

}  // namespace
}  // namespace kyv::backup_conf
