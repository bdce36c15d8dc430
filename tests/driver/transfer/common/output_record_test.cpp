/*
 * Checks the text record of a transfer from both ends: a writer puts headers, record lines and an
 * exit line into a file in a per-test folder, and a parser, a resume-header check and a path
 * finder read such files back. Some tests feed hand-written text instead, which covers line ends
 * and header spellings that the written sample does not contain. A parser has to be opened before
 * it yields headers, and opening it again starts over at the first line. The finder draws its
 * records from the parser it is given.
 */
#include "driver/transfer/common/output_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"

namespace kyv::driver::transfer {
namespace {

class OutputRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time, in one
        // process or several, out of each other's folder.
        dir =
            std::filesystem::temp_directory_path() / ("kyv-out-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "_kyv.out").wstring();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string contents() const {
        // Read in binary, so that the comparison sees the line ends exactly as they were written.
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The stream is a temporary: it is closed at the end of the statement, so the text is in the
    // file before a parser opens it. A second call replaces the earlier content.
    void write(const std::string& text) const { std::ofstream(std::filesystem::path(path), std::ios::binary) << text; }
    std::filesystem::path dir;
    std::wstring path;
};

TEST_F(OutputRecordTest, WritesTheFormatAndReadsItBack) {
    // With two sources the header lines are numbered SRC0 and SRC1, and the file records carry a
    // field that says which source they belong to.
    OutputHeaders headers{{L"/src/my dir", L"/other"},
                          L"/dst/a b",
                          {{L"copy_mode", L"ALLCOPY"},
                           {L"recursive", std::wstring(yes_no(true))},
                           {L"no_app_io", no_app_io_value(false, 3, -1)}}};
    auto writer = KyvdtOutputWriter::create(path, headers);
    ASSERT_TRUE(writer);
    writer->write_record(RecordStatus::ok, 0, RecordKind::file, 0x2A, 0, L"a b/File.txt");
    writer->write_record(RecordStatus::ng, 0xA004, RecordKind::file, 0x2B, 1, L"file.txt");
    // The code 0x1234 does not reach the file: an ST line shows ---- in its place, and the parser
    // later gives 0 for it.
    writer->write_record(RecordStatus::st, 0x1234, RecordKind::dir_enter, 0x2C, 1, L"d");
    writer->write_record(RecordStatus::sw, 0, RecordKind::file, 0x2D, 0, L"bad\r\nOK 0000 FT 00000001 SRC0 forged");
    // The source index 1 is given here too, but an FS line has no source field, so it is not
    // written.
    writer->write_record(RecordStatus::ok, 0, RecordKind::sync_delete, 0x2E, 1, L"gone");
    writer->write_omitted(5);
    writer->write_exit(0, 0);
    // The writer is destroyed before the file is compared, so nothing it still holds can be
    // missing from the contents.
    writer.reset();
    EXPECT_EQ(contents(),
              "SRC0 /src/my dir\nSRC1 /other\nDST /dst/a b\nOPT copy_mode ALLCOPY\nOPT recursive yes\n"
              "OPT no_app_io no num_files 3 file_size -1\n"
              "OK 0000 FT 0000002A SRC0 a b/File.txt\n"
              "NG A004 FT 0000002B SRC1 file.txt\n"
              "ST ---- DE 0000002C SRC1 d\n"
              "SW ---- FT 0000002D SRC0 bad??OK 0000 FT 00000001 SRC0 forged\n"
              "OK 0000 FS 0000002E gone\n"
              "SW ---- FT 5 FILES OMITTED\n"
              "EXIT 0 REASON 0000\n");

    auto parser = KyvdtOutputParser::create(path, 2);
    EXPECT_THROW(parser->next_header(), ivra::IvraIllegalStateException);
    parser->open();
    EXPECT_TRUE(check_resume_headers(*parser, headers.sources, headers.destination));
    // The header check has read into the file; without this the next header would not be the first
    // one.
    parser->open();
    auto header = parser->next_header();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->value, L"/src/my dir");
    // Just one of the headers has been read by now. Asking for a record skips the remaining SRC1,
    // DST and OPT lines.
    auto record = parser->next_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, L"a b/File.txt");
    EXPECT_EQ(record->sequence, 0x2Au);
    record = parser->next_record();
    EXPECT_EQ(record->reason, 0xA004);
    EXPECT_EQ(record->source_index, 1u);
    record = parser->next_record();
    EXPECT_EQ(record->kind, L"DE");
    EXPECT_EQ(record->reason, 0);
    record = parser->next_record();
    EXPECT_EQ(record->path, L"bad??OK 0000 FT 00000001 SRC0 forged");
    EXPECT_EQ(parser->next_record(), nullptr);  // FS has no source field; OMITTED and EXIT are no records
}

// The record file is read back the way it was written, whatever the host's character set: a resume under
// HostEncoding CP932 still finds the files that the earlier run named.
TEST_F(OutputRecordTest, ReadsNamesBackUnderAnotherHostEncoding) {
    // The last letter, an accented e, has no code in CP932, so the name could not survive a pass
    // through that character set.
    const std::wstring name = L"\u65e5\u672c/\u00e9";
    auto writer = KyvdtOutputWriter::create(path, OutputHeaders{{L"/src"}, L"/dst", {}});
    ASSERT_TRUE(writer);
    writer->write_record(RecordStatus::ok, 0, RecordKind::file, 1, 0, name);
    writer->write_exit(0, 0);
    writer.reset();

    const std::wstring before = ivra::string::host_encoding();
    // The host encoding is a setting of the whole process. The destructor puts it back even when
    // an ASSERT leaves the test early, so later tests are not affected.
    struct Restore {
        std::wstring name;
        ~Restore() { ivra::string::set_host_encoding(name); }
    } restore{before};
    ivra::string::set_host_encoding(L"CP932");
    auto parser = KyvdtOutputParser::create(path, 1);
    parser->open();
    auto record = parser->next_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, name);
}

TEST_F(OutputRecordTest, ParsesRecordLines) {
    // One blank ends the sequence field, so a second blank belongs to the path, as in " lead".
    // With one source there is no source field and "SRC1 p" is the whole path; with two sources
    // the field is required and its index must be 0 or 1, so SRC2 is refused. Dashes are accepted
    // for NG and give reason 0, while SW with 0000 is no record. Rows that are no records leave
    // the last fields zero or null.
    struct Case {
        const wchar_t* line;
        std::uint32_t sources;
        bool is_record;
        std::uint16_t reason;
        std::uint32_t index;
        const wchar_t* path;
    } cases[] = {
        {L"OK 0000 FT 0000002A a", 1, true, 0, 0, L"a"},
        {L"ok 00ff ft 0000002a  lead", 1, true, 0xFF, 0, L" lead"},
        {L"ST ---- FT 00000001 SRC1 p q", 2, true, 0, 1, L"p q"},
        {L"ST ---- FT 00000001 SRC1 p", 1, true, 0, 0, L"SRC1 p"},
        {L"SW 0000 FT 00000001 p", 1, false},
        {L"NG ---- FT 00000001 p", 1, true, 0, 0, L"p"},
        {L"OK 0000 FT 00000001 SRC2 p", 2, false},
        {L"OK 0000 FT 00000001 p", 2, false},
        {L"OK 0000 FT 00000001", 1, false},
        {L"OK 0000 FT 00000001 ", 1, false},
        {L"EXIT 0 REASON 0000", 1, false},
        {L"OPT recursive yes", 1, false},
        {L"SW ---- FT 17 FILES OMITTED", 1, false},
    };
    for (const Case& c : cases) {
        auto record = KyvdtOutputParser::parse_record(c.line, c.sources);
        ASSERT_EQ(record != nullptr, c.is_record) << testing::PrintToString(std::wstring(c.line));
        // The expected path is a null pointer in these rows and must not be compared.
        if (!record) continue;
        EXPECT_EQ(record->reason, c.reason);
        EXPECT_EQ(record->source_index, c.index);
        EXPECT_EQ(record->path, c.path);
    }
    // The number after SRC must match the number of sources: it is required with two and refused
    // with one. A DST without a value is refused as well, whereas an OPT line is passed over with
    // a null result and no exception.
    EXPECT_THROW(KyvdtOutputParser::parse_header(L"SRC /a", 2), ivra::IvraRuntimeException);
    EXPECT_THROW(KyvdtOutputParser::parse_header(L"SRC0 /a", 1), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvdtOutputParser::parse_header(L"DST", 1), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(KyvdtOutputParser::parse_header(L"TRANSFER x", 1)->kind, KyvdtOutputHeader::transfer);
    EXPECT_EQ(KyvdtOutputParser::parse_header(L"OPT x y", 1), nullptr);
}

TEST_F(OutputRecordTest, FinderComparesPathsExactlyInOnePass) {
    // The text mixes three line ends: CR LF, a lone CR after record 4, and a lone LF. Each of them
    // has to end a line, or records 4 and 5 would run together.
    write(
        "SRC /s\r\nDST /d\r\n"
        "OK 0000 FT 00000001 A\r\n"
        "OK 0000 DE 00000002 dir\r\n"
        "NG A004 FT 00000003 b c\r\n"
        "ST ---- FT 00000004 a\r"
        "OK 0000 FT 00000005 a\n"
        "EXIT 0 REASON 0000\n");
    auto parser = KyvdtOutputParser::create(path, 1);
    EXPECT_THROW(KyvdtOutputRecordFinder::create(nullptr), ivra::IvraNullPointerException);
    auto finder = KyvdtOutputRecordFinder::create(parser.get());
    // The parser was not opened here; the finder takes care of that. On its way to record 4 it
    // passes A, dir and "b c".
    auto a = finder->take_record(L"a", 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, L"ST");                              // not the record of "A"
    EXPECT_EQ(finder->take_record(L"b c", 0)->sequence, 3u);  // buffered on the way
    EXPECT_EQ(finder->take_record(L"A", 0)->sequence, 1u);
    EXPECT_EQ(finder->take_record(L"a", 0)->sequence, 5u);  // asked again: the later record
    EXPECT_EQ(finder->take_record(L"a", 0), nullptr);
    // The folder was passed as a DE record, and the finder does not hand it out as a match.
    EXPECT_EQ(finder->take_record(L"dir", 0), nullptr);
    EXPECT_THROW(KyvdtOutputParser::create((dir / "missing").wstring(), 1)->open(), ivra::IvraFileNotFoundException);
}

TEST_F(OutputRecordTest, FinderKeepsAtMostItsBufferAhead) {
    std::string text;
    // The loop runs up to and including the limit, so one record more than the buffer holds stands
    // before "far". The finder gives up on "far" although it is in the file, but still has f7 from
    // the part it read.
    for (std::size_t i = 0; i <= KyvdtOutputRecordFinder::max_buffered; ++i) {
        text += "OK 0000 FT 00000001 f" + std::to_string(i) + "\n";
    }
    text += "OK 0000 FT 00000002 far\n";
    write(text);
    auto parser = KyvdtOutputParser::create(path, 1);
    auto finder = KyvdtOutputRecordFinder::create(parser.get());
    EXPECT_EQ(finder->take_record(L"far", 0), nullptr);
    EXPECT_NE(finder->take_record(L"f7", 0), nullptr);
}

TEST_F(OutputRecordTest, HeaderCheckNamesMismatches) {
    write("TRANSFER x\nSRC /s t\nDST /d\nOK 0000 FT 00000001 a\n");
    auto parser = KyvdtOutputParser::create(path, 1);
    parser->open();
    // A TRANSFER line before the sources does no harm, and the blank in "/s t" is part of the
    // path.
    EXPECT_TRUE(check_resume_headers(*parser, {L"/s t"}, L"/d"));
    parser->open();
    EXPECT_FALSE(check_resume_headers(*parser, {L"/S t"}, L"/d"));  // with case
    parser->open();
    EXPECT_FALSE(check_resume_headers(*parser, {L"/s t"}, L"/e"));
    // The first two headers match; the second SRC after DST is what makes the check fail, as one
    // source is expected.
    write("SRC /s\nDST /d\nSRC /x\n");
    parser->open();
    {
        // A mismatch that ends resuming is a warning.
        kyv_test::LogCapture warnings(ivra::LogLevel::warning);
        EXPECT_FALSE(check_resume_headers(*parser, {L"/s"}, L"/d"));
        EXPECT_TRUE(warnings.contains(L"Unexpected header for a source path or a destination path was found"));
        // Indexes start at 0, so with two sources the highest valid one is 1. The line is dropped
        // with a warning, not an exception.
        EXPECT_EQ(KyvdtOutputParser::parse_record(L"OK 0000 FT 00000001 SRC2 p", 2), nullptr);
        EXPECT_TRUE(warnings.contains(L"Unexpected source index was found (numberOfSources=2, index=2)."));
    }
}

}  // namespace
}  // namespace kyv::driver::transfer
