// What a local copy does with its destination, seen through the real programs: a file is never copied onto
// itself, folders end with the modes the copy keeps, backups go where the user names, and a temporary folder that
// cannot be used says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class CopyEngine : public ProgramTest {
  protected:
    std::string record() const { return content(dir / "_kyv.out"); }
    mode_t mode_of(const fs::path& relative) const {
        struct stat s {};
        EXPECT_EQ(::lstat((dir / relative).c_str(), &s), 0) << relative;
        return s.st_mode & 07777;
    }
};

// A file copied onto itself is refused and left as it was, small or large, in place or through a temporary file,
// also when it is reached through a hard link.
TEST_F(CopyEngine, AFileCopiedOntoItselfIsRefusedWhateverItsSize) {
    struct Row {
        const char* what;
        std::size_t size;
        std::vector<std::string> options;
        bool hard_link = false;
    } rows[] = {
        {"a small file", 6, {}},
        {"an empty file", 0, {}},
        {"a large file", 5u << 20, {}},
        {"a small file through a temporary file", 6, {"--config-option", "AtomicLikeSaving yes RAND NONE"}},
        {"a hard link of the source", 6, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string data(row.size, 'x');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
        fs::remove_all(dir / "f");
        fs::remove_all(dir / "g");
        put("f", data);
        std::string destination = "f";
        if (row.hard_link) {
            fs::create_hard_link(dir / "f", dir / "g");
            destination = "g";
        }
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"f", destination});
        const ProgramRun r = run("kyv", args);
        EXPECT_EQ(r.status, 90) << r.out << r.err;
        EXPECT_NE(r.err.find("Files are same (ident)"), std::string::npos) << r.err;
        EXPECT_TRUE(content(dir / "f") == data) << "the file changed";
        EXPECT_NE(record().find("NG A00D FT"), std::string::npos) << record();
    }
}

// A copy into a folder that it makes puts the source's contents there, empty folders too.
TEST_F(CopyEngine, EmptyFoldersLandBesideTheFiles) {
    put("s/a", "a");
    put("s/sub/b", "b");
    fs::create_directories(dir / "s/empty");
    fs::create_directories(dir / "s/sub/deeper");
    const ProgramRun r = run("kyv", {"-R", "s", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "d/a"), "a");
    EXPECT_EQ(content(dir / "d/sub/b"), "b");
    EXPECT_TRUE(fs::is_directory(dir / "d/empty"));
    EXPECT_TRUE(fs::is_directory(dir / "d/sub/deeper"));
    EXPECT_FALSE(fs::exists(dir / "d/s"));
}

// A backup goes to the folder the user names, beside the destination or anywhere, also for a destination that is a
// file; the replaced file then holds the new content.
TEST_F(CopyEngine, ABackupGoesToTheFolderTheUserNames) {
    const std::string elsewhere = (dir / "elsewhere").string();
    struct Row {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::string replaced;  // the destination file
        std::string backup;    // where its old content must be, "" for kyv's dated folder beside it
    } rows[] = {
        {"kyv -o BACKUP onto a file", "kyv", {"-o", "BACKUP", "new", "b1"}, "b1", ""},
        {"ksync -b with a folder beside a file", "ksync", {"-b", "--backup-dir=bk", "new", "b2"}, "b2", "bk/b2"},
        {"ksync -rb with an absolute folder",
         "ksync",
         {"-rb", "--backup-dir=" + elsewhere, "s/", "d"},
         "d/f",
         "elsewhere/f"},
    };
    put("s/f", "new content\n");
    put("new", "new content\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        put(row.replaced, "old\n");
        const auto before = fs::directory_iterator(dir);
        std::vector<fs::path> existing(fs::begin(before), fs::end(before));
        const ProgramRun r = run(row.program, row.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(content(dir / row.replaced), "new content\n");
        if (!row.backup.empty()) {
            EXPECT_EQ(content(dir / row.backup), "old\n");
            continue;
        }
        int found = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.is_directory() || std::find(existing.begin(), existing.end(), e.path()) != existing.end()) continue;
            EXPECT_EQ(content(e.path() / row.replaced), "old\n") << e.path();
            ++found;
        }
        EXPECT_EQ(found, 1) << "no backup folder beside the destination";
    }
}

// A folder for temporary files that does not exist fails the file with a reason the user sees, and the line names
// the folder.
TEST_F(CopyEngine, AMissingTemporaryFolderSaysWhy) {
    put("new", "new content\n");
    put("old", "old\n");
    const ProgramRun r = run("ksync", {"-T", "nowhere", "new", "old"});
    EXPECT_EQ(r.status, 23);
    EXPECT_NE(r.err.find("\"new\" failed : The directory for temporary files was not found (" +
                         (dir / "nowhere").string() + "). (NG A001)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(content(dir / "old"), "old\n");
    EXPECT_NE(record().find("NG A001 FT"), std::string::npos) << record();
}

}  // namespace
}  // namespace kyv::testing
