#include "runtime/file_attributes.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/fault.h"
#include "platform/filesystem.h"
#include "platform/temp_dir.h"
#include "platform/users.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using kyv_test::LogCapture;
using kyv_test::TempDir;

// A record with every field, byte by byte.
const Bytes full_record = {
    0xFB, 0xCC, 0x10, 0x00,                          // presence word
    0x81, 0xA4,                                      // mode 0100644
    0x00, 0x00, 0x03, 0xE8,                          // uid 1000
    0x00, 0x00, 0x00, 0x64,                          // gid 100
    0x00, 0x00, 0x00, 0x00, 0x5F, 0x5E, 0x10, 0x00,  // mtime seconds 1600000000
    0x00, 0x00, 0x00, 0x07,                          //   nanoseconds 7
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // atime 1 s
    0x00, 0x00, 0x00, 0x02,                          //   2 ns
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // creation time -1 s
    0x00, 0x00, 0x00, 0x00,                          //   0 ns
    0x00, 0x00, 0x00, 0x21,                          // Windows bits: archive, read-only
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  // size 256
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03,  // device 0x103
    0x00, 0x02, 'u',  'x',                           // owner name
    0x00, 0x01, 'g',                                 // group name
    0x01, 0xED,                                      // exec-keep mode 0755
};

TEST(FileAttributes, RecordMatchesTheLayout) {
    AttributeFields f;
    f.mode = 0100644;
    f.uid = 1000;
    f.gid = 100;
    f.mtime = FileTime{1600000000, 7};
    f.atime = FileTime{1, 2};
    f.wn_ctime = FileTime{-1, 0};
    f.wn_attr = attr::wn_archive | attr::wn_read_only;
    f.size = 256;
    f.device = 0x103;
    f.owner_name = "ux";
    f.group_name = "g";
    f.exec_keep_mode = 0755;
    IvraFileAttributes attributes(f);
    EXPECT_EQ(attributes.get_type(), 0x80);
    EXPECT_EQ(attributes.to_bytes(), full_record);

    IvraFileAttributes decoded(attr::posix_type, full_record);
    EXPECT_EQ(decoded.fields(), f);
    EXPECT_EQ(decoded.get_flags(), 0xFBCC1000u);
    EXPECT_EQ(decoded.get_mtime(), (FileTime{1600000000, 7}));
    EXPECT_EQ(decoded.to_string(),
              L"flags=0xfbcc1000 mode=100644(rw-r--r--) uid=1000 gid=100 mtime=1600000000.000000007 atime=1.000000002 "
              L"ctime=-1.000000000 attr=0x00000021 size=256 device=0x103 owner=ux group=g exec_keep=0755");

    const Bytes mode_only = {0x80, 0x00, 0x00, 0x00, 0x41, 0xED};
    IvraFileAttributes small(attr::posix_type, mode_only);
    EXPECT_EQ(small.get_mode(), 040755u);
    EXPECT_EQ(small.to_bytes(), mode_only);
}

TEST(FileAttributes, MalformedAndForeignRecords) {
    const Bytes cases[] = {
        {0x80, 0x00, 0x00},                    // short presence word
        {0x80, 0x00, 0x00, 0x00, 0x41},        // short mode
        {0x00, 0x08, 0x00, 0x00, 0x00, 0x05},  // owner name longer than the record
        {0x00, 0x00, 0x00, 0x01},              // a bit of no known field
        {0x00, 0x00, 0x00, 0x00, 0x00},        // a byte after the last field
    };
    for (const auto& bytes : cases) {
        EXPECT_THROW(IvraFileAttributes(attr::posix_type, bytes), IvraIllegalArgumentException);
    }
    IvraFileAttributes foreign(0x01, Bytes{0xFF, 0xFF});
    EXPECT_TRUE(foreign.loaded());
    EXPECT_EQ(foreign.get_flags(), 0u) << "a record of another type has no fields";

    IvraFileAttributes none;
    try {
        none.get_mode();
        ADD_FAILURE();
    } catch (const IvraIllegalStateException& e) {
        EXPECT_EQ(e.owner(), L"ivra::io::IvraFileAttributes");
        EXPECT_EQ(e.message(), L"A buffer where the information should be saved is null.");
    }
}

TEST(FileAttributes, ReadsALinkItselfOnlyThroughTheRecordAndAppliesOwnerModeAndTimes) {
    TempDir dir;
    std::ofstream(dir / "file") << "data";
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    IvraFile link(text::from_system(dir / "link"));

    IvraFileAttributes of_link;
    EXPECT_THROW(link.read_attrs(of_link, false, attr::size), IvraIllegalArgumentException);
    EXPECT_FALSE(of_link.loaded());
    of_link.load_stat(link.get_path(), attr::size | attr::owner_name, false);
    EXPECT_TRUE(S_ISLNK(of_link.get_mode()));
    EXPECT_EQ(of_link.get_size(), 4u) << "a link's size is its target text";
    EXPECT_EQ(of_link.get_uid(), ::geteuid());
    EXPECT_EQ(of_link.fields().owner_name, platform::user_name(::geteuid()));
    IvraFileAttributes of_target;
    link.read_attrs(of_target, true, attr::size);
    EXPECT_TRUE(S_ISREG(of_target.get_mode()));
    EXPECT_EQ(of_target.get_wn_attr() & attr::wn_read_only, 0u);

    AttributeFields f;
    f.mode = 0100640;
    f.uid = ::geteuid();
    f.gid = ::getegid();
    f.owner_name = "no-such-user-here";  // unknown name: the id is used
    f.mtime = FileTime{1500000000, 123456789};
    f.atime = FileTime{1400000000, 0};
    f.wn_ctime = FileTime{1, 0};
    IvraFile file(text::from_system(dir / "file"));
    file.write_attrs(attr::posix_type, IvraFileAttributes(f).to_bytes());
    platform::FileStatus st;
    ASSERT_EQ(platform::file_status(dir / "file", st), 0);
    EXPECT_EQ(st.mode, 0100640u);
    EXPECT_EQ(st.modification.tv_sec, 1500000000);
    EXPECT_EQ(st.modification.tv_nsec, 123456789);
    EXPECT_EQ(st.access.tv_sec, 1400000000);

    // Times on the link itself leave the target alone.
    AttributeFields link_times;
    link_times.mtime = FileTime{1000000000, 0};
    IvraFileAttributes(link_times).save(link.get_path());
    platform::FileStatus link_st;
    ASSERT_EQ(platform::link_status(dir / "link", link_st), 0);
    EXPECT_EQ(link_st.modification.tv_sec, 1000000000);
    ASSERT_EQ(platform::file_status(dir / "file", st), 0);
    EXPECT_EQ(st.modification.tv_sec, 1500000000);

    AttributeFields read_only;
    read_only.wn_attr = attr::wn_read_only;
    read_only.exec_keep_mode = 0700;
    IvraFileAttributes(read_only).save(file.get_path());
    ASSERT_EQ(platform::file_status(dir / "file", st), 0);
    EXPECT_EQ(st.mode & 07777, 0550u) << "executability kept from the source, write bits cleared";
}

// An owner that the process may not give, and a group of which it is no member, are logged and left; the mode and
// the times are applied all the same. Where the owner is refused, the group alone is given.
TEST(FileAttributes, WhatMayNotBeGivenIsLeftAndTheRestApplied) {
    TempDir dir;
    const std::string path = dir / "file";
    std::ofstream(path) << "data";
    platform::FileStatus before;
    ASSERT_EQ(platform::file_status(path, before), 0);
    AttributeFields f;
    f.mode = 0100604;
    f.uid = before.uid + 1;
    f.gid = before.gid + 1;
    f.mtime = FileTime{1583280000, 0};
    const IvraFileAttributes record(f);
    struct Case {
        int refusals;  // of the change of owner and group, then of the group alone
        bool group_given;
    };
    std::vector<Case> cases{{2, false}};
    // The group alone reaches the system, which gives it to root (an ordinary user is a member of no other group).
    if (::geteuid() == 0) cases.push_back({1, true});
    for (const Case c : cases) {
        SCOPED_TRACE(c.refusals);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        LogCapture log(LogLevel::info);
        platform::ScopedFault refused(platform::Call::chown, EPERM, c.refusals);
        EXPECT_NO_THROW(record.save(text::from_system(path)));
        platform::FileStatus st;
        ASSERT_EQ(platform::file_status(path, st), 0);
        EXPECT_EQ(st.mode, 0100604u);
        EXPECT_EQ(st.modification.tv_sec, 1583280000);
        EXPECT_EQ(st.uid, before.uid);
        EXPECT_EQ(st.gid, c.group_given ? *f.gid : before.gid);
        EXPECT_TRUE(log.contains(
            format_printf(L"The owner %u was not given to a file (%ls, error=1, ", *f.uid, text::from_system(path))));
        EXPECT_EQ(log.contains(L"The group "), !c.group_given);
        ASSERT_EQ(::chown(path.c_str(), before.uid, before.gid), 0);
    }
    {
        // Any other failure of the change of owner is raised.
        platform::ScopedFault failed(platform::Call::chown, EIO);
        EXPECT_THROW(record.save(text::from_system(path)), IvraIOException);
    }
}

// Through an open directory the entry is named, not its path: a link put over the directory's path later does not
// lead elsewhere. A mode that is already there is not set again.
TEST(FileAttributes, AppliesToAnEntryOfAnOpenDirectory) {
    TempDir dir;
    const std::string d = dir / "d";
    const std::string moved = dir / "moved";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    std::ofstream(d + "/file") << "data";
    int error = 0;
    const auto handle = platform::DirectoryHandle::open(d, error);
    ASSERT_TRUE(handle.valid()) << error;
    ASSERT_EQ(::rename(d.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    std::ofstream(d + "/file") << "other";
    ASSERT_EQ(::chmod((d + "/file").c_str(), 0644), 0);

    AttributeFields f;
    f.mode = 0100640;
    f.mtime = FileTime{1500000000, 0};
    const IvraFileAttributes record(f);
    record.save_at(handle, "file", L"shown");
    platform::FileStatus st;
    ASSERT_EQ(platform::file_status(moved + "/file", st), 0);
    EXPECT_EQ(st.mode, 0100640u);
    EXPECT_EQ(st.modification.tv_sec, 1500000000);
    ASSERT_EQ(platform::file_status(d + "/file", st), 0);
    EXPECT_EQ(st.mode & 07777, 0644u) << "the entry now at the old path is left alone";

    {
        platform::ScopedFault refused(platform::Call::chmod, EIO);
        EXPECT_NO_THROW(record.save_at(handle, "file", L"shown")) << "the mode is there already";
        f.mode = 0100600;
        EXPECT_THROW(IvraFileAttributes(f).save_at(handle, "file", L"shown"), IvraIOException);
    }
    EXPECT_THROW(record.save_at(handle, "gone", L"shown"), IvraFileNotFoundException);
}

// A status handed in is the entry as the caller saw it; what save_at hands back must be what a new look would see,
// or it says that only a new look would do.
TEST(FileAttributes, AStatusHandedInIsCarriedPastTheChangesOrDeclared) {
    struct Case {
        const char* name;
        AttributeFields fields;
        std::optional<bool> carried;  // none: either, as the file system's grain allows
    };
    auto with = [](std::optional<std::uint16_t> mode, std::optional<FileTime> mtime, std::optional<FileTime> atime) {
        AttributeFields f;
        f.mode = mode;
        f.mtime = mtime;
        f.atime = atime;
        return f;
    };
    const std::vector<Case> cases = {
        {"mode", with(0100600, std::nullopt, std::nullopt), true},
        {"mode already there", with(0100644, std::nullopt, std::nullopt), true},
        {"times to the second", with(std::nullopt, FileTime{1500000000, 0}, FileTime{1400000000, 0}), true},
        {"times with nanoseconds", with(std::nullopt, FileTime{1500000000, 123456789}, std::nullopt), std::nullopt},
        {"a set-id bit", with(0104755, std::nullopt, std::nullopt), false},
        {"a time before 1970", with(std::nullopt, FileTime{-5, 0}, std::nullopt), false},
        {"a time after 2038", with(std::nullopt, FileTime{4000000000LL, 0}, std::nullopt), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(dir / "file") << "data";
        ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
        int error = 0;
        const auto handle = platform::DirectoryHandle::open(dir.path(), error);
        ASSERT_TRUE(handle.valid()) << error;
        platform::FileStatus carried;
        ASSERT_EQ(handle.status("file", carried, false), 0);
        const bool kept = IvraFileAttributes(c.fields).save_at(handle, "file", L"shown", &carried);
        if (c.carried) {
            EXPECT_EQ(kept, *c.carried);
        }
        if (!kept) continue;
        platform::FileStatus now;
        ASSERT_EQ(platform::link_status(dir / "file", now), 0);
        EXPECT_EQ(carried.mode, now.mode);
        EXPECT_EQ(carried.uid, now.uid);
        EXPECT_EQ(carried.gid, now.gid);
        EXPECT_EQ(carried.size, now.size);
        EXPECT_EQ(carried.modification.tv_sec, now.modification.tv_sec);
        EXPECT_EQ(carried.modification.tv_nsec, now.modification.tv_nsec);
        EXPECT_EQ(carried.access.tv_sec, now.access.tv_sec);
        EXPECT_EQ(carried.access.tv_nsec, now.access.tv_nsec);
    }
}

TEST(FileAttributes, OwnerGoesByNameElseById) {
    TempDir dir;
    std::ofstream(dir / "owned") << "x";
    auto nobody = platform::user_id("nobody");
    ASSERT_TRUE(nobody.has_value());
    AttributeFields f;
    f.uid = 0;
    f.owner_name = "nobody";
    IvraFileAttributes by_name(f);
    std::wstring path = text::from_system(dir / "owned");
    platform::FileStatus st;
    if (::geteuid() == 0) {
        by_name.save(path);
        ASSERT_EQ(platform::file_status(dir / "owned", st), 0);
        EXPECT_EQ(st.uid, *nobody) << "the name wins over the id";
        f.owner_name = "no-such-user-here";
        IvraFileAttributes(f).save(path);
        ASSERT_EQ(platform::file_status(dir / "owned", st), 0);
        EXPECT_EQ(st.uid, 0u) << "an unknown name falls back to the id";
    } else {
        // Giving a file away is refused: the owner stays.
        f.owner_name = "root";
        EXPECT_NO_THROW(IvraFileAttributes(f).save(path));
        ASSERT_EQ(platform::file_status(dir / "owned", st), 0);
        EXPECT_EQ(st.uid, ::geteuid());
    }
}

TEST(FileAttributes, ModeTexts) {
    struct Case {
        std::uint32_t mode;
        std::wstring text;
    } cases[] = {{0755, L"rwxr-xr-x"},  {0640, L"rw-r-----"},  {0, L"---------"},
                 {04755, L"rwsr-xr-x"}, {02644, L"rw-r-Sr--"}, {01777, L"rwxrwxrwt"}};
    for (const auto& c : cases) EXPECT_EQ(permission_text(c.mode), c.text) << c.mode;

    struct Keep {
        std::uint32_t destination, source, result;
    } keeps[] = {{0644, 0755, 0755}, {0640, 0100, 0750}, {0755, 0644, 0644}, {0600, 0001, 0700}, {04711, 0644, 04600}};
    for (const auto& k : keeps) EXPECT_EQ(keep_executability(k.destination, k.source), k.result) << k.destination;
}

TEST(FileAttributes, ReplacingNamesAndIdsLogsWhatChanged) {
    LogCapture log;
    AttributeFields f;
    f.uid = 10;
    IvraFileAttributes attributes(f);
    EXPECT_THROW(attributes.replace_by_group_name(L"staff"), IvraIllegalStateException) << "no group id";
    attributes.replace_by_owner_name(L"alice");
    attributes.replace_by_owner_name(L"bob");
    attributes.replace_by_uid(20);
    EXPECT_EQ(attributes.fields().owner_name, "bob");
    EXPECT_EQ(attributes.get_flags(), attr::uid | attr::owner_name);
    EXPECT_EQ(attributes.get_uid(), 20u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(L":replace_by_owner_name replaced=null, by=alice.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(L":replace_by_owner_name replaced=alice, by=bob."));
    EXPECT_TRUE(lines[2].ends_with(L":replace_by_uid replaced=10, by=20."));
    EXPECT_TRUE(lines[0].starts_with(L"ivra::io::IvraFileAttributes:L"));

    f.gid = 5;
    IvraFileAttributes grouped(f);
    grouped.replace_by_group_name(L"staff");
    EXPECT_TRUE(log.lines().back().ends_with(L":replace_by_group_name replaced=(null), by=staff."));
}

}  // namespace
}  // namespace ivra
