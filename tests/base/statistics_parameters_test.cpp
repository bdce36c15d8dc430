/*
 * Checks how the output path for statistics is put together from a base path, a prefix, a suffix
 * and a category such as transport.tcp. The base path names either a file, to which the category
 * is appended, or a directory, in which a prefixed name is formed. Asking for a path also creates
 * the directory it needs, so the tests work inside a temporary directory.
 */
#include "base/statistics_parameters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

class StatisticsParameters : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it made over the X characters, so the pattern must be a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "kyv_stat.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = ivra::text::from_system(pattern);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // tear-down.
        fs::remove_all(ivra::text::to_system(dir), ignored);
    }
    std::wstring dir;
};

TEST_F(StatisticsParameters, OutputPathNamesAFile) {
    KyvuStatisticsRecorderDefaultParameters parameters(dir + L"/stats/run.csv", false, L"");
    EXPECT_EQ(parameters.get_output_path(L"transport.tcp", false), dir + L"/stats/run.csv.transport.tcp");
    EXPECT_TRUE(fs::is_directory(ivra::text::to_system(dir + L"/stats")));
    parameters.suffix = L"s1";
    EXPECT_EQ(parameters.get_output_path(L"transport.tcp", false), dir + L"/stats/run.csv.transport.tcp.s1");
    // With true as the second argument the suffix is left out, although s1 is still set.
    EXPECT_EQ(parameters.get_output_path(L"application", true), dir + L"/stats/run.csv.application");
    auto copy = parameters.clone();
    EXPECT_EQ(copy->get_output_path(L"transport.ws1", false), dir + L"/stats/run.csv.transport.ws1.s1");
}

TEST_F(StatisticsParameters, OutputPathNamesADirectoryWithThePrefix) {
    KyvuStatisticsRecorderDefaultParameters parameters(dir + L"/logs", true, L"p");
    EXPECT_EQ(parameters.get_output_path(L"application", true), dir + L"/logs/p.statistics.application");
    EXPECT_TRUE(fs::is_directory(ivra::text::to_system(dir + L"/logs")));

    // The temporary stream closes at the end of the statement, leaving a regular file where a
    // parent directory would have to be made.
    std::ofstream(ivra::text::to_system(dir + L"/blocked")) << "a file";
    KyvuStatisticsRecorderDefaultParameters blocked(dir + L"/blocked/sub/run.csv", false, L"");
    try {
        blocked.get_output_path(L"transport.tcp", false);
        ADD_FAILURE();
    } catch (const ivra::IvraIOException& e) {
        EXPECT_EQ(e.message(), L"Creating a parent directory for statistics as a file was failed.");
    }
}

// This suite has its own name because GoogleTest does not let TEST and TEST_F share one.
TEST(StatisticsParametersDefault, CurrentDirectoryNames) {
    EXPECT_EQ(KyvuStatisticsRecorderDefaultParameters().get_output_path(L"transport.tcp", false),
              L"./_kyv.statistics.transport.tcp");
    EXPECT_EQ(KyvuStatisticsRecorderDefaultParameters(L"", true, L"p").get_output_path(L"transport.zulk", false),
              L"./p.statistics.transport.zulk");
}

}  // namespace
}  // namespace kyv
