#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fault.h"
#include "support.h"
#include "transport/recorder.h"
#include "transport/tcp_util.h"

namespace kyv {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Recording : ::testing::Test {
    test::TempFolder folder;
    TransportRecorderSettings settings;
    std::vector<std::wstring> kinds;
    Recording() {
        settings.enabled = true;
        settings.output_path = [this](const std::wstring& kind) {
            kinds.push_back(kind);
            return (folder.path() / (ivra::text::to_utf8(kind) + ".csv")).wstring();
        };
    }
    std::filesystem::path file(const char* name) const { return folder.path() / name; }
};

TEST_F(Recording, FileHasItsHeaderAndOneRowPerSnapshot) {
    test::SocketPair pair = test::connected_pair();
    KyvtSocketUtil util(std::move(pair.client));
    util.recorder().start_recording(1, settings);
    std::chrono::microseconds wait{};
    EXPECT_FALSE(util.recorder().record_if_due(&wait, false));
    EXPECT_GT(wait.count(), 0);
    const std::uint8_t hello[5] = {1, 2, 3, 4, 5};
    util.stream().write(hello);
    util.stream().flush();
    EXPECT_TRUE(util.recorder().record_if_due(&wait, true));  // forced before the interval
    EXPECT_EQ(wait, std::chrono::seconds(1));

    const auto lines = lines_of(file("transport.tcp.csv"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "--");
    EXPECT_EQ(lines[1].rfind("PID ", 0), 0u);
    EXPECT_NE(lines[1].find(", Local 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(lines[2], KyvtSocketUtilStatisticsDefaultListener::header);
    // The first row has no interval, so no throughput; the second counts the five bytes sent.
    EXPECT_NE(lines[3].find(", 0, 0, 0, 0, "), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(", 0.000000, 0.000000, "), std::string::npos) << lines[3];
    std::istringstream row(lines[4]);
    std::string date, tx, rx;
    std::getline(row, date, ',');
    std::getline(row, tx, ',');
    std::getline(row, rx, ',');
    EXPECT_EQ(date.size(), 26u) << date;  // YYYY/MM/DD hh:mm:ss.uuuuuu
    EXPECT_EQ(tx, " 5");
    EXPECT_EQ(rx, " 0");
    // The four throughputs are printed in single precision.
    std::vector<std::string> fields;
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 9u) << lines[4];
    const double tp_tx = std::stod(fields[5]);
    EXPECT_GT(tp_tx, 0.0) << lines[4];
    for (std::size_t i = 5; i < 9; ++i) {
        const double value = std::stod(fields[i]);
        EXPECT_LE(std::abs(static_cast<double>(static_cast<float>(value)) - value), 1e-6) << lines[4];
    }
}

TEST_F(Recording, SnapshotsWhileTheTransportRunsAddUpToEveryByte) {
    test::SocketPair pair = test::connected_pair();
    KyvtSocketUtil util(std::move(pair.client));
    util.recorder().start_recording(1, settings);
    const std::vector<std::uint8_t> block(10'000, 0x5A);
    constexpr int blocks = 50;
    std::thread sender([&] {
        for (int i = 0; i < blocks; ++i) {
            util.stream().write(block);
            util.stream().flush();
        }
    });
    std::thread drain([&] {
        std::vector<std::uint8_t> sink(65'536);
        std::size_t got = 0;
        int error = 0;
        while (got < block.size() * blocks) {
            const long n = ivra::platform::receive_some(pair.server.fd(), sink.data(), sink.size(), error);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    for (int i = 0; i < 20; ++i) util.recorder().record_if_due(nullptr, true);
    sender.join();
    drain.join();
    util.recorder().record_if_due(nullptr, true);

    std::uint64_t total = 0;
    const auto lines = lines_of(file("transport.tcp.csv"));
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        std::string date, tx;
        std::getline(row, date, ',');
        std::getline(row, tx, ',');
        total += std::stoull(tx);
    }
    EXPECT_EQ(total, block.size() * blocks);
}

TEST_F(Recording, HeldRowsAreWrittenInBatchesAndAtTheEnd) {
    KyvtSocketUtilStatistics live;
    live.set_description(L"", L"");  // "--", the description and the header come first
    settings.row_cache_limit = 2;
    settings.channel = 3;
    const auto path = file("transport.tcp3.csv");
    {
        KyvtSocketUtilStatisticsRecorder recorder(live);
        recorder.start_recording(1, settings);  // row 1, held
        const SteadyTime t0 = steady_now();
        auto rows = [&] { return lines_of(path).size() - 3; };
        EXPECT_TRUE(recorder.record_if_due(nullptr, false, t0 + std::chrono::seconds(2)));  // row 2, held
        EXPECT_EQ(rows(), 0u);
        EXPECT_TRUE(recorder.record_if_due(nullptr, false, t0 + std::chrono::seconds(4)));  // writes 1 and 2
        EXPECT_EQ(rows(), 2u);
        EXPECT_TRUE(recorder.record_if_due(nullptr, false, t0 + std::chrono::seconds(6)));  // row 4, held with 3
        EXPECT_EQ(rows(), 2u);
    }
    EXPECT_EQ(lines_of(path).size() - 3, 4u);  // the held rows were not lost
    EXPECT_EQ(kinds, std::vector<std::wstring>{L"transport.tcp3"});
}

TEST_F(Recording, StatisticsFileRotatesBySize) {
    KyvtSocketUtilStatistics live;
    settings.rotate_by_size = true;
    settings.rotation_size = 600;  // a few rows
    settings.rotation_count = 2;
    const auto path = file("transport.tcp.csv");
    {
        KyvtSocketUtilStatisticsRecorder recorder(live);
        recorder.start_recording(1, settings);
        for (int i = 0; i < 30; ++i) EXPECT_TRUE(recorder.record_if_due(nullptr, true));
    }
    ASSERT_TRUE(std::filesystem::exists(path.string() + ".1"));
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".2"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".3"));  // the oldest generation goes
    EXPECT_LE(std::filesystem::file_size(path), 600u + 200u);
    EXPECT_GE(lines_of(path.string() + ".1").size(), 2u);
}

TEST_F(Recording, DefaultParametersNameTheFileOfTheChannel) {
    KyvuStatisticsRecorderDefaultParameters parameters(folder.path().wstring() + L"/stats", false, L"");
    parameters.transport.enabled = true;
    parameters.channel = 2;
    KyvtSocketUtilStatistics live;
    {
        KyvtSocketUtilStatisticsRecorder recorder(live);
        recorder.start_recording(1, recorder_settings(parameters));
        EXPECT_TRUE(recorder.record_if_due(nullptr, true));
    }
    const std::wstring path = parameters.get_output_path(L"transport.tcp2", false);
    EXPECT_NE(path.find(L"transport.tcp2"), std::wstring::npos);
    EXPECT_EQ(lines_of(path).size(), 4u);  // "--", header and two rows

    struct OtherParameters : KyvuStatisticsRecorderDefaultParameters {};
    OtherParameters other;
    other.transport.enabled = true;
    EXPECT_FALSE(recorder_settings(other).default_parameters);
}

TEST_F(Recording, LongIntervalsDoNotWrap) {
    KyvtSocketUtilStatistics live;
    KyvtSocketUtilStatisticsRecorder recorder(live);
    recorder.start_recording(3'000, settings);
    EXPECT_EQ(recorder.get_interval_sec(), 3'000u);
    std::chrono::microseconds wait{};
    EXPECT_FALSE(recorder.record_if_due(&wait, false, steady_now() + std::chrono::seconds(2'200)));
    EXPECT_GT(wait, std::chrono::seconds(700));
}

TEST_F(Recording, ClosedListenerTakesNoSnapshotsButKeepsTime) {
    KyvtSocketUtilStatistics live;
    struct Case {
        bool default_parameters, enabled;
        std::wstring pattern;
        bool rotate;
    };
    for (const Case& c : {Case{false, true, L"", false}, Case{true, false, L"", false},
                          Case{true, true, std::wstring(40, L'x'), true}}) {
        settings.default_parameters = c.default_parameters;
        settings.enabled = c.enabled;
        settings.rotation_pattern = c.pattern;
        settings.rotate_by_size = c.rotate;
        KyvtSocketUtilStatisticsRecorder recorder(live);
        recorder.start_recording(1, settings);
        std::chrono::microseconds wait{};
        EXPECT_FALSE(recorder.record_if_due(&wait, true));
        EXPECT_GT(wait.count(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file("transport.tcp.csv")));
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

struct FakeSessions : ZulkSessionSampler {
    std::uint64_t mss = 1400;
    bool sample(std::int32_t, KyvtZulkUtilStatistics& into) override {
        into.mss = mss;
        into.cwnd_bytes = 64'000;
        into.max_throughput = 1'000;
        return true;
    }
};

TEST_F(Recording, UdpRowsCarryTheSessionFiguresAndTheLargestSegmentSize) {
    FakeSessions sessions;
    set_zulk_session_sampler(&sessions);
    test::LogCapture log(ivra::LogLevel::debug);
    KyvtZulkUtilStatistics live;
    live.socket_id = 7;
    {
        KyvtZulkUtilStatisticsRecorder recorder(live);
        recorder.start_recording(1, settings);
        sessions.mss = 1200;
        EXPECT_TRUE(recorder.record_if_due(nullptr, true));
    }
    set_zulk_session_sampler(nullptr);
    const auto lines = lines_of(file("transport.zulk.csv"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], KyvtZulkUtilStatisticsDefaultListener::header);
    // Cwnd, RTT, Retrans, Congestion, MSS and MaxTp in bit/s.
    EXPECT_NE(lines[2].find(", 64000, 0, 0, 0, 1400, 8000, 0, "), std::string::npos) << lines[2];
    EXPECT_EQ(log.count(L"update_max_mss done (1400)."), 1u);
    EXPECT_EQ(log.count(L"update_max_mss skipped [new_mss_not_more_than_cur, 1200]"), 1u);

    for (std::int32_t id : {0, 65536}) {
        KyvtZulkUtilStatistics unbound;
        unbound.socket_id = id;
        unbound.mss = 99;
        unbound.sample_session();
        EXPECT_EQ(unbound.mss, 0u);
    }
}

// A record whose start could not be read from the clock says so and reports no elapsed time
// and no averages for its whole life; reset and copies keep the error, a record made afterwards is sound.
TEST(TransportStatistics, AStartThatCannotBeReadLeavesTimesAndAveragesAtZero) {
    test::LogCapture log(ivra::LogLevel::info);
    std::optional<KyvtZulkUtilStatistics> broken;
    std::optional<KyvtWebSocketUtilStatistics> broken_ws;
    {
        const ivra::platform::ScopedFault clock(ivra::platform::Call::clock, EINVAL, 2);
        broken.emplace();
        broken_ws.emplace();
    }
    EXPECT_EQ(broken->start_time_error, EINVAL);
    EXPECT_EQ(log.count(L"Initializing a data and time on a statistics for a module generating chunk data (err=22)."),
              2u);
    broken->tx_begin = steady_now() - std::chrono::seconds(1);
    broken->add_tx(1'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const KyvtZulkUtilStatistics copy = *broken;
    for (const KyvtZulkUtilStatistics* s : std::initializer_list<const KyvtZulkUtilStatistics*>{&*broken, &copy}) {
        EXPECT_EQ(s->get_elapsed_usec(), 0);
        EXPECT_EQ(s->get_average_tx_bps(), 0.0);
        EXPECT_EQ(s->get_average_rx_bps(), 0.0);
    }
    broken_ws->reset();
    EXPECT_EQ(broken_ws->get_elapsed_usec(), 0);

    KyvtZulkUtilStatistics sound;
    EXPECT_EQ(sound.start_time_error, 0);
    sound.add_tx(1'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(sound.get_elapsed_usec(), 0);
    EXPECT_GT(sound.get_average_tx_bps(), 0.0);
    EXPECT_EQ(log.count(L"Initializing a data and time"), 2u);
}

}  // namespace
}  // namespace kyv
