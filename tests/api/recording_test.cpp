/*
 * Checks how the outcome of a run becomes an exit status, a label and a line in a record file. The
 * first two tests call plain mappings. The next ones build a record context from options; where a
 * record is written, setup_record_context first connects it to the node properties, then
 * record_exit adds the closing line, and the file is read back from disk. The last two drive the
 * record log without a context, for its buffering and for the replacement of a begun line. Tests
 * that touch files do so in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/record_context.h"
#include "api/record_log.h"
#include "api/spi.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using _spi::KyvRecordContextImpl;
using _spi::KyvSpiUtility;

// Opens the file anew at each call, so it sees what has reached the file and not what a log still
// holds in its buffer.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Recording, ExitStatusOfEachClassOfReason) {
    struct Case {
        std::uint16_t reason;
        bool sync;
        std::uint8_t status;
    };
    // The flag matters for 0xA013, which gives 0 with it and 90 without. Several reasons share a
    // status, such as 0x9004 and 0x9008 with 72, so a status cannot be turned back into its
    // reason.
    for (auto [reason, sync, status] :
         {Case{0, false, 0}, Case{0xAFFF, true, 21}, Case{0xA013, true, 0}, Case{0xA013, false, 90},
          Case{0x9004, false, 72}, Case{0x9008, false, 72}, Case{0x9009, false, 79}, Case{0x900A, false, 79},
          Case{0xBFF8, false, 79}, Case{0xBFFA, false, 79}, Case{0x9FFD, false, 99}, Case{0x9FFE, false, 99},
          Case{0xB001, false, 71}, Case{0xB002, false, 71}, Case{0xBFFC, false, 73}, Case{0xBFFB, false, 91},
          Case{0xFFFF, false, 90}, Case{0xA001, false, 90}}) {
        EXPECT_EQ(KyvSpiUtility::exit_status_of(reason, sync), status) << std::hex << reason;
    }
    EXPECT_EQ(KyvSpiUtility::reason_text(0xB001), KyvSpiUtility::reason_text(0xB002));
    EXPECT_TRUE(KyvSpiUtility::reason_text(0).empty());
}

TEST(Recording, PointLabels) {
    // The path follows the port after a second colon, with blanks left as they are. Without a host
    // the port is dropped too, and the path alone is the label.
    EXPECT_EQ(KyvSpiUtility::make_point_label(L"host", 874, L""), L"host:874");
    EXPECT_EQ(KyvSpiUtility::make_point_label(L"host", 874, L"dir/a b"), L"host:874:dir/a b");
    EXPECT_EQ(KyvSpiUtility::make_point_label(L"", 874, L"dir"), L"dir");
    EXPECT_EQ(KyvSpiUtility::cipher_name(21), L"AES192/GCM");
    EXPECT_THROW(KyvSpiUtility::cipher_name(22), ivra::IvraIllegalArgumentException);
}

TEST(Recording, OutputSwitchSetsTheRecordingFlags) {
    kyv_test::TempDir dir;
    const std::wstring runs = ivra::text::from_system(dir / "runs");
    struct Case {
        const wchar_t* word;
        bool app, transport, off;
    };
    // The flags do not follow from single letters: AT turns both statistics on, yet aR contains an
    // A and THRU a T, and neither records any. Only AT switches the default output off; full keeps
    // it on.
    for (auto [word, app, transport, off] : {Case{L"full", true, true, false}, Case{L"AT", true, true, true},
                                             Case{L"aR", false, false, false}, Case{L"THRU", false, false, false}}) {
        auto context =
            KyvRecordContextImpl::create_inst({.multi_run = true, .record_path = runs, .output_switch = word});
        EXPECT_EQ(context->records_application_statistics(), app) << word;
        EXPECT_EQ(context->records_transport_statistics(), transport) << word;
        EXPECT_EQ(context->is_default_output_off(), off) << word;
        EXPECT_EQ(context->get_multi_run_id().rfind(L"kyv.mr.", 0), 0u);
        // The test never makes the runs directory, so creating the context must make it along with
        // the lock file named after the run id.
        EXPECT_TRUE(
            std::filesystem::exists(dir / ("runs/" + ivra::text::to_system(context->get_multi_run_id()) + ".lock")));
    }
}

TEST(Recording, MultiRunRecordGoesToItsRunFileAndIsKeptForTheNextRun) {
    kyv_test::TempDir dir;
    const std::wstring runs = ivra::text::from_system(dir / "runs/deeper");
    auto context = KyvRecordContextImpl::create_inst({.multi_run = true, .record_path = runs, .output_switch = L"R"});
    const std::wstring out = KyvSpiUtility::make_output_path(context.get());
    EXPECT_EQ(out, runs + L"/" + context->get_multi_run_id() + L".out");
    KyvnInitiatorTransferProperties node;
    KyvSpiUtility::setup_record_context(context.get(), node);
    EXPECT_TRUE(node.stat_use_prefix);
    EXPECT_EQ(node.stat_name_prefix, context->get_multi_run_id());
    // The node now has a handler for its output records, and its statistics carry the run id as
    // prefix, so both can be matched to the same run.
    ASSERT_NE(node.outlog_handler, nullptr);
    KyvSpiUtility::record_exit(context.get(), 0xA001, 90);
    KyvSpiUtility::setup_record_context(context.get(), node);  // a second run appends to the same file
    KyvSpiUtility::record_exit(context.get(), 0, 0);
    // The context is still alive here, so record_exit must have brought both lines to the file
    // without waiting for its end.
    EXPECT_EQ(read_file(ivra::text::to_system(out)), "EXIT 90 REASON A001\nEXIT 0 REASON 0000\n");
}

TEST(Recording, SingleRunRecordIsTruncatedAtEachStart) {
    kyv_test::TempDir dir;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Leftover content that must be gone after the setup; if the record were appended to, the
    // comparison below would find it.
    std::ofstream(dir / "_kyv.out") << "old line\n";
    auto context = KyvRecordContextImpl::create_inst({});
    KyvnInitiatorTransferProperties node;
    KyvSpiUtility::setup_record_context(context.get(), node);
    KyvSpiUtility::record_exit(context.get(), 0xBFFB, 91);
    EXPECT_EQ(read_file(dir / "_kyv.out"), "EXIT 91 REASON BFFB\n");

    // A file name given explicitly wins over the switched-off default output: the record still
    // goes to a file.
    auto named = KyvRecordContextImpl::create_inst({.default_output_off = true, .output_file_name = L"mine.out"});
    KyvSpiUtility::setup_record_context(named.get(), node);
    KyvSpiUtility::record_exit(named.get(), 0, 0);
    EXPECT_EQ(read_file(dir / "mine.out"), "EXIT 0 REASON 0000\n");

    auto console = KyvRecordContextImpl::create_inst({.default_output_off = true});
    KyvSpiUtility::setup_record_context(console.get(), node);
    // The handler belongs to the context, so the context has to outlive any use of the node. The
    // node was set up twice before, and this setup replaces the earlier handler.
    EXPECT_EQ(node.outlog_handler, &console->output_log());  // the records go to the console
    EXPECT_EQ(console->record_log(), nullptr);
    EXPECT_THROW(KyvSpiUtility::record_exit(nullptr, 0, 0), ivra::IvraNullPointerException);
}

TEST(Recording, RecordLogIsBufferedAndFlushedWithinASecond) {
    kyv_test::TempDir dir;
    auto log = _spi::KyvRecordLog::open(ivra::text::from_system(dir / "r.out"), true);
    ASSERT_NE(log, nullptr);
    log->write_line(L"OK 0000 FT 00000001 a");
    // An upper limit for a slow machine; the loop ends as soon as the line shows up. The log is
    // not touched meanwhile, so the line must arrive by the log's own flush.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file(dir / "r.out").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(dir / "r.out"), "OK 0000 FT 00000001 a\n");
    log->write_line(L"EXIT 0 REASON 0000");
    log.reset();  // the end flushes what is left
    EXPECT_EQ(read_file(dir / "r.out"), "OK 0000 FT 00000001 a\nEXIT 0 REASON 0000\n");
    // Opening does not create a missing directory and reports the failure as a null pointer.
    EXPECT_EQ(_spi::KyvRecordLog::open(ivra::text::from_system(dir / "missing/r.out"), true), nullptr);
}

// A file begun is in the record at once, and its last line takes that line's place: the file holds one line per
// file at every moment, also in a multi-run record that already holds lines.
TEST(Recording, ABegunFileIsRecordedAtOnceAndItsLastLineTakesItsPlace) {
    kyv_test::TempDir dir;
    std::ofstream(dir / "r.out") << "EXIT 0 REASON 0000\n";
    auto log = _spi::KyvRecordLog::open(ivra::text::from_system(dir / "r.out"), false);
    ASSERT_NE(log, nullptr);
    log->write_line(L"OK 0000 DE 00000001 /s");
    // The number 2 ties this line to its end_line call. ST ---- and NG A001 are both seven
    // characters, so the final line fits exactly over the begun one and the lines after it do not
    // move. The accented letter takes two bytes in the file, so the place has to be counted in
    // bytes.
    ASSERT_TRUE(log->begin_line(2, L"ST ---- FT 00000002 /s/b\u00e9g"));
    ASSERT_TRUE(log->begin_line(3, L"ST ---- FT 00000003 /s/other"));
    // Read while the log is open: beginning a line must also bring out the buffered DE line before
    // it, in order.
    EXPECT_EQ(read_file(dir / "r.out"),
              "EXIT 0 REASON 0000\nOK 0000 DE 00000001 /s\nST ---- FT 00000002 /s/b\xc3\xa9g\nST ---- FT 00000003 "
              "/s/other\n");
    log->end_line(2, L"NG A001 FT 00000002 /s/b\u00e9g");
    log->end_line(4, L"OK 0000 FT 00000004 /s/small");     // never begun: written as any line
    log->end_line(3, L"OK 0000 FT 00000003 /s/renamed");   // not the begun line's entry: written beside it
    log->end_line(2, L"OK 0000 FT 00000002 /s/b\u00e9g");  // its place was taken once
    log.reset();
    EXPECT_EQ(read_file(dir / "r.out"),
              "EXIT 0 REASON 0000\nOK 0000 DE 00000001 /s\nNG A001 FT 00000002 /s/b\xc3\xa9g\n"
              "ST ---- FT 00000003 /s/other\nOK 0000 FT 00000004 /s/small\nOK 0000 FT 00000003 /s/renamed\n"
              "OK 0000 FT 00000002 /s/b\xc3\xa9g\n");
}

}  // namespace
}  // namespace kyv
