/*
 * Checks two readers of outside data: the list of paths taken from a text stream or file, and the
 * analysis record that is built into bytes and parsed back. The path list is consumed by asking
 * has_next_path before next_path, since reading past the end raises an exception. The record tests
 * pin the byte layout from both directions, first by building and reloading it, then by loading
 * hand-made records, good and bad.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/transfer/session/file_analysis_info.h"
#include "driver/transfer/session/files_from_file.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer::session {
namespace {

std::vector<std::wstring> paths_of(const std::string& content) {
    std::istringstream in(content);
    KyvdTransferFilesFromFile list(in);
    std::vector<std::wstring> paths;
    while (list.has_next_path()) paths.push_back(list.next_path());
    return paths;
}

TEST(FilesFromFile, LinesBecomeRelativePaths) {
    using P = std::vector<std::wstring>;
    const std::string long_line(300, 'x');
    struct Case {
        std::string content;
        P paths;
    };
    // One leading slash or backslash is removed, so //two keeps its second slash, and a line left
    // empty yields no path. CR and LF each end a line, the last line needs no ending, and blanks
    // are kept. The NUL case passes the length 8, because the plain constructor would stop at the
    // NUL.
    const Case cases[] = {
        {"/a\r\n\r\nb\r\n", P{L"a", L"b"}},
        {"/\n", P{}},
        {"", P{}},
        {"a\rb\nlast", P{L"a", L"b", L"last"}},
        {"\\win\n//two\n", P{L"win", L"/two"}},
        {" blank \n", P{L" blank "}},
        {long_line + "\n", P{std::wstring(300, L'x')}},
        {std::string("ab\0cd\nef", 8), P{L"ab", L"ef"}},  // a NUL ends its piece
        {"\xC3\xA9t\xC3\xA9\n", P{L"\u00E9t\u00E9"}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths_of(c.content), c.paths) << c.content;
}

TEST(FilesFromFile, NextPathPastTheEndRaises) {
    std::istringstream in("one\n");
    KyvdTransferFilesFromFile list(in);
    ASSERT_TRUE(list.has_next_path());
    EXPECT_EQ(list.next_path(), L"one");
    EXPECT_THROW(list.next_path(), ivra::IvraIllegalStateException);
}

TEST(FilesFromFile, OpensFilesAndRefusesMissingOnes) {
    // The process id and the test name keep parallel runs in separate directories.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("files_from_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // open reads it.
    std::ofstream(dir / "list") << "x/y\nz";
    auto list = KyvdTransferFilesFromFile::open((dir / "list").wstring());
    ASSERT_TRUE(list->has_next_path());
    EXPECT_EQ(list->next_path(), L"x/y");
    EXPECT_EQ(list->next_path(), L"z");
    EXPECT_FALSE(list->has_next_path());
    EXPECT_THROW(KyvdTransferFilesFromFile::open((dir / "missing").wstring()), ivra::IvraFileNotFoundException);
    std::filesystem::remove_all(dir);
    // Only a colon in front is the remote mark; one at the end belongs to the name.
    EXPECT_EQ(KyvdTransferFilesFromFile::strip_remote_prefix(L":list"), L"list");
    EXPECT_EQ(KyvdTransferFilesFromFile::strip_remote_prefix(L"list:"), L"list:");
}

TEST(FileAnalysisInfo, DigitBlockAndLayout) {
    KyvdTransferFileAnalysisInfo info;
    info.build(KyvdTransferFileAnalysisInfo::flag_digits, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {});
    // Byte 1 is the type, byte 3 the number 16 and byte 4 the top of the flags. The digits fill
    // the second half as half bytes after a leading zero: 0 and 1 give 0x01, 2 and 3 give 0x23,
    // and at the end 12 and 0 give 0xC0.
    const ivra::Bytes expected = {0x00, 0xFF, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xC0, 0x00};
    EXPECT_EQ(ivra::Bytes(info.encoded().begin(), info.encoded().end()), expected);

    const ivra::Bytes data = {0xDE, 0xAD, 0xBE};
    info.build(KyvdTransferFileAnalysisInfo::flag_sized_data, {}, data);
    auto loaded = KyvdTransferFileAnalysisInfo::create_by_load(1, info.encoded());
    EXPECT_EQ(loaded->kind(), 0xFF);
    EXPECT_EQ(loaded->flags(), KyvdTransferFileAnalysisInfo::flag_sized_data);
    EXPECT_EQ(ivra::Bytes(loaded->data().begin(), loaded->data().end()), data);
    // 16 fixed bytes, 2 for the size and 3 of data; the second build has replaced the digit
    // record.
    EXPECT_EQ(info.encoded().size(), 21u);
    EXPECT_THROW(info.build(KyvdTransferFileAnalysisInfo::flag_sized_data, {}, {}), ivra::IvraNullPointerException);
}

TEST(FileAnalysisInfo, ParseErrors) {
    // Makes a record of the given length; the guards leave out fields that a short record has no
    // room for. The size is written as its low byte only, at byte 17.
    auto record = [](std::size_t length, std::uint8_t revision, std::uint8_t type, std::uint32_t flags,
                     std::uint16_t size) {
        ivra::Bytes b(length, 0);
        b[0] = revision;
        if (length > 1) b[1] = type;
        if (length > 3) b[3] = 16;
        if (length > 7) b[4] = static_cast<std::uint8_t>(flags >> 24);
        if (length > 17) b[17] = static_cast<std::uint8_t>(size);
        return b;
    };
    struct Case {
        ivra::Bytes bytes;
        const wchar_t* error;
    };
    // The second record has a wrong revision and a wrong type, and the revision error must win, so
    // the order of the checks matters. With a size of 2 the record needs 16 + 2 + 2 = 20 bytes: 19
    // is refused, 20 loads. A nullptr means that loading succeeds.
    const Case cases[] = {
        {record(15, 0, 0xFF, 0, 0), L"Unexpected length of analysis information."},
        {record(16, 1, 0x00, 0, 0), L"Unexpected revision of analysis information."},
        {record(16, 0, 0xFE, 0, 0), L"Unexpected type of analysis information."},
        {record(19, 0, 0xFF, 0x80000000, 2), L"Unexpected length of analysis invormation for size field."},
        {record(20, 0, 0xFF, 0x80000000, 2), nullptr},
        {record(16, 0, 0xFF, 0, 0), nullptr},
    };
    for (const Case& c : cases) {
        KyvdTransferFileAnalysisInfo info;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(info.load(0, c.bytes));
            continue;
        }
        try {
            info.load(0, c.bytes);
            // Reached only if load did not throw.
            ADD_FAILURE() << "parsed";
        } catch (const ivra::IvraIOException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    KyvdTransferFileAnalysisInfo empty;
    // Nothing was built or loaded, so there are no bytes to parse.
    EXPECT_THROW(empty.parse(), ivra::IvraIllegalStateException);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
