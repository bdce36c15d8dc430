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
#include "runtime/log_capture.h"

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

// The receiving side sets up its modules file responder first and chunk writer last, starts its worker threads
// writer first and file responder last, and stops them in the reverse order: no module runs before the one it
// feeds, nor after the one that feeds it has gone.
TEST_F(LocalCopy, TheReceivingModulesSetUpStartAndStopInTheirOrder) {
    write(dir.path() / "src/a", "hello");
    write(dir.path() / "dst/src/stale", "old");
    auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    node.transfer.sync.delete_extraneous = true;
    node.transfer.sync.sync_checksum = true;
    const std::vector<std::wstring> modules = {L"KyvdrDataChunkWriter",        L"KyvdtrSourceSupplier",
                                               L"KyvdtrFileSyncDeleter",       L"KyvdtrFileSyncRequester",
                                               L"responder::KyvdtrFileFinder", L"KyvdtrFileDigestCalculator",
                                               L"KyvdrFileResponder",          L"KyvdrDataChunkReceiver"};
    std::vector<std::wstring> set_up, started, stopped;
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        ivra::set_investigation(true);
        const std::uint16_t result = copy(node);
        ivra::set_investigation(false);
        ASSERT_EQ(result, 0);
        // "OWNER:Lnn:Done." of a set-up, "...:start (0x..., NAME_thread) ..." and "...:stop (...) ..." of the
        // thread manager.
        for (const std::wstring& line : log.lines()) {
            for (const std::wstring& m : modules) {
                // The first "Done." of a module is its set-up's (the chunk receiver writes one per chunk, too).
                if (line.find(L"::" + m + L":L") != std::wstring::npos && line.ends_with(L":Done.") &&
                    std::find(set_up.begin(), set_up.end(), m) == set_up.end())
                    set_up.push_back(m);
                if (!line.ends_with(L"::" + m + L"_thread) ...")) continue;
                if (line.find(L":start (") != std::wstring::npos) started.push_back(m);
                if (line.find(L":stop (") != std::wstring::npos) stopped.push_back(m);
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "dst/src/stale"));
    EXPECT_EQ(set_up, (std::vector<std::wstring>{L"KyvdtrFileDigestCalculator", L"responder::KyvdtrFileFinder",
                                                 L"KyvdtrFileSyncDeleter", L"KyvdrDataChunkReceiver",
                                                 L"KyvdrDataChunkWriter"}));
    std::vector<std::wstring> order = {L"KyvdrDataChunkWriter",       L"KyvdtrFileSyncDeleter",
                                       L"KyvdtrFileSyncRequester",    L"responder::KyvdtrFileFinder",
                                       L"KyvdtrFileDigestCalculator", L"KyvdrFileResponder"};
    // The source supplier runs when the sources were not all handed over while the two ends negotiated.
    if (std::find(started.begin(), started.end(), L"KyvdtrSourceSupplier") != started.end())
        order.insert(order.begin() + 1, L"KyvdtrSourceSupplier");
    EXPECT_EQ(started, order);
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(stopped, order);
}

}  // namespace
}  // namespace kyv::test
