/*
 * Runs the log file, the output functions and console input against real files and descriptors.
 * The log tests write through LogFile, directly or behind a sink, then read the files back and
 * compare them byte for byte, rotated generations included. The output test redirects standard
 * output to a file to tell console text from file text. The console tests feed standard input
 * through a pipe and check that a decoded answer is wiped from its buffer.
 */
#include "runtime/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/fault.h"
#include "platform/piped_input.h"
#include "platform/temp_dir.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/output.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using kyv_test::TempDir;

// Binary mode keeps line ends as written. A file that cannot be opened gives an empty string, just
// as an empty file does, so absence has to be tested with exists().
std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Sends standard output to a file for one test.
class CapturedStdout {
  public:
    explicit CapturedStdout(std::string path) : path_(std::move(path)) {
        // The duplicate keeps the real standard output open while descriptor 1 points at the file;
        // the destructor copies it back and closes it.
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    ~CapturedStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    // Can be called while the redirection is still in place, and sees what has reached the
    // descriptor by then.
    std::string text() const { return content(path_); }

  private:
    std::string path_;
    int saved_ = -1;
};

TEST(LogFile, EntriesCarryTimeAndThreadAndLongLinesStayWhole) {
    TempDir dir;
    auto file = LogFile::open(text::from_system(dir / "app.log"));
    ASSERT_NE(file, nullptr);
    LogFileSink sink(*file);
    set_log_sink(&sink);
    const std::wstring long_text(5000, L'x');
    log_info(L"_kyv::Test", L"start %ls", std::wstring(L"caf\u00e9"));
    log_err(L"_kyv::Test", L"%ls", long_text);
    log_debug(L"_kyv::Test", L"not written at INFO");
    set_application_log_level(LogLevel::debug);
    log_debug(L"_kyv::Test", L"detail %d", 7);
    // A wide string for %d makes the formatting fail on purpose; the entry must still be written.
    log_info(L"_kyv::Test", L"bad %d", L"wrong type");
    set_application_log_level(LogLevel::info);
    // The sink and the file are locals of this test, so the log has to let go of them before they
    // are destroyed.
    reset_log_sink();

    std::istringstream lines(content(dir / "app.log"));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) read.push_back(line);
    // Six calls were made up to here, counting neither level change: start, the long line, the
    // dropped debug entry, detail and bad. The dropped one is absent, which leaves four lines.
    ASSERT_EQ(read.size(), 4u);
    const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-9a-f]{8}: )");
    for (const auto& line : read) EXPECT_TRUE(std::regex_search(line, head)) << line;
    EXPECT_TRUE(read[0].ends_with(": start caf\xC3\xA9"));
    EXPECT_TRUE(read[1].ends_with(": " + std::string(5000, 'x'))) << "a line over 2048 characters is written whole";
    // At debug level the entry also carries the class name and the source line number, which the
    // pattern leaves open.
    EXPECT_TRUE(std::regex_search(read[2], std::regex(R"(: _kyv::Test:L\d+:detail 7$)"))) << read[2];
    EXPECT_TRUE(read[3].ends_with(": bad %d")) << "a format that fails is written as it stands";
}

TEST(LogFile, RotatesBySizeKeepingNumberedGenerations) {
    TempDir dir;
    std::string base = dir / "size.log";
    auto file = LogFile::open(text::from_system(base));
    // Every line below is longer than 10 bytes ("first-line\n" is 11), so each write after the
    // first finds the file over the limit and moves it aside. After four writes the file holds the
    // fourth line, .1 the third and .2 the second, and the first is gone.
    file->set_rotation({.kind = LogRotation::Kind::size, .size_limit = 10, .backups = 2});
    for (const char* text : {"first-line\n", "second-line\n", "third-line\n", "fourth-line\n"}) {
        ASSERT_TRUE(file->write(text::from_utf8(text)));
    }
    EXPECT_EQ(content(base), "fourth-line\n");
    EXPECT_EQ(content(base + ".1"), "third-line\n");
    EXPECT_EQ(content(base + ".2"), "second-line\n");
    EXPECT_FALSE(exists(base + ".3")) << "the oldest generation was removed";

    auto fresh = LogFile::open(text::from_system(dir / "zero.log"));
    // With no backups the old content is dropped instead of renamed: the 6 bytes of the first
    // write exceed 4, so the second starts from an empty file.
    fresh->set_rotation({.kind = LogRotation::Kind::size, .size_limit = 4, .backups = 0});
    fresh->write(L"12345\n");
    fresh->write(L"678\n");
    EXPECT_EQ(content(dir / "zero.log"), "678\n");
    EXPECT_FALSE(exists(dir / "zero.log.1"));
}

TEST(LogFile, RotatesWhenTheDatePeriodChanges) {
    TempDir dir;
    std::string base = dir / "date.log";
    std::ofstream(base) << "old entry\n";
    // The file was last written in an earlier minute: its first write of now moves it aside.
    const timespec past[2] = {{1577934240, 0}, {1577934240, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, base.c_str(), past, 0), 0);
    std::time_t when = 1577934240;
    // The expected suffix is computed in local time from the same instant as the file's timestamp,
    // so the test holds in any time zone.
    std::tm local{};
    localtime_r(&when, &local);
    std::string period = text::to_utf8(*rotation_period(L"yyyy-MM-dd-HH-mm", local));

    auto file = LogFile::open(text::from_system(base));
    file->set_rotation({.kind = LogRotation::Kind::date, .date_pattern = L"yyyy-MM-dd-HH-mm"});
    file->write(L"new entry\n");
    EXPECT_EQ(content(base + "." + period), "old entry\n");
    EXPECT_EQ(content(base), "new entry\n");
    // A pattern of the year alone is refused when the rotation is set, not at a later write.
    EXPECT_THROW(file->set_rotation({.kind = LogRotation::Kind::date, .date_pattern = L"yyyy"}),
                 IvraIllegalArgumentException);

    struct Case {
        std::wstring pattern, period;
    } cases[] = {{L"yyyy-MM", L"2021-03"},
                 {L"yyyy-MM-dd", L"2021-03-04"},
                 {L"yyyy-MM-dd-HH", L"2021-03-04-05"},
                 {L"yyyy-MM-dd-HH-mm", L"2021-03-04-05-06"}};
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so these values stand for 4 March 2021, 05:06.
    t.tm_year = 121, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 5, t.tm_min = 6;
    for (const auto& c : cases) EXPECT_EQ(rotation_period(c.pattern, t), c.period);
}

TEST(LogFile, FailedRotationIsReportedAndDisabled) {
    TempDir dir;
    std::string base = dir / "fail.log";
    auto file = LogFile::open(text::from_system(base));
    file->set_rotation({.kind = LogRotation::Kind::size, .size_limit = 5, .backups = 1});
    // These 7 bytes exceed the limit of 5, so the next write is the one that tries to rename the
    // file.
    file->write(L"123456\n");
    {
        // The fault lasts for this block only. EACCES is 13 on Linux, the number expected in the
        // report below.
        platform::ScopedFault fault(platform::Call::rename, EACCES);
        file->write(L"second\n");
    }
    // Renaming works again here and the file is still over its limit, so an enabled rotation would
    // move it. That "third" lands in the same file shows the rotation stayed off.
    file->write(L"third\n");
    std::string text = content(base);
    EXPECT_TRUE(text.starts_with("123456\n")) << text;
    // The report goes into the log file itself, ahead of the entry whose write set off the
    // rotation, and that entry is not lost.
    EXPECT_NE(text.find(": Log rotation was failed and the rotation will be disabled (err=13).\nsecond\nthird\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(exists(base + ".1"));
}

TEST(Output, SinksWriteFilesOrTheConsole) {
    TempDir dir;
    // Declared after the directory so that it is destroyed first, giving standard output back
    // before its file is removed.
    CapturedStdout out(dir / "stdout");
    output_println(nullptr, L"_kyv::Test", L"TARGET %ls", std::wstring(L"/x"));
    // Progress text starts with a carriage return and has no line end, so the next call supplies
    // the newline.
    output_print_progress(nullptr, L"_kyv::Test", L"%d%%", 50);
    output_print(nullptr, L"_kyv::Test", L"\n");
    log_info(L"_kyv::Test", L"to the console %d", 1);
    log_debug(L"_kyv::Test", L"dropped");
    set_console_log_muted(true);
    log_info(L"_kyv::Test", L"muted");
    set_console_log_muted(false);

    std::string record = dir / "record.out";
    // The old content shows whether opening the default output truncates: "stale" must not survive
    // the first open.
    std::ofstream(record) << "stale\n";
    ASSERT_TRUE(output_open_default(text::from_system(record)));
    output_println(nullptr, L"_kyv::Test", L"EXIT %d", 0);
    // A second open that truncated again would lose "EXIT 0", which the comparison below expects
    // to find.
    ASSERT_TRUE(output_open_default(text::from_system(record))) << "the same path is kept";
    output_println(nullptr, L"_kyv::Test", L"%ls", std::wstring(3000, L'y'));
    output_close_default();
    output_println(nullptr, L"_kyv::Test", L"console again");
    EXPECT_EQ(content(record), "EXIT 0\n" + std::string(3000, 'y') + "\n");
    EXPECT_EQ(out.text(), "TARGET /x\n\r50%\nto the console 1\nconsole again\n");

    auto sink = output_open(text::from_system(dir / "primary"));
    ASSERT_NE(sink, nullptr);
    // From here output_println writes to both files, while output_println_primary leaves the
    // secondary out.
    sink->set_secondary(LogFile::open(text::from_system(dir / "secondary")));
    output_println(sink.get(), L"_kyv::Test", L"both");
    output_println_primary(sink.get(), L"_kyv::Test", L"primary only");
    output_println_primary(nullptr, L"_kyv::Test", L"nowhere");
    EXPECT_EQ(content(dir / "primary"), "both\nprimary only\n");
    EXPECT_EQ(content(dir / "secondary"), "both\n");
    EXPECT_EQ(output_open(text::from_system(dir / "missing/dir/file")), nullptr);
}

}  // namespace
}  // namespace ivra

namespace ivra {
namespace {

TEST(Console, AnswersAreLinesOfAtMost99CharactersAndEndOfInputIsNone) {
    // With a limit of 99, these 150 characters come back as two answers, of 99 and 51.
    const std::string long_answer(150, 'n');
    kyv_test::PipedInput input("y\r\np\xC3\xA4ss\n" + long_answer + "\n");
    // Without closing the writing end, the last read would wait for more input instead of seeing
    // its end.
    input.close_writer();
    EXPECT_EQ(console_read_line(), L"y");
    EXPECT_EQ(console_read_line(true), L"p\u00e4ss");
    // The rest of a longer line stays in standard input and is the next answer.
    EXPECT_EQ(console_read_line(), std::wstring(console_answer_limit, L'n'));
    EXPECT_EQ(console_read_line(), std::wstring(150 - console_answer_limit, L'n'));
    EXPECT_EQ(console_read_line(), std::nullopt);
}

TEST(Console, ADecodedAnswerLeavesItsBytesWiped) {
    std::string bytes;
    bytes.reserve(64);
    // The literal is split because "c" is a hex digit: written together, \xA9c would be read as
    // one longer escape.
    bytes =
        "s\xC3\xA9"
        "cret";
    // Taken before the call so the old buffer can be inspected once the string is empty. The
    // reserve above leaves room beyond the text, so the unused tail is compared as well.
    const char* room = bytes.data();
    const std::size_t capacity = bytes.capacity();
    EXPECT_EQ(decode_wiping(bytes), L"s\u00e9cret");
    EXPECT_TRUE(bytes.empty());
    // This must stop the test on a mismatch: if the string had given up its buffer, the next line
    // would read freed memory.
    ASSERT_EQ(bytes.data(), room);
    EXPECT_EQ(std::string_view(room, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace ivra
