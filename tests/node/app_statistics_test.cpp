// The application statistics row: its exact text, the header written once into a new file, the listener taking the
// row in place of the file, the rows that are skipped, and the short row of a run that never built an end point.
#include <gtest/gtest.h>

#include "node/app_statistics.h"
#include "node/temp_dir.h"
#include "proto/session/pause_handler.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using namespace app_statistics;

// The row that the tests below start from, changing a copy where they need another value. Months
// count from 0 and years from 1900, so month 0 of year 126 prints as 2026/01.
KyvnApplicationStatistics sample() {
    KyvnApplicationStatistics r;
    r.saved = true;
    r.start_tm = {.second = 5, .minute = 4, .hour = 3, .day_of_month = 2, .month = 0, .year = 126};
    r.end_tm = {.second = 6, .minute = 4, .hour = 3, .day_of_month = 2, .month = 0, .year = 126};
    r.elapsed_usec = 1000000;
    r.application = L"ksync";
    r.exit_status = 0x9FFD;
    r.remote_host = L"host";
    r.user = L"anonymous";
    r.total_bytes = 2000;
    r.payload_bytes = 1000;
    r.files = 3;
    r.directories = 1;
    r.encoding = L"UTF8";
    r.security = L"None None";
    r.compression = L"None";
    r.proto = L"TCP";
    r.local = L"127.0.0.1:1";
    r.foreign = L"127.0.0.1:2";
    r.pid = 42;
    r.version_major = 2;
    r.version_minor = 3;
    return r;
}

struct Catcher final : KyvnApplicationStatisticsListenerAPI {
    // Rows are kept as copies, so a test can look at them after the call that reported them has
    // returned.
    std::vector<KyvnApplicationStatistics> rows;
    void on_application_statistics(const KyvnApplicationStatistics& row) override { rows.push_back(row); }
};

KyvuStatisticsRecorderDefaultParameters parameters_in(const TempDir& dir, bool enabled) {
    KyvuStatisticsRecorderDefaultParameters p(ivra::text::from_utf8(dir.path().string()) + L"/stats", false, L"");
    // Only the application statistics are switched on or off here; the other settings stay as the
    // constructor left them.
    p.application.enabled = enabled;
    return p;
}

TEST(AppStatistics, RowText) {
    // The rate is in bits per second and comes from the payload, not the total: 1000 bytes * 8
    // over 1000000 microseconds is 8000, where the 2000 total bytes would give 16000. The exit
    // status is printed in hexadecimal without a prefix.
    EXPECT_EQ(format_row(sample()),
              L"2026/01/02 03:04:05, 2026/01/02 03:04:06, 9FFD, host, anonymous, ksync [2.3], 2000, 1000, 3, 1, "
              L"8000.000000, UTF8, None None, None, TCP, 127.0.0.1:1, 127.0.0.1:2, 42");
    auto r = sample();
    // Without a version the bracketed part after the application name goes away, and an elapsed
    // time of 0 gives a rate of 0 where a plain division would have no valid result.
    r.no_version = true;
    r.elapsed_usec = 0;
    EXPECT_NE(format_row(r).find(L", ksync, 2000, 1000, 3, 1, 0.000000, "), std::wstring::npos);
}

// The Proto column of a bonded session: the primary's kind first, every kind counted from two connections on.
TEST(AppStatistics, ChannelsText) {
    using Info = std::array<proto::KyvpProtocolChannelsEstablishedInfo, 3>;
    auto info = [](std::uint32_t tcp, std::uint32_t zulk, std::uint32_t ws, std::size_t primary) {
        Info i;
        const std::array<const wchar_t*, 3> kinds{L"TCP", L"Zulk [F]", L"WSS"};
        const std::array<std::uint32_t, 3> counts{tcp, zulk, ws};
        for (std::size_t k = 0; k < 3; ++k) {
            i[k].channels = counts[k];
            // A kind without connections gets no name, so the text has to be built from the
            // counts.
            if (counts[k] > 0) i[k].kind = kinds[k];
        }
        i[primary].used_by_primary = true;
        return i;
    };
    // A lone connection gives an empty text, since there is nothing bonded to describe. In the
    // last two cases the primary is not the first entry of the array and still leads the text:
    // Zulk with one connection comes before TCP(2).
    struct Case {
        Info info;
        const wchar_t* text;
    } cases[] = {{info(1, 0, 0, 0), L""},
                 {info(3, 0, 0, 0), L"TCP(3)"},
                 {info(1, 0, 2, 0), L"TCP/WSS(2)"},
                 {info(2, 1, 0, 1), L"Zulk [F]/TCP(2)"},
                 {info(0, 1, 1, 2), L"WSS/Zulk [F]"}};
    for (const auto& c : cases) EXPECT_EQ(channels_text(c.info), c.text);
}

TEST(AppStatistics, NewFileGetsTheHeaderOnceThenRows) {
    TempDir dir;
    auto p = parameters_in(dir, true);
    record(p, nullptr, sample());
    // The second call finds the file already there and has to append its row without another
    // header.
    record(p, nullptr, sample());
    const std::string row = ivra::text::to_utf8(format_row(sample()));
    const std::string header = ivra::text::to_utf8(header_line);
    EXPECT_EQ(read_file(ivra::text::to_utf8(p.get_output_path(L"application", true))),
              header + "\n" + row + "\n" + row + "\n");
}

TEST(AppStatistics, SkippedRowsWriteNothing) {
    struct Case {
        bool enabled;
        bool saved;
        std::wstring date_pattern;  // rotation by date when not empty
    };
    // Each case has one reason of its own to be skipped: statistics switched off, a row not marked
    // as saved, and a rotation pattern of 40 letters that yields no usable file.
    const Case cases[] = {
        {false, true, L""},
        {true, false, L""},
        {true, true, std::wstring(40, L'y')},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that a file left by one cannot be blamed on the next.
        TempDir dir;
        auto p = parameters_in(dir, c.enabled);
        // Rotation stays off in the first two cases, so a bad pattern cannot hide the reason they
        // are meant to test.
        if (!c.date_pattern.empty()) {
            p.application.rotate_by_date = true;
            p.application.rotation_pattern = c.date_pattern;
        }
        auto r = sample();
        r.saved = c.saved;
        record(p, nullptr, r);
        // The directory has to be entirely empty, so even an empty stats folder left behind would
        // fail the case.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.enabled << c.saved;
    }
}

TEST(AppStatistics, ListenerTakesTheRowInPlaceOfTheFile) {
    TempDir dir;
    Catcher catcher;
    record(parameters_in(dir, true), &catcher, sample());
    // Stops the test when no row arrived, because rows[0] below would then be out of range.
    ASSERT_EQ(catcher.rows.size(), 1U);
    EXPECT_EQ(catcher.rows[0].exit_status, 0x9FFD);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AppStatistics, FailureRowNamesTransportAndHost) {
    struct Case {
        TransportKind transport;
        bool plain;
        std::wstring host;
        std::wstring proto;
    };
    const Case cases[] = {
        {TransportKind::websocket, false, L"H", L"WSS"},
        {TransportKind::websocket, true, L"H", L"WS"},
        {TransportKind::tcp, false, L"fe80::1", L"TCP"},  // an IPv6 host keeps its colons
        {TransportKind::zulk, false, L"H", L"Zulk"},
    };
    for (const auto& c : cases) {
        KyvnInitiatorProperties node;
        node.transport = c.transport;
        node.websocket.plain = c.plain;
        node.host = c.host;
        node.port = 874;
        node.app_stat.enabled = true;
        Catcher catcher;
        // Only the node's properties and an exit status go in, so the row has to be built without
        // a session.
        write_on_failure(node, &catcher, 0xB002);
        ASSERT_EQ(catcher.rows.size(), 1U);
        const auto& row = catcher.rows[0];
        EXPECT_EQ(row.proto, c.proto);
        EXPECT_EQ(row.remote_host, c.host);
        // The port is joined with a plain colon and no brackets, so the IPv6 case reads
        // fe80::1:874 and only the last colon separates the port.
        EXPECT_EQ(row.foreign, c.host + L":874");
        // A dash fills the columns whose values were not known when the run failed.
        EXPECT_EQ(row.application, L"-");
        EXPECT_EQ(row.security, L"-");
        EXPECT_TRUE(row.no_version);
        EXPECT_EQ(row.exit_status, 0xB002);
        // The counters are added up so that one check covers the four of them; a nonzero one would
        // show in the sum.
        EXPECT_EQ(row.total_bytes + row.payload_bytes + row.files + row.directories, 0U);
    }
}

}  // namespace
}  // namespace kyv::test
