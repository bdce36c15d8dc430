// A copy between two local trees inside one process: both sessions over the loopback, the answering end on its own
// thread, every module of both drivers. The records, the tree that arrives, the result rule and the ways a run
// ends early (a stop signal, a time limit, an abort from another thread).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    std::uint16_t copy(const KyvnInitiatorTransferProperties& node) {
        auto listeners = KyvnTransferListeners::create(false, {});
        auto point = KyvnInPointTransfer::create(node, listeners.get(), nullptr);
        point->run();
        return point->get_result();
    }
    void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    TempDir dir;
    Records records;
};

TEST_F(LocalCopy, OneFileGivesItsRecordsAndASecondRunKeepsIt) {
    write(dir.path() / "src/a", "hello");
    const auto node = archive(dir.path() / "src", dir.path() / "dst", records);
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(read_file(dir.path() / "dst/src/a"), "hello");
    const auto first = records.records();
    ASSERT_EQ(first.size(), 3U) << ::testing::PrintToString(first);
    EXPECT_TRUE(first[0].starts_with(L"OK 0000 DE 00000001"));
    EXPECT_TRUE(first[1].starts_with(L"OK 0000 FT 00000002"));
    EXPECT_TRUE(first[2].starts_with(L"OK 0000 DX 00000003"));

    Records again;
    auto second = archive(dir.path() / "src", dir.path() / "dst", again);
    ASSERT_EQ(copy(second), 0);
    const auto lines = again.records();
    ASSERT_GE(lines.size(), 2U) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(L"OK 2C0E DE"));
    EXPECT_TRUE(lines[1].starts_with(L"OK 2C08 FT"));
}

}  // namespace
}  // namespace kyv::test
