// Whole trees copied locally through both sessions and both drivers: what arrives, where it lands, and how the
// copy fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "node/local_copy.h"
#include "node/tree_snapshot.h"
#include "platform/fault.h"

namespace kyv::test {
namespace {

namespace fs = std::filesystem;

// Gives every directory below root its owner's write bit again, so that the folder can be removed.
void make_writable(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 random(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

class TreeCopy : public LocalCopy {
  protected:
    void TearDown() override { make_writable(dir.path()); }
};

TEST_F(TreeCopy, ATreeArrivesEqualInContentModesAndTimes) {
    const fs::path src = dir.path() / "src";
    write(src / "empty", "");
    write(src / "big", random_bytes(5 * 1024 * 1024 + 4321));  // several blocks, the last one short
    write(src / "small", "hello");
    fs::permissions(src / "small", fs::perms(0640));
    write(src / "run", "#!/bin/sh\n");
    fs::permissions(src / "run", fs::perms(0755));
    write(src / ".dotfile", "dot");
    fs::create_directories(src / ".dotdir");
    write(src / ".dotdir/x", "x");
    fs::create_directories(src / "emptydir");
    fs::permissions(src / "emptydir", fs::perms(0750));
    fs::create_directories(src / "d1/d2/d3");
    write(src / "d1/d2/d3/deep", "deep");
    fs::permissions(src / "d1/d2", fs::perms(0700));
    write(src / "with  blanks .txt", "blanks");
    write(src / "back\\slash", "backslash");
    write(src / "new\nline", "newline");
    write(src / "\xff\xfe-latin", "not utf-8");
    write(src / std::string(255, 'n'), "long name");
    fs::create_symlink("small", src / "link");
    fs::create_symlink("emptydir", src / "dirlink");
    fs::create_symlink("nowhere", src / "dangling");
    ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0640), 0);
    // A device file, which only privilege makes: it arrives standing for the same device.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((src / "device").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
    }
    fs::create_directories(src / "rodir");
    write(src / "rodir/inside", "inside");
    fs::permissions(src / "rodir/inside", fs::perms(0444));
    fs::create_directories(src / "roempty");
    std::int64_t when = 1000000000;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_symlink()) set_mtime(entry.path(), when += 3600);
    }
    for (const char* d : {"d1/d2/d3", "d1/d2", "d1", "rodir", "roempty", ".dotdir", "emptydir", ""}) {
        set_mtime(src / d, when += 3600);
    }
    fs::permissions(src / "rodir", fs::perms(0555));
    fs::permissions(src / "roempty", fs::perms(0555));

    EXPECT_EQ(copy(archive(src, dir.path() / "dst", records)), 0);
    EXPECT_TRUE(records.failed().empty()) << ::testing::PrintToString(records.failed());
    TreeSnapshot expected = snapshot(src.string());
    if (geteuid() != 0) expected.erase("fifo");  // special files are made with privilege only
    const TreeSnapshot arrived = snapshot((dir.path() / "dst/src").string());
    for (const auto& [path, entry] : expected) {
        const auto it = arrived.find(path);
        if (it == arrived.end()) {
            ADD_FAILURE() << "missing: '" << path << "'";
        } else {
            EXPECT_EQ(it->second, entry) << "'" << path << "'";
        }
    }
    for (const auto& [path, entry] : arrived) {
        EXPECT_TRUE(expected.contains(path)) << "extra: '" << path << "'";
    }

    // A second run finds every file unchanged and leaves the tree as it was.
    Records again;
    ASSERT_EQ(copy(archive(src, dir.path() / "dst", again)), 0) << ::testing::PrintToString(again.records());
    EXPECT_TRUE(again.failed().empty()) << ::testing::PrintToString(again.failed());
    EXPECT_EQ(snapshot((dir.path() / "dst/src").string()), expected);
}

// kyv -R SRC DST: the copy command's rules, where a missing destination takes the source directory's place and
// a trailing "/" changes nothing.
KyvnInitiatorTransferProperties plain_copy(const fs::path& src, const fs::path& dst, Records& records) {
    auto node = archive(src, dst, records);
    auto& t = node.transfer;
    t.sync_ex = false;
    t.varsk_compatible = false;
    t.sync = {};
    return node;
}

struct Placement {
    const char* name;
    bool sync;                // ksync -a, else kyv -R
    const char* source;       // below the test folder; "src" holds the file a
    const char* destination;  // below the test folder
    const char* existing;     // "" nothing, "dir" a directory, "file" a file at the destination
    const char* arrives;      // where the content of a lands
};

class Placements : public LocalCopy, public ::testing::WithParamInterface<Placement> {};

TEST_P(Placements, SourcesAndTheDestinationCombine) {
    const Placement& c = GetParam();
    write(dir.path() / "src/a", "content of a");
    const fs::path dst = dir.path() / "dst";
    if (std::string(c.existing) == "dir") fs::create_directories(dst);
    if (std::string(c.existing) == "file") write(dst, "old");
    const std::string source = (dir.path() / c.source).string();  // keeps a trailing "/"
    const fs::path destination = dir.path() / c.destination;
    const auto node = c.sync ? archive(source, destination, records) : plain_copy(source, destination, records);
    EXPECT_EQ(copy(node), 0) << ::testing::PrintToString(records.records());
    EXPECT_EQ(read_file(dir.path() / c.arrives), "content of a") << ::testing::PrintToString(records.records());
}

INSTANTIATE_TEST_SUITE_P(LocalCopy, Placements,
                         ::testing::Values(Placement{"SyncDirOntoAbsent", true, "src", "dst", "", "dst/src/a"},
                                           Placement{"SyncDirOntoExisting", true, "src", "dst", "dir", "dst/src/a"},
                                           Placement{"SyncDirContentOntoAbsent", true, "src/", "dst", "", "dst/a"},
                                           Placement{"SyncDirContentOntoExisting", true, "src/", "dst", "dir", "dst/a"},
                                           Placement{"SyncFileOntoAbsentName", true, "src/a", "dst", "", "dst"},
                                           Placement{"SyncFileOntoExistingFile", true, "src/a", "dst", "file", "dst"},
                                           Placement{"SyncFileIntoExistingDir", true, "src/a", "dst", "dir", "dst/a"},
                                           Placement{"CopyDirOntoAbsent", false, "src", "dst", "", "dst/a"},
                                           Placement{"CopyDirOntoExisting", false, "src", "dst", "dir", "dst/src/a"},
                                           Placement{"CopyDirContentOntoExisting", false, "src/", "dst", "dir",
                                                     "dst/src/a"},
                                           Placement{"CopyFileOntoAbsentName", false, "src/a", "dst", "", "dst"},
                                           Placement{"CopyFileOntoExistingFile", false, "src/a", "dst", "file", "dst"},
                                           Placement{"CopyFileIntoExistingDir", false, "src/a", "dst", "dir", "dst/a"}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// kyv -R -p: directories get their own modes, a read-only one only once what it holds has arrived in it.
TEST_F(TreeCopy, CopiedDirectoriesGetTheirModesAfterTheirContents) {
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "ro");
    fs::create_directories(src / "private/deeper");
    write(src / "ro/inside", "inside");
    write(src / "private/deeper/file", "file");
    fs::permissions(src / "private", fs::perms(0700));
    fs::permissions(src / "ro", fs::perms(0555));
    auto node = plain_copy(src, dir.path() / "dst", records);
    node.transfer.preserve.times = false;
    node.transfer.preserve.times_any = false;
    node.transfer.preserve.owner = false;
    node.transfer.preserve.group = false;
    EXPECT_EQ(copy(node), 0) << ::testing::PrintToString(records.records());
    const fs::path dst = dir.path() / "dst";
    EXPECT_EQ(read_file(dst / "ro/inside"), "inside");
    EXPECT_EQ(read_file(dst / "private/deeper/file"), "file");
    EXPECT_EQ(fs::status(dst / "ro").permissions(), fs::perms(0555));
    EXPECT_EQ(fs::status(dst / "private").permissions(), fs::perms(0700));
}

// A source that cannot be read and a disk that is full: the file gets an "NG" record, the run fails, and the file
// that was there keeps its old content with no temporary file left beside it. Every read (write) fails meanwhile,
// the console's included, so the tree holds that one file.
struct Failure {
    const char* name;
    ivra::platform::Call call;
    int error;
};

class Failures : public LocalCopy, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, AFileThatCannotBeCopiedKeepsTheOldOne) {
    const Failure& c = GetParam();
    write(dir.path() / "src/big", random_bytes(300000));
    fs::create_directories(dir.path() / "dst/src");
    write(dir.path() / "dst/src/big", "old content");
    {
        ivra::platform::ScopedFault fault(c.call, c.error, 1000000);
        EXPECT_GE(copy(archive(dir.path() / "src", dir.path() / "dst", records)), 0x8000);
    }
    const auto failed = records.failed();
    ASSERT_EQ(failed.size(), 1U) << ::testing::PrintToString(records.records());
    EXPECT_TRUE(failed[0].ends_with(L"/src/big")) << failed[0];
    EXPECT_EQ(read_file(dir.path() / "dst/src/big"), "old content");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "dst/src")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big"}));
}

INSTANTIATE_TEST_SUITE_P(LocalCopy, Failures,
                         ::testing::Values(Failure{"UnreadableSource", ivra::platform::Call::read, EIO},
                                           Failure{"FullDisk", ivra::platform::Call::write, ENOSPC}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// Aborts asked again and again from another thread while a tree is being copied: the run ends with the reason,
// however far each side had got.
TEST_F(TreeCopy, AbortsDuringATreeEndTheRun) {
    for (int i = 0; i < 2000; ++i) write(dir.path() / ("src/f" + std::to_string(i)), std::to_string(i));
    const auto abort_again_and_again = [](KyvnInPointTransfer& point, const std::atomic<bool>& ended) {
        while (!ended.load()) {
            point.request_abort(0x9FFD);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    EXPECT_EQ(copy(archive(dir.path() / "src", dir.path() / "dst", records), {}, abort_again_and_again), 0x9FFD);
}

}  // namespace
}  // namespace kyv::test
