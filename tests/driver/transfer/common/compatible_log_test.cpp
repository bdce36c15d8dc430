#include "driver/transfer/common/compatible_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "capture_console.h"

namespace kyv::driver::transfer::log {
namespace {

using Logger = KyvdTransferVarskCompatibleLogger;

TEST(CompatibleLog, InfoWords) {
    struct Case {
        std::uint64_t start;
        const wchar_t* words;
        std::uint64_t mask;
    } cases[] = {
        {0, L"progress2", 0xC00},
        {0, L"PROGRESS", 0x400},
        {0xC00, L"progress0", 0},
        {0, L"v", 0x2412E},
        {0, L"vv", 0x273EF},
        {0, L"vvv", 0x273EF},  // three or more "-v" as two
        {0, L"all,skip0", 0x3DFFF},
        {0x2000, L"none", 0x2000},
        {0, L"stats3", 0x1C000},
        {0x1C000, L"stats0", 0},
        {0, L"flist2,name,progress,", 0x518},
        {0, L"unknown", 0},
        {0, L"name2,name0", 0},
        {0, L"all1", 0x255AF},
        {0, L"backup,copy1,mount,remove,symsafe1", 0x21083},
    };
    for (const Case& c : cases) EXPECT_EQ(Logger::parse_info_flags(c.start, c.words), c.mask) << c.words;
}

TEST(CompatibleLog, CategoriesAndQuiet) {
    CaptureConsole console;
    Logger::log(0, 0, L"before any logger");  // no logger yet: nothing
    Logger::create({.info_mask = info::name | info::deletions});
    Logger::log(info::name, 0, L"name %ls", L"50%off");
    Logger::log(info::progress, 0, L"not wanted");
    Logger::log(info::name | info::progress, 0, L"needs both");
    Logger::log(0, 0, L"error");
    Logger::progress(true, 0, 0, L"unconditional progress prints nothing");
    Logger::create({.quiet = true, .info_mask = info::name});
    Logger::log(info::name, 0, L"quiet");
    Logger::log(0, 0, L"still shown");
    Logger::destroy();
    ASSERT_EQ(console.entries.size(), 3u);
    EXPECT_EQ(console.entries[0].text, L"name 50%off");
    EXPECT_FALSE(console.entries[0].to_stderr);
    EXPECT_EQ(console.entries[1].text, L"error");
    EXPECT_TRUE(console.entries[1].to_stderr);
    EXPECT_EQ(console.entries[2].text, L"still shown");
}

class CompatibleLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path =
            std::filesystem::temp_directory_path() / ("kyv-clog-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        Logger::destroy();
        std::filesystem::remove(path);
    }
    std::string contents() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path path;
};

TEST_F(CompatibleLogFile, WritesDatedLinesAndKeepsLongOnes) {
    CaptureConsole console;
    ASSERT_TRUE(Logger::create({.info_mask = info::progress, .log_file = path.wstring()}));
    Logger::progress(true, info::progress, 0, L"drawn only");
    Logger::progress_final(info::progress, 0, L"final %d", 7);
    const std::wstring long_text(3000, L'x');
    Logger::log(0, 0, L"%ls", long_text);
    Logger::destroy();
    const std::string text = contents();
    const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[\d+\] final 7\n\d{4}/.{14} \[\d+\] x{3000}\n)");
    EXPECT_TRUE(std::regex_match(text, dated)) << text.substr(0, 200);
    ASSERT_EQ(console.entries.size(), 3u);
    EXPECT_EQ(console.entries[1].draw, TransferConsole::Draw::final);
    EXPECT_EQ(console.entries[2].text.size(), 3000u);
}

TEST_F(CompatibleLogFile, AnUnopenableFileKeepsTheConsole) {
    CaptureConsole console;
    EXPECT_FALSE(Logger::create({.info_mask = info::name, .log_file = L"/nonexistent-dir/x.log"}));
    ASSERT_EQ(console.entries.size(), 1u);
    EXPECT_TRUE(console.entries[0].to_stderr);
    EXPECT_NE(console.entries[0].text.find(L"/nonexistent-dir/x.log"), std::wstring::npos);
    Logger::log(info::name, 0, L"still here");
    Logger::progress_final(info::progress | info::name, 0, L"not wanted");
    EXPECT_TRUE(Logger::create({.info_mask = info::name, .log_file = L"-"}));
    Logger::log(0, 0, L"error");
    ASSERT_EQ(console.entries.size(), 3u);
    EXPECT_EQ(console.entries[1].text, L"still here");
    EXPECT_EQ(console.entries[2].text, L"error");
}

TEST(CompatibleLog, ExpandsOutputFormatsInOnePass) {
    const std::uint8_t changes[12] = {0x80, 0, 0, 2, 2, 2, 15, 15, 15, 15, 15, 15};
    const std::uint8_t checksum[] = {0xAB, 0x01};
    OutFormatEntry entry{.operation = L"send",
                         .user_text = L"me",
                         .name = L"50%off %n\tx",
                         .link_target = L"target",
                         .length = 1234,
                         .transferred = 99,
                         .mode = 0644,
                         .uid = 70000,
                         .gid = 4000000000u,
                         .mtime = 0,
                         .checksum = checksum,
                         .changes = changes};
    EXPECT_EQ(Logger::expand_out_format(L"%o %n %l %b %i %C %L %u %U %G %B", entry),
              L"send 50%off %n?x 1234 99 <fcst...... ab01 -> target me 70000 4000000000 rw-r--r--");
    EXPECT_EQ(Logger::expand_out_format(L"plain 100%% %z %", entry), L"plain 100%% %z %");
    entry.length = -1;
    entry.transferred = -1;
    entry.link_target.reset();
    entry.checksum = {};
    EXPECT_EQ(Logger::expand_out_format(L"[%l][%b][%L][%C]", entry), L"[][][][]");
    EXPECT_EQ(Logger::expand_out_format(L"%M", entry).size(), 19u);
    EXPECT_EQ(Logger::expand_out_format(L"%p", entry).find_first_not_of(L"0123456789"), std::wstring::npos);

    EXPECT_TRUE(Logger::is_plain_out_format(L"%n %l"));
    EXPECT_FALSE(Logger::is_plain_out_format(L""));
    EXPECT_FALSE(Logger::is_plain_out_format(L"%n %b"));
    EXPECT_FALSE(Logger::is_plain_out_format(L"%i"));
}

TEST(CompatibleLog, Itemizes) {
    struct Case {
        bool dir, link, dev, spec;
        std::vector<std::uint8_t> changes;
        const wchar_t* summary;
    } cases[] = {
        {false, false, false, false, {0x80, 0, 0, 2, 2, 2, 15, 15, 15, 15, 15, 15}, L"<fcst......"},
        {true, false, false, false, {0x80, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, L"cd+++++++++"},
        {false, true, false, false, {0x80, 0, 0, 15, 15, 3, 2, 2, 2, 3, 2, 2}, L"cL..Tpogn ax"},
        {false, false, true, false, {0x80, 0, 0, 7, 15, 15, 15, 15, 15, 4, 15, 15}, L"cD?.....b.."},
        {false, false, false, true, {0x80, 0, 0, 15, 15, 15, 15, 15, 15, 15, 15, 15}, L"cS........."},
        {false, false, false, false, {0x00, 0, 0, 2, 2, 2, 15, 15, 15, 15, 15, 15}, L""},
        {false, false, false, false, {0x80, 0, 0}, L""},
    };
    for (const Case& c : cases) {
        std::wstring expected(c.summary);
        std::erase(expected, L' ');
        EXPECT_EQ(Logger::itemize(c.dir, c.link, c.dev, c.spec, c.changes), expected);
    }
}

}  // namespace
}  // namespace kyv::driver::transfer::log
