/*
 * Checks the path, directory, mode and attribute helpers of KyvdUtility. The helpers that only
 * compute are run over tables of inputs and expected results, while the others work on real files
 * in a TempDir made for the test. The attribute tests share one path: write a file, set its mode
 * with chmod, encode AttributeFields into a byte record, hand that record to the helper and read
 * the outcome back with stat. The explicit chmod matters because the mode of a newly created file
 * depends on the umask of the process.
 */
#include "driver/utility.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

#include "base/exception.h"
#include "base/file.h"
#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "platform/temp_dir.h"
#include "runtime/file_attributes.h"
#include "runtime/text.h"

namespace kyv {
namespace {

TEST(DriverUtility, PathsUnderADirectoryTree) {
    struct Case {
        const wchar_t* root;
        const wchar_t* path;
        bool included;
    };
    // A match has to end at a separator, so /data does not take in /database, though it does
    // include itself. The comparison is case-sensitive, and a root written with a trailing slash
    // does not match even a path below it.
    const Case cases[] = {{L"/data", L"/data/x", true},  {L"/data", L"/database", false}, {L"/data", L"/data", true},
                          {L"/data", L"/Data/x", false}, {L"/data/", L"/data/x", false},  {L"/data", L"/dat", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(KyvdUtility::include_path_under_dir_tree(c.path, c.root), c.included) << c.root << " " << c.path;
    }
}

TEST(DriverUtility, ResolvingAndEmptyDirectories) {
    kyv_test::TempDir dir;
    const auto base = ivra::text::from_utf8(dir.path());
    // An absolute path does not need the base, so an empty one is accepted here; the same empty
    // base makes a relative path throw below.
    EXPECT_EQ(KyvdUtility::resolve_under_base_dir(L"/abs", L"")->get_path(), L"/abs");
    EXPECT_EQ(KyvdUtility::resolve_under_base_dir(L"rel", base)->get_path(), base + L"/rel");
    try {
        KyvdUtility::resolve_under_base_dir(L"rel", L"");
        FAIL();
    } catch (const KyvdException& e) {
        EXPECT_TRUE(e.is_aborted());
    }
    auto folder = KyvFile::create(base);
    EXPECT_TRUE(KyvdUtility::is_empty_directory(*folder));
    // A dot file counts as content. The same folder object is asked again, so the answer has to
    // follow the directory as it is now.
    std::ofstream(dir / ".hidden") << "x";
    EXPECT_FALSE(KyvdUtility::is_empty_directory(*folder));
    auto missing = KyvFile::create(base + L"/missing");
    // A directory that does not exist is reported as not empty, without an exception, so false
    // does not prove that there are entries.
    EXPECT_FALSE(KyvdUtility::is_empty_directory(*missing));
}

// Fills in one clause with a single operator and leaves the other fields at their defaults. Both
// who and perms are masks over the nine permission bits: 0700 selects the user, and 0111 is x for
// every class.
KyvuUnixModeModifier modifier(std::uint16_t flags, std::uint16_t who, std::uint8_t op, std::uint16_t perms) {
    KyvuUnixModeModifier m;
    m.type_flags = flags;
    m.who = who;
    m.ops[0] = op;
    m.perms = perms;
    return m;
}

TEST(DriverUtility, ModeModifiers) {
    using M = KyvuUnixModeModifier;
    struct Case {
        KyvuUnixModeModifier modifier;
        std::uint32_t mode;
        bool directory;
        std::uint32_t expected;
    };
    // With a who mask, only the permission bits inside it count: u+x adds 0111 & 0700 = 0100, so
    // 0644 becomes 0744, and go-w clears 0222 & 0077 = 0022, so 0666 becomes 0644. A who of 0
    // stands for a clause that names no class. For g=u the user digit 6 of 0640 is repeated in the
    // group place, giving 0660.
    const Case cases[] = {
        {modifier(0, 0700, M::op_add, 0111), 0644, false, 0744},                    // u+x
        {modifier(0, 0077, M::op_remove, 0222), 0666, false, 0644},                 // go-w
        {modifier(0, 0, M::op_assign, 0444), 0777, false, 0444},                    // a=r
        {modifier(M::conditional_execute, 0077, M::op_add, 0), 0644, false, 0644},  // go+X without x
        {modifier(M::conditional_execute, 0077, M::op_add, 0), 0744, false, 0755},  // go+X with x
        {modifier(M::directories_only, 0, M::op_assign, 0), 0644, false, 0644},     // D... on a file
        {modifier(M::files_only, 0, M::op_assign, 0), 0755, true, 0755},            // F... on a directory
        {modifier(M::copy_user, 0070, M::op_assign, 0), 0640, false, 0660},         // g=u
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KyvdUtility::apply_mod_modifier(c.mode, c.modifier, c.directory, 0), c.expected)
            << std::oct << c.mode << " -> " << c.expected;
    }
    // The operator value 3 has to be refused with an exception, not passed over with the mode
    // unchanged.
    auto bad = modifier(0, 0, 3, 0);
    EXPECT_THROW(KyvdUtility::apply_mod_modifier(0644, bad, false, 0), ivra::IvraIllegalArgumentException);
}

TEST(DriverUtility, AChmodKeepsTheTimesOfTheReceivedAttributes) {
    kyv_test::TempDir dir;
    const auto path = dir / "f";
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), 0600);
    ivra::AttributeFields fields;
    // 0100000 is the regular-file type bit; the permissions in the record are 0644, unlike the
    // 0600 on disk.
    fields.mode = 0100644;
    fields.mtime = ivra::FileTime{1000000000, 0};
    const auto record = ivra::IvraFileAttributes(fields).to_bytes();

    const auto list = KyvuUnixModeModifiersParser::parse(L"u+x");
    AttributeApplyOptions options;
    options.mode = true;
    options.mt = true;
    bool applied = false;
    const auto file = KyvFile::create(ivra::text::from_utf8(path));
    KyvdUtility::mod_fattr(*file, ivra::attr::posix_type, record, options, KyvuUnixOwnerMapList{},
                           KyvuUnixGroupMapList{}, false, list, false, applied);
    EXPECT_TRUE(applied);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The modifier works on the mode of the record: 0644 with u+x is 0744, whereas the 0600 on
    // disk would have given 0700.
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(DriverUtility, OnlyTheSelectedAttributesAreApplied) {
    kyv_test::TempDir dir;
    const auto path = dir / "f";
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), 0600);
    ivra::AttributeFields fields;
    fields.mode = 0100640;
    fields.mtime = ivra::FileTime{1000000000, 0};
    const auto record = ivra::IvraFileAttributes(fields).to_bytes();
    AttributeApplyOptions options;
    options.ts = true;  // times, not the mode
    // Starts as true so that the false expected below can only have been set by the call.
    bool applied = true;
    const auto file = KyvFile::create(ivra::text::from_utf8(path));
    KyvdUtility::mod_fattr(*file, ivra::attr::posix_type, record, options, KyvuUnixOwnerMapList{},
                           KyvuUnixGroupMapList{}, false, KyvuUnixModeModifierList{}, false, applied);
    // The modification time is written and the flag is still false, so it must not be read as
    // "something changed".
    EXPECT_FALSE(applied);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(DriverUtility, AReadOnlyRecordMakesTheFileReadOnly) {
    kyv_test::TempDir dir;
    for (const auto& [mode, read_only] : {std::pair{0100444, true}, std::pair{0100644, false}}) {
        // The name is the mode in decimal, 33060 for 0100444 and 33188 for 0100644, which gives
        // each case its own file.
        const auto path = dir / std::to_string(mode);
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), 0644);
        ivra::AttributeFields fields;
        fields.mode = static_cast<std::uint16_t>(mode);
        const auto record = ivra::IvraFileAttributes(fields).to_bytes();
        KyvdUtility::mod_win32_readonly(*KyvFile::create(ivra::text::from_utf8(path)), ivra::attr::posix_type, record);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Read-only means that no class has a write bit: the 0444 record takes the owner's w from
        // the 0644 file, and the 0644 record leaves it there.
        EXPECT_EQ((st.st_mode & 0222) == 0, read_only) << std::oct << mode;
    }
}

}  // namespace
}  // namespace kyv
