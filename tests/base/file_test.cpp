#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/unique_file.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

class TempDir : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv_file.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::wstring at(std::string_view name) const { return ivra::text::from_system(dir + "/" + std::string(name)); }
    void touch(std::string_view name) const { std::ofstream(dir + "/" + std::string(name)) << "x"; }
    std::string dir;
};

using KyvFileTest = TempDir;

TEST_F(KyvFileTest, BrokenLinksAndDevices) {
    touch("file");
    fs::create_symlink(dir + "/file", dir + "/good");
    fs::create_symlink(dir + "/absent", dir + "/dangling");
    EXPECT_TRUE(KyvFile::create(at("dangling"))->is_broken_symlink());
    EXPECT_FALSE(KyvFile::create(at("good"))->is_broken_symlink());
    EXPECT_FALSE(KyvFile::create(at("absent"))->is_broken_symlink());

    auto file = KyvFile::create(at("file"));
    EXPECT_TRUE(file->resides_in_device_of(*KyvFile::create(at("good"))));
    EXPECT_TRUE(file->resides_in_device_of(*KyvFile::create(at("dangling"))));
    EXPECT_FALSE(file->resides_in_device_of(*KyvFile::create(at("absent"))));
    // procfs is another file system than the temporary folder: the one-file-system option must stop there.
    EXPECT_FALSE(file->resides_in_device_of(*KyvFile::create(L"/proc/self")));
}

struct OnlyName : KyvFilenameFilter {
    std::wstring wanted;
    int asked = 0;
    bool accept(const KyvFile&, const std::wstring& name) override {
        ++asked;
        return name == wanted;
    }
};

TEST_F(KyvFileTest, FilteredIteration) {
    for (const char* name : {"a", "b", "c"}) touch(name);
    auto folder = KyvFile::create(ivra::text::from_system(dir));
    OnlyName filter;
    filter.wanted = L"b";
    folder->reset_dir_it(&filter);
    EXPECT_TRUE(folder->has_next_file());
    EXPECT_TRUE(folder->has_next_file());  // asking twice skips nothing
    auto entry = folder->next_file();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->get_name(), L"b");
    EXPECT_EQ(entry->get_parent_file()->get_path(), ivra::text::from_system(dir));
    EXPECT_FALSE(folder->has_next_file());
    EXPECT_EQ(folder->next_file(), nullptr);
    EXPECT_EQ(filter.asked, 3);
    folder->reset_dir_it();
    int all = 0;
    while (auto e = folder->next_file()) ++all;
    EXPECT_EQ(all, 3);
    folder->finish_dir_it();
}

TEST_F(KyvFileTest, WrappersWithoutAFile) {
    KyvFile empty(std::nullopt);
    auto clone = empty.clone();
    EXPECT_THROW(clone->get_path(), ivra::IvraIllegalStateException);
    try {
        KyvFile copy(empty);
        ADD_FAILURE();
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The given input file is illegal state.");
    }
    try {
        empty.get_file();
        ADD_FAILURE();
    } catch (const ivra::IvraIllegalStateException& e) {
        EXPECT_EQ(e.message(), L"No file is loaded yet.");
    }
    auto real = KyvFile::create(at("x"));
    EXPECT_THROW(real->equals(empty), ivra::IvraIllegalArgumentException);
    EXPECT_TRUE(real->equals(*KyvFile::clone_of(*real)));
}

using UniqueFile = TempDir;

TEST_F(UniqueFile, ClaimsANameOnceAndMakesItsFolder) {
    std::wstring folder = at("made/for/runs");
    std::wstring first, second;
    // Two calls within one millisecond give the same name: the second finds it taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::remove_all(dir + "/made");
        first = KyvuUniqueFileGenerator::generate(folder, L"run.", L".out", L"tests", false);
        second = KyvuUniqueFileGenerator::generate(folder, L"run.", L".out", L"tests", false);
        if (second.empty()) break;
    }
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(std::regex_match(ivra::text::to_utf8(first),
                                 std::regex("run\\.\\d{8}_\\d{6}_\\d{3}\\." + std::to_string(getpid()) + "\\.out")))
        << ivra::text::to_utf8(first);
    EXPECT_TRUE(fs::is_regular_file(ivra::text::to_utf8(folder) + "/" + ivra::text::to_utf8(first)));

    std::wstring locked = KyvuUniqueFileGenerator::generate(folder, L"lk.", L"", L"tests", true);
    ASSERT_FALSE(locked.empty());
    EXPECT_FALSE(locked.ends_with(L".lock"));
    auto on_disk = ivra::text::to_utf8(folder) + "/" + ivra::text::to_utf8(locked) + ".lock";
    auto perms = fs::status(on_disk).permissions();
    EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);

    touch("blocker");
    try {
        KyvuUniqueFileGenerator::generate(at("blocker/sub"), L"p", L"", L"the callback", false);
        ADD_FAILURE();
    } catch (const ivra::IvraIOException& e) {
        EXPECT_EQ(e.message(),
                  L"Creating a parent directory for the callback was failed (dir=" + at("blocker/sub") + L").");
    }
}

TEST(UniqueFileName, PadsEveryField) {
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    EXPECT_EQ(KyvuUniqueFileGenerator::compose_name(L"run.", local, 5, 4242, L".out"),
              L"run.20240102_070809_005.4242.out");
}

}  // namespace
}  // namespace kyv
