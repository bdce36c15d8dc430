// What the local-copy tests share: a sink for the output records, the settings of an archive copy and a fixture
// that runs one copy with a watchdog, so that a run that hangs fails its test instead of the whole suite.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "node/inpoint_transfer.h"
#include "node/temp_dir.h"
#include "runtime/log_file.h"
#include "runtime/text.h"

namespace kyv::test {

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
    std::vector<std::wstring> failed() {
        auto all = records();
        std::erase_if(all, [](const std::wstring& l) { return !l.starts_with(L"NG "); });
        return all;
    }
    // The sync records of entries that did not simply stay ("OK 2C0C FS 80000001 path"), in the order written.
    std::vector<std::wstring> sync_records() {
        std::lock_guard lock(mutex);
        std::vector<std::wstring> out;
        for (const auto& l : lines) {
            if (l.size() > 19 && l.substr(8, 3) == L"FS " && !l.starts_with(L"OK 0000")) out.push_back(l);
        }
        return out;
    }
};

inline std::wstring wide(const std::filesystem::path& p) {
    return ivra::text::from_utf8(p.string());
}

// A local copy of SRC to DST in plain text, with no time or disk limits, its records going to `records`; the
// transfer's own settings are left to the caller.
inline KyvnInitiatorTransferProperties local_copy(const std::filesystem::path& src, const std::filesystem::path& dst,
                                                  Records& records) {
    KyvnInitiatorTransferProperties node;
    node.transport_encodings = {L"UTF8"};
    node.digest_methods = {L"SHA256"};
    node.crypt_methods = {L"PLAIN"};
    node.src_paths = {wide(src)};
    node.dst_path = wide(dst);
    node.runtime_limit = -1;
    node.max_write_rate = -1;  // no disk limits, as the programs' configuration gives
    node.max_read_rate = -1;
    node.outlog_handler = &records;
    return node;
}

// ksync -a SRC DST: recursive, links, devices and specials, modes, times, owner and group, the quick check of
// size and time, temporary files moved into place, the proper copy-and-sync rules.
inline KyvnInitiatorTransferProperties archive(const std::filesystem::path& src, const std::filesystem::path& dst,
                                               Records& records) {
    KyvnInitiatorTransferProperties node = local_copy(src, dst, records);
    node.als = {
        .enabled = true, .to_exchange = true, .prefix = L".", .suffix = L"RAND", .prefix_num = 6, .suffix_num = 6};
    auto& t = node.transfer;
    t.proper_cp_and_sync = true;
    t.sync_ex = true;
    t.varsk_compatible = true;
    t.overwrite_mode = OverwriteMode::force;
    t.selection.recursive = true;
    t.preserve_permission = true;
    t.preserve.perms = true;
    t.preserve.times = true;
    t.preserve.times_any = true;
    t.preserve.owner = true;
    t.preserve.group = true;
    t.preserve.map_ids_by_name = true;
    t.entries.devices = true;
    t.entries.specials = true;
    t.write.links = true;
    t.write.links_2 = true;
    t.sync.include_size = {.same = true, .different = true};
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
        std::filesystem::create_directories(dir.path() / "src");
    }
    // Runs one copy; a run that has not ended within `run_limit` is aborted, so a fault fails the test instead of
    // hanging it.
    // `alongside`, when given, runs on a thread of its own while the copy runs, until `ended` is set.
    using Alongside = std::function<void(KyvnInPointTransfer&, const std::atomic<bool>& ended)>;
    std::uint16_t copy(const KyvnInitiatorTransferProperties& node,
                       const std::function<void(KyvnInPointTransfer&)>& before_run = {},
                       const Alongside& alongside = {}) {
        auto listeners = KyvnTransferListeners::create(false, {});
        auto point = KyvnInPointTransfer::create(node, listeners.get(), nullptr);
        if (before_run) before_run(*point);
        std::atomic<bool> run_ended{false};
        std::thread beside;
        if (alongside) beside = std::thread([&] { alongside(*point, run_ended); });
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, run_limit, [&] { return done; })) {
                ADD_FAILURE() << "the run did not end";
                point->request_abort(0xBFFB);
            }
        });
        point->run();
        run_ended.store(true);
        if (beside.joinable()) beside.join();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return point->get_result();
    }
    // Writes a file, making the folders above it.
    static void write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::chrono::seconds run_limit{60};
    TempDir dir;
    Records records;
};

}  // namespace kyv::test
