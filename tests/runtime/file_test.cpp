#include "runtime/file.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "platform/fault.h"
#include "platform/filesystem.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using kyv_test::LogCapture;
using kyv_test::TempDir;
using platform::Call;
using platform::ScopedFault;

std::wstring wide(const std::string& path) {
    return text::from_system(path);
}

void touch(const std::string& path, const std::string& content = {}) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(IvraFile, PathTextsWithoutTheDisk) {
    struct Case {
        std::wstring parent, child, joined;
    } children[] = {
        {L"/a", L"b", L"/a/b"}, {L"/a/", L"b", L"/a/b"}, {L"a", L"./b", L"a/b"},     {L"a", L"", L"a"},
        {L"", L"b", L"b"},      {L"/", L"b", L"/b"},     {L"a\\b", L"c", L"a\\b/c"},  // a backslash is an ordinary
                                                                                      // character
    };
    for (const auto& c : children) EXPECT_EQ(IvraFile::create_child(c.parent, c.child).get_path(), c.joined);

    struct Parts {
        std::wstring path, name, parent;
        bool has_parent;
        std::wstring normalized;
    } parts[] = {
        {L"/a/b/c", L"c", L"/a/b", true, L"/a/b/c"},
        {L"/a", L"a", L"/", true, L"/a"},
        {L"/", L"", L"", false, L"/"},
        {L"name", L"name", L"", false, L"name"},
        {L"a/b/", L"b", L"a", true, L"a/b"},
        {L"./a/../../b//c/.", L".", L"./a/../../b//c", true, L"../b/c"},
        {L"/../a/./b/..", L"..", L"/../a/./b", true, L"/a"},
        {L"a//b", L"b", L"a", true, L"a/b"},
        {L"..", L"..", L"", false, L".."},
        {L"/a/.b/..c", L"..c", L"/a/.b", true, L"/a/.b/..c"},
    };
    for (const auto& c : parts) {
        IvraFile file(c.path);
        EXPECT_EQ(file.get_name(), c.name) << file.get_path();
        auto parent = file.get_parent_file();
        EXPECT_EQ(parent.has_value(), c.has_parent) << file.get_path();
        if (parent) {
            EXPECT_EQ(parent->get_path(), c.parent);
        }
        EXPECT_EQ(file.get_normalized_path(), c.normalized) << file.get_path();
    }
    EXPECT_TRUE(IvraFile(L"/x").is_absolute());
    EXPECT_TRUE(IvraFile(L"x/y").is_relative());
    EXPECT_FALSE(IvraFile(L"/A").equals(IvraFile(L"/a"))) << "paths compare with case";
    EXPECT_TRUE(IvraFile(L"x").get_absolute_path().starts_with(L"/"));
}

TEST(IvraFile, NameThatIsNotUtf8SurvivesTheRoundTrip) {
    TempDir dir;
    const std::string raw = "caf\xE9-\xFF\xFE.bin";  // Latin-1 bytes: not UTF-8
    touch(dir / raw, "data");
    IvraFile folder(wide(dir.path()));
    folder.reset_dir_it();
    auto entry = folder.next_file();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(text::to_system(entry->get_name()), raw);
    EXPECT_TRUE(entry->is_file());
    EXPECT_EQ(entry->length(), 4);
    EXPECT_FALSE(folder.next_file().has_value());
    EXPECT_TRUE(IvraFile::create_child(entry->get_parent_file()->get_path(), entry->get_name()).delete_file());
    EXPECT_FALSE(IvraFile(wide(dir / raw)).exists());
}

TEST(IvraFile, MakesLinksDevicesAndSpecialFiles) {
    TempDir dir;
    touch(dir / "file", "12345");
    IvraFile file(wide(dir / "file"));

    IvraFile hard(wide(dir / "hard"));
    ASSERT_TRUE(hard.mklink(file.get_path()));
    platform::FileStatus a, b;
    ASSERT_EQ(platform::file_status(dir / "file", a), 0);
    ASSERT_EQ(platform::file_status(dir / "hard", b), 0);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(a.links, 2u);

    IvraFile link(wide(dir / "link"));
    ASSERT_TRUE(link.mksymlink(L"file"));
    EXPECT_TRUE(link.is_symlink());
    EXPECT_TRUE(link.is_file());
    EXPECT_FALSE(link.is_file(true)) << "without following, a link is no file";
    EXPECT_EQ(link.read_symlink(), L"file");
    EXPECT_EQ(link.get_canonical_path(), IvraFile(wide(dir.path())).get_canonical_path() + L"/file");

    IvraFile dangling(wide(dir / "dangling"));
    ASSERT_TRUE(dangling.mksymlink(L"nowhere"));
    EXPECT_FALSE(dangling.exists());
    EXPECT_TRUE(dangling.exists(true));
    EXPECT_THROW(dangling.get_canonical_path(), IvraFileNotFoundException);

    IvraFile fifo(wide(dir / "fifo"));
    ASSERT_TRUE(fifo.mkspec(S_IFIFO | 0600));
    EXPECT_TRUE(fifo.is_spec());
    IvraFile socket(wide(dir / "socket"));
    ASSERT_TRUE(socket.mkspec(S_IFSOCK | 0600));
    EXPECT_TRUE(socket.is_spec());
    EXPECT_THROW(fifo.mkspec(S_IFREG | 0600), IvraIllegalArgumentException);

    IvraFile device(wide(dir / "null"));
    const std::uint64_t null_device = makedev(1, 3);
    if (::geteuid() == 0) {
        ASSERT_TRUE(device.mkdev(S_IFCHR | 0666, null_device));
        EXPECT_TRUE(device.is_dev());
        IvraFileAttributes attributes;
        device.read_attrs(attributes, false, attr::device);
        EXPECT_EQ(attributes.get_device(), null_device);
    } else {
        EXPECT_THROW(device.mkdev(S_IFCHR | 0666, null_device), IvraSecurityException);
    }
}

TEST(IvraFile, DirectoriesAndIteration) {
    TempDir dir;
    IvraFile deep(wide(dir / "a/b/c"));
    EXPECT_TRUE(deep.mkdirs());
    EXPECT_TRUE(deep.mkdirs()) << "an existing folder counts as made";
    EXPECT_TRUE(deep.is_dir());
    EXPECT_TRUE(deep.is_empty());
    touch(dir / "a/b/one.txt");
    touch(dir / "a/b/two.log");

    IvraFile middle(wide(dir / "a/b"));
    EXPECT_THROW(middle.next_file(), IvraIllegalStateException);
    middle.reset_dir_it([](const std::wstring& name) { return name.ends_with(L".txt") || name == L"c"; });
    std::set<std::wstring> names;
    while (auto entry = middle.next_file()) names.insert(entry->get_name());
    EXPECT_EQ(names, (std::set<std::wstring>{L"one.txt", L"c"}));
    middle.reset_dir_it();
    int count = 0;
    while (middle.has_next_file()) {
        middle.next_file();
        ++count;
    }
    EXPECT_EQ(count, 3);

    IvraFile plain(wide(dir / "a/b/one.txt"));
    plain.reset_dir_it();
    EXPECT_FALSE(plain.next_file().has_value()) << "a file iterates as empty";

    LogCapture log;
    IvraFile under_file(wide(dir / "a/b/one.txt/x"));
    EXPECT_FALSE(under_file.mkdirs());
    EXPECT_TRUE(log.contains(L"An error occurred in making a directories. (" + under_file.get_path() +
                             L", error=20, Not a directory)."));
}

TEST(IvraFile, DeleteAndRenameAnswerAndRaiseByError) {
    TempDir dir;
    touch(dir / "f", "x");
    touch(dir / "g", "yy");
    IvraFile f(wide(dir / "f"));
    IvraFile g(wide(dir / "g"));
    EXPECT_TRUE(f.rename_to(g));
    EXPECT_FALSE(f.exists());
    EXPECT_EQ(g.length(), 1) << "the rename replaced the file there";

    EXPECT_TRUE(IvraFile(wide(dir / "missing")).delete_file()) << "nothing there is no error";
    IvraFile folder(wide(dir / "d"));
    ASSERT_TRUE(folder.mkdir());
    touch(dir / "d/inside");
    {
        LogCapture log;
        EXPECT_FALSE(folder.delete_file());
        EXPECT_TRUE(log.contains(L"An error occurred in deleting a file. (" + folder.get_path() + L", error=39, "));
    }
    EXPECT_TRUE(IvraFile(wide(dir / "d/inside")).delete_file());
    EXPECT_TRUE(folder.delete_file());
    EXPECT_FALSE(folder.exists());

    struct Case {
        int error;
        bool security;
    } cases[] = {{EACCES, true}, {EPERM, true}, {EROFS, false}, {EBUSY, false}};
    for (const auto& c : cases) {
        ScopedFault fault(Call::unlink, c.error);
        try {
            g.delete_file();
            ADD_FAILURE() << "no exception for " << c.error;
        } catch (const IvraSecurityException& e) {
            EXPECT_TRUE(c.security);
            EXPECT_EQ(e.message(), L"A security error occurred in deleting a file.");
        } catch (const IvraStdException& e) {
            EXPECT_FALSE(c.security);
            EXPECT_EQ(e.message(), L"A standard error occurred in deleting a file.");
            EXPECT_EQ(e.error_number(), c.error);
        }
    }
    EXPECT_TRUE(g.exists()) << "a refused delete left the file";
    {
        ScopedFault fault(Call::stat, EACCES);
        EXPECT_THROW(g.exists(), IvraSecurityException);
    }
    EXPECT_TRUE(g.is_same_device(IvraFile(wide(dir.path()))));
    EXPECT_FALSE(g.is_same_device(IvraFile(wide(dir / "missing"))));
    EXPECT_FALSE(g.is_same_device(IvraFile(L"/proc"))) << "another file system";
    EXPECT_THROW(g.can_execute(), IvraRuntimeException);
    EXPECT_TRUE(g.is_archive());
    EXPECT_FALSE(g.is_hidden());
}

}  // namespace
}  // namespace ivra
