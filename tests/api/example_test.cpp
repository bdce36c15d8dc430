// The example of docs/library.md copies a tree and reports its result.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/temp_dir.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

TEST(LibraryExample, CopiesATreeAndEndsWithStatusZero) {
    kyv_test::TempDir dir;
    fs::create_directories(dir / "src/sub");
    std::ofstream(dir / "src/sub/f.txt") << "data";
    fs::create_directories(dir / "dst");
    const char* bin = std::getenv("KYV_BIN");
    const std::string program = std::string(bin ? bin : "bin") + "/kyv_library_example";
    const std::string command = "cd '" + dir.path() + "' && '" + program + "' src dst > out.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream copied(dir / "dst/src/sub/f.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "data");
    std::ifstream out(dir / "out.txt");
    const std::string text{std::istreambuf_iterator<char>(out), {}};
    EXPECT_NE(text.find("exit 0 reason 0000"), std::string::npos) << text;
}

}  // namespace
}  // namespace kyv
