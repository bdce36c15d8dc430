// What a local copy does with its destination, seen through the real programs: a file is never copied onto
// itself, folders end with the modes the copy keeps, backups go where the user names, and a temporary folder that
// cannot be used says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kyv::testing
