// The receiving side's destination walk and deleter against a real destination, with the sending side's answers
// given by hand: the walk asks children before their directory and leaves out what the transfer itself writes, and
// the deleter keeps its own protect rules and deletion limit whatever a sender answers.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "driver/transfer/responder/harness.h"
#include "driver/transfer/responder/sync_deletion.h"
#include "driver/transfer/session/responder_adapter.h"
#include "runtime/log_capture.h"

namespace kyv_test {
namespace {

using namespace kyv::driver::transfer::responder;
namespace session = kyv::driver::transfer::session;

struct TestFinder : KyvdtrFileFinder {
    using KyvdtrFileFinder::step;
};
struct TestDeleter : KyvdtrFileSyncDeleter {
    using KyvdtrFileSyncDeleter::step;
};

struct Walk {
    explicit Walk(const std::function<void(KyvdtrProperties&)>& configure)
        : receiver([&](KyvdtrProperties& p) {
              p.options.sync_ex = true;
              p.options.sync.delete_extraneous = true;
              p.options.selection.recursive = true;
              p.options.entries.max_delete = -1;
              if (configure) configure(p);
          }),
          adapter(session::AdapterSettings{}) {
        finder.set_manager(&receiver.manager);
        requester.set_manager(&receiver.manager);
        requester.set_adapter(&adapter);
        requester.set_finder(&finder);
        deleter.set_manager(&receiver.manager);
        deleter.set_adapter(&adapter);
        deleter.set_requester(&requester);
        finder.setup();
        requester.setup();
        deleter.setup();
    }
    // Walks the whole destination; the relative paths in the order asked.
    std::vector<KyvdtrSyncFilePtr> walk() {
        std::vector<KyvdtrSyncFilePtr> found;
        for (int i = 0; i < 100000 && finder.state().get() != kyv::KyvdModuleState::state_3; ++i) {
            finder_step();
            while (auto f = finder.sync_queue().poll()) found.push_back(f);
        }
        return found;
    }
    // Every entry answered with `code`, then deleted where the deleter agrees.
    void answer_all(const std::vector<KyvdtrSyncFilePtr>& found, std::uint16_t code) {
        for (const auto& f : found) deleter.notify_sync_response(f->sync_seq, code);
        for (std::size_t i = 0; i < found.size(); ++i) deleter_step();
    }
    void finder_step() { finder.step(); }
    void deleter_step() { deleter.step(); }

    Receiver receiver;
    session::KyvpSessionResponder_ adapter;
    TestFinder finder;
    KyvdtrFileSyncRequester requester;
    TestDeleter deleter;
};

bool has_record(const Lines& lines, const std::wstring& start) {
    return std::any_of(lines.lines.begin(), lines.lines.end(), [&](const auto& l) { return l.starts_with(start); });
}

std::vector<std::wstring> relative_paths(const std::vector<KyvdtrSyncFilePtr>& found) {
    std::vector<std::wstring> out;
    for (const auto& f : found) out.push_back(f->relative_path);
    return out;
}

// Each entry found is logged with the folder it was listed in and its relative path.
TEST(SyncWalk, ChildrenComeBeforeTheirDirectoryAndTheRootIsNeverAsked) {
    Walk w({});
    ::mkdir(w.receiver.at("d").c_str(), 0755);
    ::mkdir(w.receiver.at("d/e").c_str(), 0755);
    write_file(w.receiver.at("d/e/f"), "f");
    write_file(w.receiver.at("d/g"), "g");
    LogCapture log(ivra::LogLevel::debug);
    const auto asked = relative_paths(w.walk());
    const std::string d = w.receiver.at("d");
    EXPECT_TRUE(log.contains(wide("perform_file file found_at " + d + "/g (" + d + ", r=./d/g)")));
    EXPECT_TRUE(log.contains(wide("perform_child_dir dir found_at " + d + "/e (./d/e)")));
    EXPECT_TRUE(log.contains(wide("perform_empty_or_end_of_dir end_of_dir found_at " + d + " (" + d + ", r=./d)")));
    ASSERT_EQ(asked.size(), 4u);
    auto at = [&](const wchar_t* p) { return std::find(asked.begin(), asked.end(), p) - asked.begin(); };
    EXPECT_LT(at(L"./d/e/f"), at(L"./d/e"));
    EXPECT_LT(at(L"./d/e"), at(L"./d"));
    EXPECT_LT(at(L"./d/g"), at(L"./d"));
}

// The kinds of destination root: a directory is walked (not asked for itself), a link to a directory is followed,
// a single file is asked for under its own name, a wildcard name walks its parent for matches, and a plain name
// that does not exist walks nothing (its parent's entries are not the destination's).
TEST(SyncWalk, EachKindOfRootIsWalkedForWhatItNames) {
    struct Case {
        const char* root;
        std::vector<std::wstring> asked;
    };
    const Case cases[] = {
        {"dst", {L"./f.txt", L"./g.dat"}},
        {"link", {L"./f.txt", L"./g.dat"}},
        {"dst/f.txt", {L"./f.txt"}},
        {"dst/*.txt", {L"./f.txt"}},
        {"dst/missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        std::string base;
        Walk w([&](KyvdtrProperties& p) {
            base = ivra::text::to_utf8(p.destination_path);
            base.resize(base.rfind('/'));
            p.destination_path = wide(base + "/" + c.root);
        });
        write_file(w.receiver.at("f.txt"), "f");
        write_file(w.receiver.at("g.dat"), "g");
        ::symlink(w.receiver.dst().c_str(), (base + "/link").c_str());
        auto asked = relative_paths(w.walk());
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
    }
}

// Backups that this transfer makes beside the files it replaces, by renaming or into a backup directory of their
// folder, are its own: a walk that meets them while files are written does not ask for them.
TEST(SyncWalk, BackupsMadeByTheTransferAreNotAsked) {
    Walk w({});
    ::mkdir(w.receiver.at("d").c_str(), 0755);
    write_file(w.receiver.at("d/renamed"), "r");
    write_file(w.receiver.at("d/moved"), "m");
    write_file(w.receiver.at("d/extra"), "e");
    auto renamed =
        w.receiver.manager.register_file(wide(w.receiver.at("d/renamed")), L"d/renamed", 1, 0, 1, false, false);
    renamed->backup_by_renaming = true;
    renamed->make_backup(w.receiver.manager);
    auto moved = w.receiver.manager.register_file(wide(w.receiver.at("d/moved")), L"d/moved", 2, 0, 1, false, false);
    moved->backup_by_moving = true;
    moved->backup_dir = L"20261229_000000";
    moved->make_backup(w.receiver.manager);
    ASSERT_EQ(read_file(w.receiver.at("d/20261229_000000/moved")), "m");
    auto asked = relative_paths(w.walk());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"./d", L"./d/extra"}));
}

// A destination named by a pattern: every name the walk meets, at any depth, must match it; directories too,
// unless any directory is taken.
TEST(SyncWalk, APatternRootHoldsAtEveryLevel) {
    for (bool any_dirs : {false, true}) {
        SCOPED_TRACE(any_dirs);
        Walk w([&](KyvdtrProperties& p) {
            p.destination_path += L"/*.txt";
            p.options.selection.any_dirs = any_dirs;
        });
        write_file(w.receiver.at("f.txt"), "f");
        write_file(w.receiver.at("g.dat"), "g");
        ::mkdir(w.receiver.at("a.txt").c_str(), 0755);
        write_file(w.receiver.at("a.txt/h.txt"), "h");
        write_file(w.receiver.at("a.txt/i.dat"), "i");
        ::mkdir(w.receiver.at("b").c_str(), 0755);
        write_file(w.receiver.at("b/j.txt"), "j");
        write_file(w.receiver.at("b/k.dat"), "k");
        auto asked = relative_paths(w.walk());
        std::sort(asked.begin(), asked.end());
        std::vector<std::wstring> expected{L"./a.txt", L"./a.txt/h.txt", L"./f.txt"};
        if (any_dirs) expected = {L"./a.txt", L"./a.txt/h.txt", L"./b", L"./b/j.txt", L"./f.txt"};
        EXPECT_EQ(asked, expected);
    }
}

// A file system of its own mounted on a folder for the life of the object; none where this process may not mount.
struct Mount {
    explicit Mount(std::string where) : at(std::move(where)) {
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    std::string at;
    bool mounted = false;
};

// With one file system (either count), the walk neither asks for nor enters a directory on another one, and the
// files of the destination's own file system are asked for as before. A destination named by a pattern keeps to
// the file system of the folder it lists.
TEST(SyncWalk, OneFileSystemLeavesAMountedDirectoryAlone) {
    struct Case {
        const wchar_t* root;  // after the destination folder
        std::uint8_t count;
    };
    for (const Case c : {Case{L"", 0}, Case{L"", 1}, Case{L"", 2}, Case{L"/*", 0}, Case{L"/*", 1}}) {
        SCOPED_TRACE(ivra::text::to_utf8(c.root) + " x" + std::to_string(c.count));
        Walk w([&](KyvdtrProperties& p) {
            p.destination_path += c.root;
            p.options.varsk_compatible = true;
            p.options.entries.one_file_system = c.count;
        });
        write_file(w.receiver.at("a"), "a");
        ::mkdir(w.receiver.at("mnt").c_str(), 0755);
        const Mount mount(w.receiver.at("mnt"));
        if (!mount.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root with CAP_SYS_ADMIN)";
        ::mkdir(w.receiver.at("mnt/inner").c_str(), 0755);
        write_file(w.receiver.at("mnt/inner/f"), "f");
        LogCapture log(ivra::LogLevel::debug);
        auto asked = relative_paths(w.walk());
        std::sort(asked.begin(), asked.end());
        if (c.count == 0) {
            EXPECT_EQ(asked, (std::vector<std::wstring>{L"./a", L"./mnt", L"./mnt/inner", L"./mnt/inner/f"}));
        } else {
            EXPECT_EQ(asked, (std::vector<std::wstring>{L"./a"}));
        }
        EXPECT_EQ(log.contains(wide("perform_child_dir skipped [out_of_file_system] (" + w.receiver.at("mnt") + ").")),
                  c.count != 0);
    }
}

// A file system mounted on a directory while the walk lists it: what was listed before is asked for, the directory
// itself is not, since what now lies under its name is another file system.
TEST(SyncWalk, ADirectoryMountedOnDuringTheWalkIsNotAskedFor) {
    Walk w([&](KyvdtrProperties& p) {
        p.options.varsk_compatible = true;
        p.options.entries.one_file_system = 1;
    });
    ::mkdir(w.receiver.at("d").c_str(), 0755);
    write_file(w.receiver.at("d/x"), "x");
    LogCapture log(ivra::LogLevel::debug);
    std::vector<KyvdtrSyncFilePtr> found;
    const auto take = [&] {
        while (auto f = w.finder.sync_queue().poll()) found.push_back(f);
    };
    w.finder_step();  // enters d
    w.finder_step();  // lists d/x
    take();
    ASSERT_EQ(relative_paths(found), (std::vector<std::wstring>{L"./d/x"}));
    const Mount mount(w.receiver.at("d"));
    if (!mount.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root with CAP_SYS_ADMIN)";
    for (int i = 0; i < 100 && w.finder.state().get() != kyv::KyvdModuleState::state_3; ++i) {
        w.finder_step();
        take();
    }
    EXPECT_EQ(relative_paths(found), (std::vector<std::wstring>{L"./d/x"}));
    EXPECT_TRUE(
        log.contains(wide("perform_empty_or_end_of_dir skipped [out_of_file_system] (" + w.receiver.at("d") + ").")));
}

// A directory whose relative path takes 2048 bytes or more is neither asked for nor entered; one of 2047 bytes is.
TEST(SyncWalk, ADirectoryPathOf2048BytesOrMoreIsLeftOut) {
    Walk w({});
    std::string deep;  // "./" + ten names of 200 bytes: a relative path of 2011 bytes
    for (int i = 0; i < 10; ++i) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(::mkdir(w.receiver.at(deep.substr(1)).c_str(), 0755), 0);
    }
    const std::string fits = deep + "/" + std::string(35, 'y');      // 2047 bytes
    const std::string too_long = deep + "/" + std::string(36, 'z');  // 2048 bytes
    for (const std::string& d : {fits, too_long}) {
        ASSERT_EQ(::mkdir(w.receiver.at(d.substr(1)).c_str(), 0755), 0);
        write_file(w.receiver.at(d.substr(1) + "/f"), "f");
    }
    const auto asked = relative_paths(w.walk());
    const auto has = [&](const std::string& rel) {
        return std::find(asked.begin(), asked.end(), wide("." + rel)) != asked.end();
    };
    EXPECT_EQ(wide("." + fits).size(), 2047u);
    EXPECT_TRUE(has(fits));
    EXPECT_TRUE(has(fits + "/f"));
    EXPECT_FALSE(has(too_long));
    EXPECT_FALSE(has(too_long + "/f"));
    EXPECT_TRUE(has(deep));
}

// A home directory mirrored into holds the run's own delayed-delete list: the walk does not take it for extraneous.
TEST(SyncWalk, TheDelayedDeleteListInsideTheDestinationIsNotAsked) {
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME")) home = h;
    std::string dst;
    Walk w([&](KyvdtrProperties& p) {
        p.options.varsk_compatible = true;
        p.options.sync.delete_delay = true;
        dst = ivra::text::to_utf8(p.destination_path);
        ::setenv("HOME", dst.c_str(), 1);
    });
    if (home) ::setenv("HOME", home->c_str(), 1);
    write_file(w.receiver.at("extra"), "e");
    auto asked = relative_paths(w.walk());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"./.kyv", L"./extra"}));
}

// Without application I/O the walk lists the run's numbered files instead of the disk, and the deleter touches
// nothing while it counts them deleted.
TEST(SyncWalk, RunWithoutIoWalksTheNumberedFiles) {
    for (bool directory : {true, false}) {
        SCOPED_TRACE(directory);
        Walk w([&](KyvdtrProperties& p) {
            p.no_app_io.enabled = true;
            p.no_app_io.num_files = 3;
            p.no_app_io.file_size = 5;
            if (!directory) p.destination_path += L"/one";
        });
        write_file(w.receiver.at("real"), "r");
        const auto found = w.walk();
        const auto expected =
            directory ? std::vector<std::wstring>{L"./file_nodiskio_0", L"./file_nodiskio_1", L"./file_nodiskio_2"}
                      : std::vector<std::wstring>{L"./one"};
        EXPECT_EQ(relative_paths(found), expected);
        w.answer_all(found, 0xA001);
        EXPECT_EQ(read_file(w.receiver.at("real")), "r");
    }
}

// Live temporary files are known by the writers that hold them, whatever their names; a leftover of an earlier run
// that merely looks like one is extraneous.
TEST(SyncWalk, WhatTheTransferWritesIsNotAsked) {
    const std::pair<const wchar_t*, const wchar_t*> names[] = {{L"RAND", L"NONE"}, {L".", L"RAND"}};
    for (const auto& [prefix, suffix] : names) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(prefix)));
        Walk w([&](KyvdtrProperties& p) {
            p.options.write.backup = true;
            p.options.write.backup_dir = L"bk";
            p.als.enabled = true;
            p.als.prefix = prefix;
            p.als.suffix = suffix;
            p.als.part_dir = L".part";
            p.als.temp_dir = L"tmp/here";
        });
        ::mkdir(w.receiver.at("bk").c_str(), 0755);
        write_file(w.receiver.at("bk/old"), "o");
        ::mkdir(w.receiver.at("sub").c_str(), 0755);
        ::mkdir(w.receiver.at("sub/.part").c_str(), 0755);
        write_file(w.receiver.at("sub/.part/half"), "h");
        ::mkdir(w.receiver.at("tmp").c_str(), 0755);
        ::mkdir(w.receiver.at("tmp/here").c_str(), 0755);
        write_file(w.receiver.at("tmp/here/other"), "t");
        write_file(w.receiver.at(".file.Ab12Cd"), "t");  // looks like a temporary file, but none is written
        write_file(w.receiver.at("extra"), "e");
        // Writing "sub/file" now, through a temporary file beside it.
        auto request = w.receiver.manager.writer_request();
        auto temp = *request.settings.temp;
        temp.temp_dir.clear();
        request.settings.temp = std::make_shared<const TempFileSettings>(std::move(temp));
        KyvdtrFileWriter live(wide(w.receiver.at("sub/file")), request.settings);
        ASSERT_TRUE(live.temp_path());
        ASSERT_TRUE(exists(ivra::text::to_utf8(*live.temp_path())));
        auto asked = relative_paths(w.walk());
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (std::vector<std::wstring>{L"./.file.Ab12Cd", L"./extra", L"./sub", L"./tmp"}));
    }
}

TEST(SyncDeleter, KeepsItsOwnProtectedEntriesAndLimitWhateverTheSenderAnswers) {
    Walk w([](KyvdtrProperties& p) {
        p.options.entries.max_delete = 2;
        p.filter_list.add(kyv::driver::transfer::filter::KyvdTransferFileFilter(L"P keep*"));
        p.filter_list.add(kyv::driver::transfer::filter::KyvdTransferFileFilter(L"P held/"));
        p.filter_list.fix();
    });
    ::mkdir(w.receiver.at("held").c_str(), 0755);  // a protected directory keeps what it holds
    for (const char* name : {"keep", "a", "b", "c", "held/inner"}) write_file(w.receiver.at(name), name);
    w.answer_all(w.walk(), 0xA001);
    int left = 0;
    for (const char* name : {"a", "b", "c"}) left += exists(w.receiver.at(name)) ? 1 : 0;
    EXPECT_TRUE(exists(w.receiver.at("keep")));
    EXPECT_TRUE(exists(w.receiver.at("held/inner")));
    EXPECT_EQ(left, 1);
    EXPECT_EQ(w.deleter.deleted(), 2u);
    const auto walked = w.finder.copy_statistics().counters;
    EXPECT_EQ(walked[kyv::finder_counter::files], 6u);                   // five files and the protected directory
    EXPECT_EQ(walked[kyv::finder_counter::bytes], 4u + 1 + 1 + 1 + 10);  // each holds its own name
    const auto deleting = w.deleter.copy_statistics().counters;
    EXPECT_EQ(deleting[kyv::sync_deleter_counter::c1], 6u);  // every answer let the entry go
    EXPECT_EQ(deleting[kyv::sync_deleter_counter::c3], 6u);
    EXPECT_TRUE(has_record(w.receiver.records, L"OK 2FFF FS"));
    EXPECT_TRUE(has_record(w.receiver.records, L"OK 2FFE FS"));
}

// Deletions that go to backups on the way out when `backups`, else plainly.
std::function<void(KyvdtrProperties&)> backing_up(bool backups) {
    return [backups](KyvdtrProperties& p) {
        p.options.varsk_compatible = backups;
        p.options.write.backup = backups;
    };
}

// A folder beside the destination, outside it.
std::string made_beside(const Walk& w, const char* name) {
    const std::string folder = w.receiver.folder / name;
    ::mkdir(folder.c_str(), 0755);
    return folder;
}

// A directory that became a link after it was walked is not passed through, whether entries are deleted or backed
// up on the way out.
TEST(SyncDeleter, NeverReachesThroughALinkThatReplacedAWalkedDirectory) {
    for (bool backups : {false, true}) {
        SCOPED_TRACE(backups);
        Walk w(backing_up(backups));
        const std::string outside = made_beside(w, "outside");
        write_file(outside + "/x", "o");
        ::mkdir(w.receiver.at("d").c_str(), 0755);
        write_file(w.receiver.at("d/x"), "x");
        const auto found = w.walk();
        ASSERT_EQ(found.size(), 2u);
        ::unlink(w.receiver.at("d/x").c_str());
        ::rmdir(w.receiver.at("d").c_str());
        ASSERT_EQ(::symlink(outside.c_str(), w.receiver.at("d").c_str()), 0);
        w.answer_all(found, 0xA001);
        EXPECT_EQ(read_file(outside + "/x"), "o");
        EXPECT_FALSE(exists(outside + "/x~"));
    }
}

// A link that the deleter removes because the sender lacks it stays a name that nothing is made through: a file the
// sender names below it later is refused as it was while the link stood, whether the link went or was backed up.
// A file in the link's own place may still come.
TEST(SyncDeleter, ALinkItRemovesIsNoWayInForTheNamesBelowIt) {
    for (bool backups : {false, true}) {
        SCOPED_TRACE(backups);
        Walk w(backing_up(backups));
        const std::string outside = made_beside(w, "outside");
        ASSERT_EQ(::symlink(outside.c_str(), w.receiver.at("evil").c_str()), 0);
        const KyvdtrDestination& destination = *w.receiver.manager.destination();
        std::wstring why;
        EXPECT_EQ(destination.check_entry(wide(w.receiver.at("evil/s.txt")), false, &why), kyv::Reason::access_denied);
        EXPECT_EQ(why, L"Access denied: a path through the symbolic link evil");
        w.answer_all(w.walk(), 0xA001);
        ASSERT_FALSE(exists(w.receiver.at("evil")));
        why.clear();
        EXPECT_EQ(destination.check_entry(wide(w.receiver.at("evil/s.txt")), false, &why), kyv::Reason::access_denied);
        EXPECT_EQ(why, L"Access denied: a path through the symbolic link evil");
        kyv::driver::transfer::responder::KyvdtrDestination::Place place;
        std::wstring made;
        int error = 0;
        EXPECT_EQ(destination.reach(session::KyvdPeerPath::from_peer(L"evil/s.txt"), true, place, &made, error),
                  kyv::Reason::access_denied);
        EXPECT_FALSE(exists(w.receiver.at("evil")));
        EXPECT_EQ(destination.check_entry(wide(w.receiver.at("evil"))), kyv::Reason::none);
    }
}

}  // namespace
}  // namespace kyv_test
