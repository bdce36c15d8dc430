// Mirroring through a real local copy (both drivers, both sessions, the loopback): the destination's entries that
// no source holds are deleted, children before their directory, and nothing else is. The deletion limit, protect
// rules, delayed deletion and the destination's own kinds of root are seen from the records and the trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/system.h"
#include "node/inpoint_transfer.h"
#include "node/temp_dir.h"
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

std::wstring wide(const fs::path& p) {
    return ivra::text::from_utf8(p.string());
}

enum class Mode { during, before, delay, after };

// ksync -a --delete SRC DST, in one of the deletion modes.
KyvnInitiatorTransferProperties mirror(const fs::path& src, const fs::path& dst, Records& records,
                                       Mode mode = Mode::during) {
    KyvnInitiatorTransferProperties node;
    node.transport_encodings = {L"UTF8"};
    node.digest_methods = {L"SHA256"};
    node.crypt_methods = {L"PLAIN"};
    node.src_paths = {wide(src)};
    node.dst_path = wide(dst);
    node.runtime_limit = -1;
    node.max_write_rate = -1;
    node.max_read_rate = -1;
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
    t.write.links = true;
    t.sync_ex = true;
    t.sync.sync_ex_ms = true;  // the quick check: same size and time means unchanged, anything else is sent
    t.sync.sync_m = {true, true, true};
    t.sync.sync_s = {true, true};
    t.sync.min_size = -1;
    t.sync.max_size = -1;
    t.entries.max_delete = -1;
    t.sync.delete_extraneous = true;
    t.sync.delete_before = mode == Mode::before;
    t.sync.delete_delay = mode == Mode::delay;
    t.sync.delete_after = mode == Mode::after;
    return node;
}

class Mirror : public ::testing::Test {
  protected:
    void SetUp() override {
        KyvSystem::create_instance(false);
        if (std::getenv("KYV_TEST_LOG") != nullptr) {
            static auto file = ivra::LogFile::open(L"!");
            static ivra::LogFileSink sink(*file);
            ivra::set_log_sink(&sink);
            ivra::set_application_log_level(ivra::LogLevel::debug);
        }
        // The delayed-delete list goes below the home directory.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        setenv("HOME", (dir.path() / "home").c_str(), 1);
        fs::create_directories(dir.path() / "home");
        fs::create_directories(src());
        fs::create_directories(dst());
    }
    void TearDown() override {
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    }
    fs::path src() const { return dir.path() / "src"; }
    fs::path dst() const { return dir.path() / "dst"; }
    // Runs one copy; one that has not ended after two minutes is aborted, so a fault fails instead of hanging.
    std::uint16_t copy(const KyvnInitiatorTransferProperties& node) {
        auto listeners = KyvnTransferListeners::create(false, {});
        auto point = KyvnInPointTransfer::create(node, listeners.get(), nullptr);
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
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
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    TempDir dir;
    Records records;
    std::optional<std::string> saved_home_;
};

// Every entry below `root`, relative, with its kind and (for files) content, links with their targets.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "L:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "D";
        } else {
            out[rel] = "F:" + read_file(it->path());
        }
    }
    return out;
}

std::uint32_t seq_of(const std::wstring& record) {
    return static_cast<std::uint32_t>(std::stoul(record.substr(11, 8), nullptr, 16));
}

TEST_F(Mirror, AnExtraDirectoryGoesAfterItsContents) {
    for (Mode mode : {Mode::during, Mode::before, Mode::delay, Mode::after}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Records records;
        write(src() / "a", "a");
        write(dst() / "a", "a");
        write(dst() / "old/x", "x");
        ASSERT_EQ(copy(mirror(src(), dst(), records, mode)), 0);
        EXPECT_FALSE(fs::exists(dst() / "old"));
        EXPECT_EQ(read_file(dst() / "a"), "a");
        const auto fs_records = records.sync_records();
        ASSERT_EQ(fs_records.size(), 2U) << testing::PrintToString(fs_records);
        std::map<std::uint32_t, std::wstring> by_seq;
        for (const auto& r : fs_records) {
            EXPECT_EQ(r.substr(0, 14), L"OK 2C0C FS 800") << r;
            by_seq[seq_of(r)] = r;
        }
        // old/x was found, asked for and deleted before old.
        EXPECT_TRUE(by_seq.begin()->second.ends_with(L"old/x")) << by_seq.begin()->second;
        EXPECT_TRUE(by_seq.rbegin()->second.ends_with(L"old")) << by_seq.rbegin()->second;
    }
}

TEST_F(Mirror, ALimitOfNoDeletionsKeepsEverything) {
    write(src() / "a", "a");
    write(dst() / "old/x", "x");
    auto node = mirror(src(), dst(), records);
    node.transfer.entries.max_delete = 0;
    copy(node);
    EXPECT_EQ(read_file(dst() / "old/x"), "x");
    const auto fs_records = records.sync_records();
    ASSERT_EQ(fs_records.size(), 2U);
    for (const auto& r : fs_records) EXPECT_EQ(r.substr(0, 10), L"OK 2FFE FS") << r;
}

TEST_F(Mirror, DelayedDeletionRemovesMoreEntriesThanTheMapHolds) {
    write(src() / "a", "a");
    for (int i = 0; i < 100; ++i) {
        fs::create_directories(dst() / ("d" + std::to_string(i)));
        for (int j = 0; j < 99; ++j) write(dst() / ("d" + std::to_string(i)) / std::to_string(j), "");
    }
    write(dst() / "last", "");  // 10,001 entries, the directories with them
    ASSERT_EQ(copy(mirror(src(), dst(), records, Mode::delay)), 0);
    EXPECT_EQ(tree(dst()), (std::map<std::string, std::string>{{"a", "F:a"}}));
    EXPECT_EQ(records.sync_records().size(), 10001U);
    // The list was replayed and removed.
    EXPECT_TRUE(fs::is_empty(dir.path() / "home/.kyv"));
}

TEST_F(Mirror, ProtectedEntriesAndWhatTheyHoldStay) {
    write(src() / "a", "a");
    write(dst() / "keep1", "k");
    write(dst() / "keepdir/inner", "i");  // inside a protected directory: its ancestor is protected
    write(dst() / "plain/keep2", "k");    // a protected file keeps its directory, which cannot be removed
    write(dst() / "plain/gone", "g");
    auto node = mirror(src(), dst(), records);
    node.transfer.filter_rules = {L"P keep*"};
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(tree(dst()), (std::map<std::string, std::string>{{"a", "F:a"},
                                                               {"keep1", "F:k"},
                                                               {"keepdir", "D"},
                                                               {"keepdir/inner", "F:i"},
                                                               {"plain", "D"},
                                                               {"plain/keep2", "F:k"}}));
}

TEST_F(Mirror, ADestinationThatLinksToADirectoryIsWalked) {
    write(src() / "a", "a");
    write(dir.path() / "real/a", "a");
    write(dir.path() / "real/extra", "e");
    fs::remove(dst());
    fs::create_directory_symlink(dir.path() / "real", dst());
    ASSERT_EQ(copy(mirror(src(), dst(), records)), 0);
    EXPECT_TRUE(fs::is_symlink(dst()));
    EXPECT_EQ(tree(dir.path() / "real"), (std::map<std::string, std::string>{{"a", "F:a"}}));
}

TEST_F(Mirror, ARelativeSourceKeepsWhatItSends) {
    // ksync -rR --delete BASE/./a/b/ DST: entries arrive below dst/a/b and are not taken for extraneous.
    write(dir.path() / "base/a/b/x", "x");
    write(dst() / "a/b/stale", "s");
    write(dst() / "a/other", "o");  // beside the source's directories: outside what it sends, so it stays
    auto node = mirror(dir.path() / "base/./a/b/", dst(), records);
    node.transfer.entries.relative = true;
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(tree(dst()),
              (std::map<std::string, std::string>{{"a", "D"}, {"a/b", "D"}, {"a/b/x", "F:x"}, {"a/other", "F:o"}}));
}

TEST_F(Mirror, DeletedEntriesGoToTheBackupDirectoryWhichStays) {
    write(src() / "a", "newer");
    write(dst() / "a", "old");
    write(dst() / "gone", "g");
    auto node = mirror(src(), dst(), records);
    node.transfer.write.backup = true;
    node.transfer.write.backup_dir = wide(dst() / "bk");
    ASSERT_EQ(copy(node), 0);
    const auto after = tree(dst());
    EXPECT_EQ(after.at("a"), "F:newer");
    EXPECT_FALSE(after.contains("gone"));
    EXPECT_EQ(after.at("bk"), "D");
    // What was replaced and what was deleted are in the backup directory, which is not taken for extraneous.
    std::set<std::string> kept;
    for (const auto& [name, kind] : after) {
        if (name.starts_with("bk/") && kind.starts_with("F:")) kept.insert(kind);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"F:old", "F:g"}));
}

// Random trees: the destination shares part of the source, holds entries of its own (plain or protected) and a link
// out of itself. After the run it equals the source, plus the protected entries and the directories that hold
// them; nothing outside it changed.
TEST_F(Mirror, RandomTreesEndEqualToTheSourceInEveryMode) {
    for (Mode mode : {Mode::during, Mode::before, Mode::delay, Mode::after}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::remove_all(src());
        fs::remove_all(dst());
        fs::remove_all(dir.path() / "outside");
        std::mt19937 random(1234 + static_cast<int>(mode));
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        // Paths of directories so far, "" the root.
        auto grow = [&](const fs::path& root, const std::string& letter, int count, std::set<std::string>& dirs,
                        std::map<std::string, std::string>& files) {
            std::vector<std::string> list{""};
            for (int i = 0; i < count; ++i) {
                const std::string parent = list[pick(static_cast<int>(list.size()))];
                const std::string name = (parent.empty() ? "" : parent + "/") + letter + std::to_string(i);
                if (pick(3) == 0) {
                    fs::create_directories(root / name);
                    dirs.insert(name);
                    list.push_back(name);
                } else {
                    const std::string content(static_cast<std::size_t>(pick(50)), 'c');
                    write(root / name, content);
                    files[name] = content;
                }
            }
        };
        std::set<std::string> src_dirs;
        std::map<std::string, std::string> src_files;
        grow(src(), "s", 60, src_dirs, src_files);
        // Part of the source is there already.
        fs::create_directories(dst());
        for (const auto& d : src_dirs) {
            if (pick(2) == 0) fs::create_directories(dst() / d);
        }
        for (const auto& [name, content] : src_files) {
            // Some stand as they are, some are out of date.
            if (pick(2) == 0) write(dst() / name, pick(3) == 0 ? content + "old" : content);
        }
        std::set<std::string> own_dirs;
        std::map<std::string, std::string> own_files;
        grow(dst(), "x", 40, own_dirs, own_files);
        std::set<std::string> keep_dirs;
        std::map<std::string, std::string> keep_files;
        grow(dst() / "x_sub", "keep", 8, keep_dirs, keep_files);
        write(dir.path() / "outside/file", "o");
        fs::create_directory_symlink(dir.path() / "outside", dst() / "xlink");

        auto node = mirror(src(), dst(), records, mode);
        node.transfer.filter_rules = {L"P keep*"};
        ASSERT_EQ(copy(node), 0);

        std::map<std::string, std::string> expected = tree(src());
        for (const auto& d : keep_dirs) expected["x_sub/" + d] = "D";
        for (const auto& [name, content] : keep_files) expected["x_sub/" + name] = "F:" + content;
        if (!keep_dirs.empty() || !keep_files.empty()) expected["x_sub"] = "D";
        EXPECT_EQ(tree(dst()), expected);
        EXPECT_EQ(tree(dir.path() / "outside"), (std::map<std::string, std::string>{{"file", "F:o"}}));
    }
}

}  // namespace
}  // namespace kyv::test
