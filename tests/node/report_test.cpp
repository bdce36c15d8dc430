// What the transfer end point checks and reports without a session: the local destination check, the end-of-run
// summary, and the drivers' statistics lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/exception.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/driver_statistics.h"
#include "node/endpoint_transfer.h"
#include "node/temp_dir.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

std::wstring wide(const std::string& s) {
    return ivra::text::from_utf8(s);
}

TEST(DestinationCheck, MissingOrNonDirectoryDestinationsAreRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d");
    { std::ofstream(dir / "f") << "x"; }
    struct Case {
        std::string path;
        std::uint16_t expected;
        std::uint16_t expected_in_sync;  // a synchronising receiver makes a missing "dst/"
    };
    const Case cases[] = {
        {dir / "d", 0, 0},              // its parent exists
        {dir / "new", 0, 0},            // may be created
        {dir / "d/", 0, 0},             // a final slash: must itself be a directory
        {dir / "missing/", 0xA00A, 0},  // "The parent of the destination is not directory."
        {dir / "f/", 0xA00A, 0},
        {dir / "missing/x", 0xA001, 0xA001},
        {dir / "f/x", 0xA00A, 0xA00A},
        {"", 0xA001, 0xA001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KyvnEndPointTransfer::check_destination(wide(c.path)), c.expected) << c.path;
        EXPECT_EQ(KyvnEndPointTransfer::check_destination(wide(c.path), true), c.expected_in_sync) << c.path;
    }
}

TEST(DestinationCheck, CreateRefusesBeforeAnyConnection) {
    TempDir dir;
    struct Case {
        std::string dst;
        Reason reason;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing/x", Reason::file_not_found, "Destination dose not exist."},
        {dir / "missing/", Reason::not_a_directory, "The parent of the destination is not directory."},
    };
    for (const auto& c : cases) {
        KyvnInitiatorTransferProperties node;
        node.src_host = L"192.0.2.1";  // never reached: the check comes first
        node.transport = TransportKind::tcp;
        node.dst_path = wide(c.dst);
        try {
            KyvnEndPointTransfer::create(node, nullptr, nullptr);
            ADD_FAILURE() << c.dst;
        } catch (const KyvnException& e) {
            const auto* cause = dynamic_cast<const KyvpException*>(e.cause());
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->get_code(), c.reason);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(DestinationCheck, RelativePathIsJoinedToTheCurrentDirectory) {
    const std::wstring absolute = KyvnEndPointTransfer::resolve_absolute_path(L"a/b");
    EXPECT_EQ(absolute, wide(std::filesystem::current_path().string()) + L"/a/b");
    EXPECT_EQ(KyvnEndPointTransfer::resolve_absolute_path(L"/x"), L"/x");
}

class Summary : public ::testing::Test {
  protected:
    void TearDown() override { driver::transfer::log::KyvdTransferVarskCompatibleLogger::destroy(); }
    std::string summary(std::uint64_t info_mask, bool human, std::uint64_t sent, std::int64_t usec,
                        std::uint64_t received = 500) {
        std::filesystem::remove(dir / "log");
        using Logger = driver::transfer::log::KyvdTransferVarskCompatibleLogger;
        Logger::create(
            {.quiet = false, .info_mask = info_mask, .human_readable = human, .log_file = wide(dir / "log")});
        KyvnEndPointTransfer::print_summary(sent, received, 3, 1, usec, 1000000);
        Logger::destroy();
        std::string text = read_file(dir / "log");
        // The file's lines carry a date and the process: keep what follows it.
        std::string out;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            out += line.substr(line.find("] ") + 2) + "\n";
            at = end + 1;
        }
        return out;
    }
    TempDir dir;
};

TEST_F(Summary, CategoriesChooseTheLines) {
    using namespace driver::transfer::log;
    EXPECT_EQ(summary(info::stats, false, 1500000, 2000000),
              "sent 1,500,000 bytes  received 500 bytes 500,000 bytes/sec\n"
              "total size is 1,000,000 speedup is 0.66\n");
    const std::string both = summary(info::stats | info::stats2, false, 1500000, 2000000);
    EXPECT_NE(both.find("Number of created files: 4 (reg: 3, dir: 1)\n"), std::string::npos);
    EXPECT_NE(both.find("Total transferred file size: 1,000,000\n"), std::string::npos);
    EXPECT_NE(both.find("Total bytes sent: 1,500,000\n"), std::string::npos);
}

TEST_F(Summary, ShortRunAndNothingSentGiveZeroRateAndSpeedup) {
    using namespace driver::transfer::log;
    EXPECT_NE(summary(info::stats, false, 1500000, 999).find("received 500 bytes 0 bytes/sec\n"), std::string::npos);
    EXPECT_NE(summary(info::stats, false, 0, 2000000, 0).find("speedup is 0.00\n"), std::string::npos);
    EXPECT_NE(summary(info::stats, true, 1500000, 2000000).find("sent 1.50M bytes"), std::string::npos);
    KyvnEndPointTransfer::print_summary(0, 0, 0, 0, 0, 0);  // no compatible log: nothing, and no failure
}

TEST(DriverStatistics, LinesOfAFreshSnapshotAndRates) {
    KyvdtInitiatorStatistics initiator;
    initiator.files = {5, 1, 2, 3, 900};
    initiator.generator.counters[generator_counter::read_bytes] = 1000;
    initiator.generator.counters[generator_counter::read_usec] = 8000;
    const auto now = initiator.digest_calculator.created_usec + 2000000;  // that record is two seconds old
    const auto lines = initiator.lines(now);
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(lines[1], L"Transfer initiator statistics : files 5/2/3\n");
    EXPECT_EQ(lines[4].substr(0, 44), L"FileDigestCalculatorStatistics 2000000 usec,");
    EXPECT_NE(lines[4].find(L"0 calculations, calculation 0 bytes/0 usec(0.000000 bps)"), std::wstring::npos);
    EXPECT_NE(lines[6].find(L"read-chunk 1000 bytes/8000 usec(1000000.000000 bps)"), std::wstring::npos);

    KyvdtResponderStatistics responder;
    responder.files = {1, 2, 3, 4, 5, 6, 7};
    const auto rl = responder.lines(std::nullopt);  // the clock failed: elapsed times print 0
    ASSERT_EQ(rl.size(), 9U);
    EXPECT_EQ(rl[1], L"Transfer responder statistics : files 1/2/3/5/6\n");
    EXPECT_EQ(rl[8].substr(0, 22), L"DataChunkWriter 0 usec");
}

}  // namespace
}  // namespace kyv::test
