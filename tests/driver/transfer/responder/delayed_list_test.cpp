// The delayed-delete list: a private new file in its own folder, read back once and removed; a line whose lengths
// run past its record is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/transfer/responder/sync_file.h"
#include "runtime/exception.h"
#include "runtime/security/key_codec.h"
#include "runtime/text.h"

namespace kyv_test {
namespace {

namespace fs = std::filesystem;
using kyv::driver::transfer::responder::KyvdrTransferDelayedDeleteFiles;
using kyv::driver::transfer::responder::KyvdtrSyncFile;

struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kyv-list-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        path = pattern;
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(DelayedDeleteList, IsPrivateAndReplacesWhatLiesInItsPlace) {
    Folder folder;
    const fs::path dir = folder.path / "home/.kyv";
    const fs::path list = dir / (".sync.delayed_delete." + std::to_string(::getpid()));
    const fs::path target = folder.path / "target";
    std::ofstream(target) << "keep";
    fs::create_directories(dir);
    // Something already at the list's name (here a link elsewhere) is replaced, never written through.
    fs::create_symlink(target, list);
    {
        KyvdrTransferDelayedDeleteFiles files(ivra::text::from_utf8(dir.string()), true);
        EXPECT_EQ(mode_of(list), 0600);
        EXPECT_FALSE(fs::is_symlink(list));
        KyvdtrSyncFile entry(L"/d/x", 0x80000001, L"./x");
        files.append(entry);
        files.switch_to_reading();
        auto back = files.next();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->relative_path, L"./x");
        EXPECT_EQ(files.next(), nullptr);
        EXPECT_FALSE(fs::exists(list));
    }
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");

    const fs::path made = folder.path / "new/.kyv";
    KyvdrTransferDelayedDeleteFiles fresh(ivra::text::from_utf8(made.string()), true);
    EXPECT_EQ(mode_of(made), 0700);
}

TEST(DelayedDeleteList, LengthsPastTheRecordAreRefused) {
    // seq, state, 0, reason, then a path length of 200 with only 2 bytes behind it.
    const std::uint8_t record[] = {1, 0, 0, 0x80, 18, 0, 0x0C, 0x2C, 200, 0, 'a', 'b', 0, 0};
    const std::string line = ivra::detail::base64_encode(ivra::ByteView(record, sizeof record)) + "\r\n";
    std::stringstream in(line);
    EXPECT_THROW(KyvdtrSyncFile::create_inst_by_import(in), ivra::IvraStdException);
}

}  // namespace
}  // namespace kyv_test
