// A copy between two local trees inside one process: both sessions over the loopback, the answering end on its own
// thread, every module of both drivers. The records, the tree that arrives, the result rule and the ways a run
// ends early (a stop signal, a time limit, an abort from another thread).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/exception.h"
#include "node/local_copy.h"
#include "platform/signals.h"

namespace kyv::test {
namespace {

namespace fs = std::filesystem;

// The record lines without their paths, in sequence order: records of different files may come in any order.
std::vector<std::wstring> kinds(std::vector<std::wstring> lines) {
    for (auto& l : lines) l = l.substr(0, 19);
    std::sort(lines.begin(), lines.end(),
              [](const std::wstring& x, const std::wstring& y) { return x.substr(11) < y.substr(11); });
    return lines;
}

TEST_F(LocalCopy, OneFileGivesItsRecordsAndASecondRunKeepsIt) {
    write(dir.path() / "src/a", "hello");
    ASSERT_EQ(copy(archive(dir.path() / "src", dir.path() / "dst", records)), 0);
    EXPECT_EQ(kinds(records.records()),
              (std::vector<std::wstring>{L"OK 0000 DE 00000001", L"OK 0000 FT 00000002", L"OK 0000 DX 00000003"}));
    EXPECT_EQ(read_file(dir.path() / "dst/src/a"), "hello");

    Records again;
    ASSERT_EQ(copy(archive(dir.path() / "src", dir.path() / "dst", again)), 0);
    const auto second = kinds(again.records());
    ASSERT_GE(second.size(), 2U);
    EXPECT_EQ(second[0], L"OK 2C0E DE 00000001");
    EXPECT_EQ(second[1], L"OK 2C08 FT 00000002");
}

TEST_F(LocalCopy, AFileThatFailsFailsTheRun) {
    // A directory in the way of a file: that file fails, and so does the run, though the driver ends well.
    write(dir.path() / "src/a", "hello");
    write(dir.path() / "src/b", "world");
    fs::create_directories(dir.path() / "dst/a/inner");
    const std::uint16_t result = copy(archive(dir.path() / "src/", dir.path() / "dst", records));
    EXPECT_GE(result, 0x8000);
    const auto lines = records.records();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with(L"NG "); }))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(read_file(dir.path() / "dst/b"), "world");
    EXPECT_TRUE(fs::is_directory(dir.path() / "dst/a/inner"));
}

TEST_F(LocalCopy, AbortAskedFromAnyThreadEndsTheRun) {
    write(dir.path() / "src/a", "hello");
    const auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    EXPECT_EQ(copy(node, [](KyvnInPointTransfer& p) { p.request_abort(0x9FFD); }), 0x9FFD);
}

TEST_F(LocalCopy, StopSignalEndsTheRun) {
    write(dir.path() / "src/a", "hello");
    const auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    // The first poll asks for the abort, once.
    EXPECT_EQ(copy(node, [](KyvnInPointTransfer&) { ivra::platform::request_stop(2); }), 0x9FFD);
    ivra::platform::request_stop(0);  // the copies of later tests run unstopped
}

TEST_F(LocalCopy, ReachedRunTimeLimitAborts) {
    write(dir.path() / "src/a", "hello");
    auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    node.runtime_limit = 0;
    EXPECT_EQ(copy(node), 0x9FFD);
}

// The answering end refuses a destination whose parent is missing while the two ends negotiate: create raises,
// with the answering end's thread already joined, and the next copy in the process runs as usual.
TEST_F(LocalCopy, ARefusedDestinationFailsCreateAndTheNextCopyRuns) {
    write(dir.path() / "src/a", "hello");
    auto listeners = KyvnTransferListeners::create(false, {});
    EXPECT_THROW(KyvnInPointTransfer::create(archive(dir.path() / "src", dir.path() / "missing/deeper/dst", records),
                                             listeners.get(), nullptr),
                 KyvnException);
    Records again;
    EXPECT_EQ(copy(archive(dir.path() / "src", dir.path() / "dst", again)), 0);
    EXPECT_EQ(read_file(dir.path() / "dst/src/a"), "hello");
}

}  // namespace
}  // namespace kyv::test
