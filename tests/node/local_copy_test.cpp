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
#include "base/system.h"
#include "node/inpoint_transfer.h"
#include "node/temp_dir.h"
#include "platform/signals.h"
#include "runtime/log_file.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

namespace fs = std::filesystem;

struct Records final : KyvdOutputLog {
    std::mutex mutex;
    std::vector<std::wstring> lines;
    void write_line(std::wstring_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    // The record lines ("OK 0000 FT 00000002 ...") without the headers.
    std::vector<std::wstring> records() {
        std::lock_guard lock(mutex);
        std::vector<std::wstring> out;
        for (const auto& l : lines) {
            if (l.starts_with(L"OK ") || l.starts_with(L"NG ") || l.starts_with(L"SW ") || l.starts_with(L"ST ")) {
                out.push_back(l);
            }
        }
        return out;
    }
};

std::wstring wide(const fs::path& p) {
    return ivra::text::from_utf8(p.string());
}

// ksync -a SRC DST: recursive, links, modes, times, owner and group where allowed, devices and specials.
KyvnInitiatorTransferProperties archive(const fs::path& src, const fs::path& dst, Records& records) {
    KyvnInitiatorTransferProperties node;
    node.transport_encodings = {L"UTF8"};
    node.digest_methods = {L"SHA256"};
    node.crypt_methods = {L"PLAIN"};
    node.src_paths = {wide(src)};
    node.dst_path = wide(dst);
    node.runtime_limit = -1;
    node.outlog_handler = &records;
    auto& t = node.transfer;
    t.varsk_compatible = true;
    t.overwrite_mode = OverwriteMode::force;
    t.selection.recursive = true;
    t.preserve_permission = true;
    t.preserve.perms = true;
    t.preserve.times = true;
    t.preserve.times_any = true;
    t.preserve.what_t = true;
    t.preserve.owner = geteuid() == 0;
    t.preserve.group = true;
    t.entries.devices = true;
    t.entries.specials = true;
    t.write.links = true;
    t.sync_ex = true;  // the sync command's quick check: same size and time means unchanged
    t.sync.sync_ex_ms = true;
    t.sync.min_size = -1;
    t.sync.max_size = -1;
    t.entries.max_delete = -1;
    return node;
}

class LocalCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        KyvSystem::create_instance(false);
        if (std::getenv("KYV_TEST_LOG") != nullptr) {  // a debug log on standard error, for a failing run
            static auto file = ivra::LogFile::open(L"!");
            static ivra::LogFileSink sink(*file);
            ivra::set_log_sink(&sink);
            ivra::set_application_log_level(ivra::LogLevel::debug);
        }
        fs::create_directories(dir.path() / "src");
    }
    // Runs one copy; a run that has not ended after a minute is aborted, so a fault fails the test instead of
    // hanging it.
    std::uint16_t copy(const KyvnInitiatorTransferProperties& node,
                       const std::function<void(KyvnInPointTransfer&)>& before_run = {}) {
        auto listeners = KyvnTransferListeners::create(false, {});
        auto point = KyvnInPointTransfer::create(node, listeners.get(), nullptr);
        if (before_run) before_run(*point);
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                ADD_FAILURE() << "the run did not end";
                point->request_abort(0xBFFB);
            }
        });
        point->run();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return point->get_result();
    }
    void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    TempDir dir;
    Records records;
};

// The record lines without their paths, in sequence order: records of different files may come in any order.
std::vector<std::wstring> kinds(std::vector<std::wstring> lines) {
    for (auto& l : lines) l = l.substr(0, 19);
    std::sort(lines.begin(), lines.end(),
              [](const std::wstring& x, const std::wstring& y) { return x.substr(11) < y.substr(11); });
    return lines;
}

TEST_F(LocalCopy, OneFileGivesItsRecordsAndASecondRunKeepsIt) {
    write(dir.path() / "src/a", "hello");
    // A destination that does not exist yet takes the source directory's place.
    ASSERT_EQ(copy(archive(dir.path() / "src", dir.path() / "dst", records)), 0);
    EXPECT_EQ(kinds(records.records()),
              (std::vector<std::wstring>{L"OK 0000 DE 00000001", L"OK 0000 FT 00000002", L"OK 0000 DX 00000003"}));
    EXPECT_EQ(read_file(dir.path() / "dst/a"), "hello");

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
}

TEST_F(LocalCopy, ReachedRunTimeLimitAborts) {
    write(dir.path() / "src/a", "hello");
    auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    node.runtime_limit = 0;
    EXPECT_EQ(copy(node), 0x9FFD);
}

}  // namespace
}  // namespace kyv::test
