// Statistics recorders and their default CSV listeners. A recorder takes a snapshot of its transport's live record
// when asked (`record_if_due`), completes it with the differences to the previous snapshot and the connection's own
// figures, and hands it to a listener: the one the settings name, else a default listener that appends one
// comma-separated row per snapshot to the transport's statistics file, optionally holding rows back to write them
// in batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/statistics_parameters.h"
#include "runtime/log_file.h"
#include "transport/clock.h"
#include "transport/statistics.h"

namespace kyv {

template <class Record>
class StatisticsListener;
using KyvtSocketUtilStatisticsListener = StatisticsListener<KyvtSocketUtilStatistics>;
using KyvtWebSocketUtilStatisticsListener = StatisticsListener<KyvtWebSocketUtilStatistics>;
using KyvtZulkUtilStatisticsListener = StatisticsListener<KyvtZulkUtilStatistics>;

// What the recorders take of the statistics-recorder parameters.
struct TransportRecorderSettings {
    // False when the parameters are of another class than the default one: a default listener then stays closed.
    bool default_parameters = true;
    KyvtSocketUtilStatisticsListener* tcp_listener = nullptr;
    KyvtWebSocketUtilStatisticsListener* websocket_listener = nullptr;
    KyvtZulkUtilStatisticsListener* zulk_listener = nullptr;
    bool enabled = false;
    bool rotate_by_size = false;
    bool rotate_by_date = false;
    std::int64_t rotation_size = 0;
    std::int32_t rotation_count = 0;
    std::wstring rotation_pattern;
    std::uint32_t row_cache_limit = 0;
    std::uint16_t channel = 0;
    // The statistics file for a kind such as "transport.tcp"; may throw an IvraException.
    std::function<std::wstring(const std::wstring& kind)> output_path;
};

// The settings of the recorder parameters. Only the default parameters class has any; for another class the default
// listener stays closed. The parameters must outlive the start of the recording.
TransportRecorderSettings recorder_settings(const KyvuStatisticsRecorderParameters& parameters);

class KyvuStatisticsRecorder {
  public:
    virtual ~KyvuStatisticsRecorder() = default;
    virtual void start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) = 0;
    virtual std::uint32_t get_interval_sec() const = 0;
    // Takes a snapshot when the interval has passed or `forced`; `wait` receives the time to the next one.
    virtual bool record_if_due(std::chrono::microseconds* wait, bool forced) = 0;
};

template <class Record>
class StatisticsListener {
  public:
    virtual ~StatisticsListener() = default;
    virtual std::wstring get_file_path() const = 0;
    // True when the listener takes snapshots.
    virtual bool open(const TransportRecorderSettings& settings, const std::wstring& description) = 0;
    virtual void on_statistics(const std::tm* local_time, std::int32_t usec, const Record& current,
                               const Record& previous, std::uint64_t interval_usec, bool forced) = 0;
};

// The CSV listener of one kind of transport statistics.
template <class Record>
class StatisticsDefaultListener : public StatisticsListener<Record> {
  public:
    // The header line of the file.
    static const char* const header;

    StatisticsDefaultListener();
    // Rows still held back are written, not lost.
    ~StatisticsDefaultListener() override;

    std::wstring get_file_path() const override { return file_path_; }
    bool open(const TransportRecorderSettings& settings, const std::wstring& description) override;
    void on_statistics(const std::tm* local_time, std::int32_t usec, const Record& current, const Record& previous,
                       std::uint64_t interval_usec, bool forced) override;

  private:
    struct CachedRow {
        std::tm time;
        std::int32_t usec;
        std::uint64_t interval_usec;
        Record record;
    };
    void write_row(const std::tm& time, std::int32_t usec, std::uint64_t interval_usec, const Record& record);
    void write_cached();

    std::unique_ptr<ivra::LogFile> output_;  // null: no file
    std::wstring file_path_;
    std::uint32_t cache_limit_ = 0;
    std::list<CachedRow> cached_rows_;
};

using KyvtSocketUtilStatisticsDefaultListener = StatisticsDefaultListener<KyvtSocketUtilStatistics>;
using KyvtWebSocketUtilStatisticsDefaultListener = StatisticsDefaultListener<KyvtWebSocketUtilStatistics>;
using KyvtZulkUtilStatisticsDefaultListener = StatisticsDefaultListener<KyvtZulkUtilStatistics>;

// The recorder of one kind of transport.
template <class Record>
class StatisticsRecorder : public KyvuStatisticsRecorder {
  public:
    explicit StatisticsRecorder(Record& statistics);
    ~StatisticsRecorder() override;

    void start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) override;
    std::uint32_t get_interval_sec() const override { return static_cast<std::uint32_t>(interval_usec_ / 1'000'000); }
    bool record_if_due(std::chrono::microseconds* wait, bool forced) override;
    bool record_if_due(std::chrono::microseconds* wait, bool forced, SteadyTime now);

    const Record& previous() const noexcept { return previous_; }
    // The segment size of the last sample (UDP protocol); 0 before the first.
    std::uint64_t sampled_mss() const noexcept { return sampled_mss_; }

  private:
    void sample(std::int64_t elapsed_usec, bool forced);
    void complete(Record& scratch);
    void watch_mss(const Record& snapshot);

    Record& statistics_;
    Record previous_;
    SteadyTime last_sample_time_ = steady_now();
    std::int64_t interval_usec_ = 1'000'000;  // 64 bits: intervals above 2,147 s do not wrap
    bool listener_ready_ = false;
    std::unique_ptr<StatisticsListener<Record>> owned_listener_;
    StatisticsListener<Record>* listener_ = nullptr;
    std::uint64_t max_mss_ = 0;  // UDP protocol: the largest segment size seen
    std::uint64_t sampled_mss_ = 0;
};

using KyvtSocketUtilStatisticsRecorder = StatisticsRecorder<KyvtSocketUtilStatistics>;
using KyvtWebSocketUtilStatisticsRecorder = StatisticsRecorder<KyvtWebSocketUtilStatistics>;
using KyvtZulkUtilStatisticsRecorder = StatisticsRecorder<KyvtZulkUtilStatistics>;

// Each kind's header line is specialised in recorder.cpp; declared here, before the instantiations below.
template <>
const char* const StatisticsDefaultListener<KyvtSocketUtilStatistics>::header;
template <>
const char* const StatisticsDefaultListener<KyvtWebSocketUtilStatistics>::header;
template <>
const char* const StatisticsDefaultListener<KyvtZulkUtilStatistics>::header;

extern template class StatisticsDefaultListener<KyvtSocketUtilStatistics>;
extern template class StatisticsDefaultListener<KyvtWebSocketUtilStatistics>;
extern template class StatisticsDefaultListener<KyvtZulkUtilStatistics>;
extern template class StatisticsRecorder<KyvtSocketUtilStatistics>;
extern template class StatisticsRecorder<KyvtWebSocketUtilStatistics>;
extern template class StatisticsRecorder<KyvtZulkUtilStatistics>;

}  // namespace kyv
