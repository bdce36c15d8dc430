/*
 * Runs the platform layer against the real system: files, directories, locks, environment lookups,
 * accounts, thread names and terminal input. Failures come back as errno values, either returned
 * or placed in an error argument, and the tests compare those values as well as the effect on
 * disk. File tests work inside a TempDir and look at results through a second route, such as a
 * full path after a change made through a handle. Faults, environment variables, standard input
 * and the stop request belong to the whole process, so the order of steps within a test matters.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/environment.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/host.h"
#include "platform/piped_input.h"
#include "platform/signals.h"
#include "platform/temp_dir.h"
#include "platform/terminal.h"
#include "platform/users.h"

namespace ivra::platform {
namespace {

using kyv_test::PipedInput;
using kyv_test::TempDir;

TEST(Fault, InjectedErrorsReachTheCallerThenCallsWorkAgain) {
    TempDir dir;
    std::string path = dir / "f";
    {
        // The third argument is how many calls fail. Both opens in this block get EMFILE; the open
        // after it works, as the failures are used up and the scope has ended.
        ScopedFault fault(Call::open, EMFILE, 2);
        int error = 0;
        EXPECT_FALSE(open_file(path, O_CREAT | O_WRONLY, 0600, error).valid());
        EXPECT_EQ(error, EMFILE);
        EXPECT_FALSE(open_file(path, O_CREAT | O_WRONLY, 0600, error).valid());
        EXPECT_EQ(error, EMFILE);
    }
    int error = 0;
    Fd fd = open_file(path, O_CREAT | O_RDWR, 0600, error);
    ASSERT_TRUE(fd.valid()) << error;
    EXPECT_EQ(write_all(fd.get(), "abcdef", 6), 0);
    char buffer[3] = {};
    // Three bytes from offset 2 of "abcdef" are "cde". The buffer has no room for a terminator, so
    // the string below is built with an explicit length.
    EXPECT_EQ(read_at(fd.get(), buffer, 3, 2, error), 3);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    {
        ScopedFault fault(Call::write, ENOSPC);
        EXPECT_EQ(write_all(fd.get(), "x", 1), ENOSPC);
    }
    // A fault may let calls pass first: the third write fails, the ones around it work.
    ScopedFault third(Call::write, EIO, 1, 2);
    // One failure after two passes: x and y are written, z gets EIO, and w is written although the
    // fault object is still alive.
    EXPECT_EQ(write_all(fd.get(), "x", 1), 0);
    EXPECT_EQ(write_all(fd.get(), "y", 1), 0);
    EXPECT_EQ(write_all(fd.get(), "z", 1), EIO);
    EXPECT_EQ(write_all(fd.get(), "w", 1), 0);
}

TEST(Filesystem, DirectoryListsEntriesWithoutDots) {
    TempDir dir;
    ASSERT_EQ(make_directory(dir / "sub", 0700), 0);
    // A dangling link tells the two status calls apart: the one that follows links finds nothing,
    // the other describes the link itself.
    ASSERT_EQ(make_symlink("missing", dir / "link"), 0);
    std::string target;
    ASSERT_EQ(read_symlink(dir / "link", target), 0);
    EXPECT_EQ(target, "missing");
    FileStatus st;
    EXPECT_EQ(file_status(dir / "link", st), ENOENT);
    ASSERT_EQ(link_status(dir / "link", st), 0);
    EXPECT_TRUE(S_ISLNK(st.mode));

    int error = 0;
    Directory listing(dir.path(), error);
    ASSERT_EQ(error, 0);
    // A set, because the system returns directory entries in no fixed order.
    std::set<std::string> names;
    while (auto name = listing.next(error)) names.insert(*name);
    EXPECT_EQ(names, (std::set<std::string>{"sub", "link"}));
    Directory none(dir / "absent", error);
    EXPECT_EQ(error, ENOENT);
}

// Entries are reached by name from an open directory: the way to it is not walked again, so a folder renamed or
// replaced by a link afterwards changes nothing for the handle, and a link where a directory was expected can be
// refused.
TEST(Filesystem, DirectoryHandleReachesEntriesByName) {
    TempDir dir;
    ASSERT_EQ(make_directory(dir / "d", 0755), 0);
    int error = 0;
    DirectoryHandle root = DirectoryHandle::open(dir.path(), error);
    ASSERT_TRUE(root.valid()) << error;
    DirectoryHandle d = root.open_directory("d", false, error);
    ASSERT_TRUE(d.valid()) << error;
    // From here "d" is a link to "moved", while the open handle still stands for the renamed
    // directory. What is created through the handle must therefore appear under "moved".
    ASSERT_EQ(rename_path(dir / "d", dir / "moved"), 0);
    ASSERT_EQ(make_symlink("moved", dir / "d"), 0);

    Fd fd = d.open_file("t", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    ASSERT_TRUE(fd.valid()) << error;
    EXPECT_EQ(write_all(fd.get(), "abc", 3), 0);
    // The same name a second time: O_EXCL turns the existing file into EEXIST, which also shows
    // that the first open created it in this directory.
    EXPECT_FALSE(d.open_file("t", O_WRONLY | O_CREAT | O_EXCL, 0600, error).valid());
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(d.rename("t", "f"), 0);
    EXPECT_EQ(d.change_mode("f", 0640), 0);
    const timespec when{1700000000, 5};
    // UTIME_OMIT leaves the access time as it is, so just the modification time is set.
    EXPECT_EQ(d.change_times("f", {0, UTIME_OMIT}, when, true), 0);
    FileStatus st;
    ASSERT_EQ(link_status(dir / "moved/f", st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.mode & 07777, 0640u);
    EXPECT_EQ(st.modification.tv_sec, when.tv_sec);
    EXPECT_EQ(st.size, 3u);

    ASSERT_EQ(d.make_symlink("f", "l"), 0);
    std::string target;
    ASSERT_EQ(d.read_symlink("l", target), 0);
    EXPECT_EQ(target, "f");
    // The last argument decides whether a link is followed: false describes "l", true describes
    // the file "f" behind it.
    ASSERT_EQ(d.status("l", st, false), 0);
    EXPECT_TRUE(S_ISLNK(st.mode));
    ASSERT_EQ(d.status("l", st, true), 0);
    EXPECT_TRUE(S_ISREG(st.mode));
    EXPECT_EQ(d.make_directory("sub", 0700), 0);
    EXPECT_EQ(d.remove_directory("sub"), 0);
    EXPECT_EQ(d.remove_file("l"), 0);
    EXPECT_EQ(d.status("l", st, false), ENOENT);

    // A link where a directory is expected: refused unless it may be followed.
    EXPECT_FALSE(root.open_directory("d", false, error).valid());
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    EXPECT_TRUE(root.open_directory("d", true, error).valid()) << error;
    ScopedFault fault(Call::rename, EXDEV);
    EXPECT_EQ(d.rename("f", "g"), EXDEV);
}

// A path below a handle is walked through no link, and a tree is removed from its handles: a link on the way or
// inside the tree is refused or removed itself, never followed.
TEST(Filesystem, APathBelowAHandleIsWalkedAndRemovedThroughNoLink) {
    TempDir dir;
    ASSERT_EQ(make_directory(dir / "outside", 0755), 0);
    ASSERT_EQ(make_directory(dir / "outside/kept", 0755), 0);
    ASSERT_EQ(make_directory(dir / "top", 0755), 0);
    ASSERT_EQ(make_symlink(dir / "outside", dir / "top/link"), 0);
    int error = 0;
    const DirectoryHandle top = DirectoryHandle::open(dir / "top", error);
    ASSERT_TRUE(top.valid()) << error;

    // With true, missing directories on the way are created; with false, as in the "x/y" call
    // below, a missing one gives ENOENT.
    EXPECT_TRUE(top.open_path("a/b/c", true, 0755, error).valid()) << error;
    FileStatus st;
    EXPECT_EQ(link_status(dir / "top/a/b/c", st), 0);
    EXPECT_FALSE(top.open_path("x/y", false, 0755, error).valid());
    EXPECT_EQ(error, ENOENT);
    // Creation is allowed here, so a refusal is due to the path itself: a link on the way, "..",
    // an empty component, "." or an empty path.
    for (const char* refused : {"link/kept", "link/new", "a/../link", "a//b", "./a", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(top.open_path(refused, true, 0755, error).valid());
        EXPECT_NE(error, 0);
    }
    // Had "link/new" been followed, the directory would now exist outside the tree.
    EXPECT_EQ(link_status(dir / "outside/new", st), ENOENT);

    // A link deep inside the tree to be removed; following it would delete "outside/kept", which
    // is checked at the end.
    ASSERT_EQ(make_symlink(dir / "outside", dir / "top/a/b/c/link"), 0);
    {
        int e = 0;
        Fd f = open_file(dir / "top/a/b/f", O_WRONLY | O_CREAT, 0600, e);
        ASSERT_TRUE(f.valid()) << e;
    }
    EXPECT_EQ(top.remove_tree("a"), 0);
    EXPECT_EQ(link_status(dir / "top/a", st), ENOENT);
    EXPECT_EQ(top.remove_tree("link"), 0);
    EXPECT_EQ(link_status(dir / "outside/kept", st), 0);
    EXPECT_EQ(top.remove_tree("absent"), ENOENT);
}

// Two separate opens in one process must conflict. Locks owned by the process, as with plain
// F_SETLK, would not exclude each other here.
TEST(Lock, OpenFileDescriptionsExcludeEachOther) {
    TempDir dir;
    int error = 0;
    Fd a = open_file(dir / "locked", O_CREAT | O_RDWR, 0600, error);
    Fd b = open_file(dir / "locked", O_RDWR, 0600, error);
    ASSERT_TRUE(a.valid() && b.valid());
    // The last two arguments are shared and wait. An exclusive lock on one descriptor makes both
    // kinds fail at once with EAGAIN on the other.
    EXPECT_EQ(lock_range(a.get(), 0, 0, false, false), 0);
    EXPECT_EQ(lock_range(b.get(), 0, 0, true, false), EAGAIN);
    EXPECT_EQ(lock_range(b.get(), 0, 0, false, false), EAGAIN);
    EXPECT_EQ(unlock_range(a.get(), 0, 0), 0);
    EXPECT_EQ(lock_range(b.get(), 0, 0, true, false), 0);
    EXPECT_EQ(lock_range(a.get(), 0, 0, true, false), 0) << "shared locks go together";

    // A waiting lock is taken as soon as the holder lets go.
    EXPECT_EQ(unlock_range(a.get(), 0, 0), 0);
    // Only the shared lock of b is still in the way of the exclusive one. If the thread runs
    // first, the call finds the range free; otherwise it waits for the unlock. Both orders end in
    // 0.
    std::thread holder([&] { EXPECT_EQ(unlock_range(b.get(), 0, 0), 0); });
    EXPECT_EQ(lock_range(a.get(), 0, 0, false, true), 0);
    holder.join();
}

TEST(Environment, FoldersAndUserComeFromTheEnvironmentInOrder) {
    TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    // HOME is used only while USERPROFILE is unset or empty.
    EXPECT_EQ(home_directory(), dir.path());
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(home_directory(), "/profile");
    ::setenv("USERPROFILE", "", 1);
    EXPECT_EQ(home_directory(), dir.path()) << "an empty variable counts as unset";

    // Starts at -1 so that the 0 expected below must have been stored by the call.
    int error = -1;
    std::string folder = user_directory(error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(folder, dir / "_kyv");
    FileStatus st;
    ASSERT_EQ(file_status(folder, st), 0);
    EXPECT_EQ(st.mode & 0777, 0700u);
    user_directory(error);
    EXPECT_EQ(error, 0) << "an existing folder is fine";

    ::unsetenv("KYV_SYSTEM_DIR");
    EXPECT_EQ(system_directory(), "/etc/kyv");
    ::setenv("KYV_SYSTEM_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(system_directory(), dir.path());

    ::setenv("USERNAME", "u1", 1);
    ::setenv("USER", "u2", 1);
    ::setenv("LOGNAME", "u3", 1);
    // The variables are removed one by one to show the order: USERNAME, USER, LOGNAME, then the
    // account name of the real user id.
    EXPECT_EQ(local_user_name(), "u1");
    ::unsetenv("USERNAME");
    EXPECT_EQ(local_user_name(), "u2");
    ::unsetenv("USER");
    EXPECT_EQ(local_user_name(), "u3");
    ::unsetenv("LOGNAME");
    EXPECT_EQ(local_user_name(), user_name(::getuid()).value_or(""));
}

TEST(Users, NamesAndIdsAgree) {
    // The name is looked up and fed back instead of being assumed, so the test does not depend on
    // what the system calls id 0.
    auto root = user_name(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(user_id(*root), 0u);
    auto group = group_name(0);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group_id(*group), 0u);
    EXPECT_FALSE(user_id("no-such-user-here").has_value());
    EXPECT_EQ(privileged(), ::geteuid() == 0);
}

TEST(Host, ThreadNameKeepsFifteenBytesAtACharacterBoundary) {
    struct Case {
        std::string given, kept;
    } cases[] = {
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
        {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},  // the two-byte character would be cut
    };
    // The name is set in a thread of its own, which leaves the name of the test's main thread
    // alone.
    for (const auto& c : cases) {
        std::thread([&] {
            set_thread_name(c.given);
            char name[32] = {};
            ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
            EXPECT_EQ(std::string(name), c.kept);
        }).join();
    }
}

TEST(Terminal, ReadsLinesUpToTheLimitAndEndOfInputMeansNoAnswer) {
    // Past the limit the rest of a line stays for the next read; a character is never split.
    const std::string long_line = std::string(4, 'a') + "\xC3\xA9" + "bcd";
    // In long_line "bcd" is a separate literal because b, c and d are hex digits and would be read
    // as part of the \xA9 escape.
    PipedInput input("yes\r\nno\n" + long_line + "\nlast");
    // Without this, the read after "last" would wait for more input instead of seeing the end.
    input.close_writer();
    EXPECT_EQ(read_input_line(99), "yes");
    EXPECT_EQ(read_input_line(99), "no");
    // Six bytes come back for a limit of 5: four letters and the two-byte character, whole. "bcd"
    // is left for the next read.
    EXPECT_EQ(read_input_line(5), "aaaa\xC3\xA9");
    EXPECT_EQ(read_input_line(99), "bcd");
    EXPECT_EQ(read_input_line(99), "last");
    EXPECT_EQ(read_input_line(99), std::nullopt);
}

TEST(Terminal, StopSignalEndsTheWait) {
    // Must come before the thread starts, since SIGTERM would otherwise end the test process by
    // default.
    install_stop_signals();
    PipedInput input("");  // nothing comes, the writer stays open
    // Aimed at the waiting thread, so that its wait sees the signal wherever the system would deliver it.
    pthread_t waiter = ::pthread_self();
    std::thread signaller([waiter] { ::pthread_kill(waiter, SIGTERM); });
    EXPECT_EQ(read_input_line(99), std::nullopt);
    signaller.join();
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(stop_signal(), SIGTERM);
}

}  // namespace
}  // namespace ivra::platform
