// The transfer provider's own behaviour: header lines, refusals, first reason, the failure row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "api/command.h"
#include "api/library.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"

namespace kyv {
namespace {

using namespace evt::transfer;

// A path that cannot be opened reads as an empty string, so a missing record and an empty one look
// alike to the checks.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The three callbacks append to one list, so a comparison checks the order between them as well as
// the arguments kept. Host and port are left out of the strings.
class Headers : public KyvTransferResponderOutputListener {
  public:
    std::vector<std::wstring> calls;
    void on_output1(std::uint32_t sources) override { calls.push_back(L"sources " + std::to_wstring(sources)); }
    void on_output2(std::uint32_t index, const std::wstring&, std::uint16_t, const std::wstring& path) override {
        calls.push_back(std::to_wstring(index) + L" " + path);
    }
    void on_output3(const std::wstring&, std::uint16_t, const std::wstring& path) override {
        calls.push_back(L"to " + path);
    }
};

// Keeps just the exit reason of each row, so the size of the vector is also the number of rows
// delivered.
class Rows : public stat::KyvApplicationStatisticsListener {
  public:
    std::vector<std::uint16_t> reasons;
    void on_statistics(const stat::KyvApplicationStatistics& row) override { reasons.push_back(row.get_exit_reason()); }
};

class Provider : public ::testing::Test {
  protected:
    // The provider writes _kyv.out into the working directory, so each test first moves to a
    // directory of its own. If this assertion fails, the test body does not run.
    void SetUp() override { ASSERT_EQ(::chdir(dir.path().c_str()), 0); }
    // A local copy into a destination that does not exist: the node cannot be built.
    command::KyvTransferCommandProperties unbuildable(std::vector<std::wstring> sources) {
        command::KyvTransferCommandProperties p;
        p.settings.src_paths = std::move(sources);
        p.settings.dst_path = L"missing/deeper";
        return p;
    }
    kyv_test::TempDir dir;
};

TEST_F(Provider, HeaderLinesNameEverySourceAndTheDestination) {
    auto one = _spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"a b"}));
    one->run();
    // With position 0, rfind matches at the start of the text or nowhere, so this is a prefix
    // check. A single source gets the bare tag SRC, while three get SRC0 to SRC2.
    EXPECT_EQ(read_file(dir / "_kyv.out").rfind("SRC a b\nDST missing/deeper\n", 0), 0u);
    auto three = _spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"x", L"y", L"z"}));
    three->run();
    const std::string text = read_file(dir / "_kyv.out");
    // Both runs wrote to the same directory. This header at the very start shows that the record
    // was begun anew; an appended one would still open with the first run's SRC line.
    EXPECT_EQ(text.rfind("SRC0 x\nSRC1 y\nSRC2 z\nDST missing/deeper\n", 0), 0u) << text;
    EXPECT_NE(text.find("EXIT "), std::string::npos);
}

TEST_F(Provider, AnOutputListenerTakesTheHeaderInsteadOfTheFile) {
    Headers headers;
    auto provider = _spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"x", L"y"}));
    provider->set_responder_output_listener(&headers);
    provider->run();
    EXPECT_EQ(headers.calls, (std::vector<std::wstring>{L"sources 2", L"0 x", L"1 y", L"to missing/deeper"}));
    EXPECT_EQ(read_file(dir / "_kyv.out").find("SRC"), std::string::npos);
}

// A node that cannot be built ends the run with a reason, its exit status, the EXIT line and one statistics row.
TEST_F(Provider, AFailedBuildEndsWithAReasonTheExitLineAndOneRow) {
    Rows rows;
    auto provider = _spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"x"}));
    provider->set_application_statistics_listener(&rows);
    provider->abort(0x9FFD, {});  // no node yet: nothing to abort
    provider->run();
    const std::uint16_t reason = provider->get_reason();
    EXPECT_NE(reason, 0);
    // The expected status is worked out from the reason itself, so the test does not depend on
    // which reason the failed build gives.
    EXPECT_EQ(provider->get_exit_status(), _spi::KyvSpiUtility::exit_status_of(reason, false));
    EXPECT_TRUE(provider->is_finished());
    // Checked before the second run below, so it counts the rows of the first run alone.
    EXPECT_EQ(rows.reasons, std::vector<std::uint16_t>{reason});
    char line[32];
    // The status is decimal and the reason is padded to four upper-case hex digits, as in EXIT 90
    // REASON A001.
    std::snprintf(line, sizeof line, "EXIT %u REASON %04X\n", unsigned{provider->get_exit_status()}, unsigned{reason});
    EXPECT_NE(read_file(dir / "_kyv.out").find(line), std::string::npos);
    // The first reason stays.
    provider->run();
    EXPECT_EQ(provider->get_reason(), reason);
}

TEST_F(Provider, RefusesWhatItCannotDo) {
    auto both = unbuildable({L"x"});
    both.settings.dst_host = L"a";
    both.settings.src_host = L"b";
    EXPECT_THROW(_spi::KyvSpiUtility::create_transfer_spi(both), ivra::IvraIllegalArgumentException);

    auto provider = _spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"x"}));
    // This provider has not been run: the first three calls throw for that state, while poll
    // simply answers false.
    EXPECT_THROW(provider->finish(), ivra::IvraIllegalStateException);
    EXPECT_THROW(provider->get_op_status(), ivra::IvraIllegalStateException);
    EXPECT_THROW(provider->add_source(L"more"), ivra::IvraIllegalStateException);
    EXPECT_FALSE(provider->poll(std::chrono::milliseconds(1)));

    // Answers with false, zero or an empty string throughout, so the refusal below is about the
    // type of the context and not about a setting. The strings are returned by reference, hence a
    // member and not a temporary.
    class Foreign : public KyvRecordContext {
        const std::wstring empty;
        bool is_multi_run() const override { return false; }
        const std::wstring& get_multi_run_id() const override { return empty; }
        const std::wstring& get_output_switch() const override { return empty; }
        const std::wstring& get_record_path() const override { return empty; }
        bool records_application_statistics() const override { return false; }
        bool records_transport_statistics() const override { return false; }
        std::int32_t get_transport_statistics_setting() const override { return 0; }
        bool is_default_output_off() const override { return false; }
        const std::wstring& get_output_file_name() const override { return empty; }
    } foreign;
    EXPECT_THROW(_spi::KyvSpiUtility::create_transfer_spi(unbuildable({L"x"}), &foreign),
                 ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv
