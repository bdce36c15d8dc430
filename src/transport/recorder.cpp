#include "transport/recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <typeinfo>

#include "base/terminal_logger.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/tcp_util.h"

namespace kyv {

using ivra::log_debug;
using ivra::log_info;

TransportRecorderSettings recorder_settings(const KyvuStatisticsRecorderParameters& parameters) {
    TransportRecorderSettings s;
    if (typeid(parameters) != typeid(KyvuStatisticsRecorderDefaultParameters)) {
        s.default_parameters = false;
        return s;
    }
    const auto& p = static_cast<const KyvuStatisticsRecorderDefaultParameters&>(parameters);
    s.tcp_listener = p.tcp_listener;
    s.websocket_listener = p.websocket_listener;
    s.zulk_listener = p.zulk_listener;
    s.enabled = p.transport.enabled;
    s.rotate_by_size = p.transport.rotate_by_size;
    s.rotate_by_date = p.transport.rotate_by_date;
    s.rotation_size = p.transport.rotation_size;
    s.rotation_count = p.transport.rotation_count;
    s.rotation_pattern = p.transport.rotation_pattern;
    s.row_cache_limit = p.row_cache_limit;
    s.channel = p.channel;
    s.output_path = [&p](const std::wstring& kind) { return p.get_output_path(kind, false); };
    return s;
}

namespace {

// The statistics file, appended to and rotated as the settings ask, checked on every write; null for "-" and "!"
// and when it cannot be created.
std::unique_ptr<ivra::LogFile> open_statistics_file(const std::wstring& path, const TransportRecorderSettings& s) {
    if (path == L"-" || path == L"!") return nullptr;
    std::unique_ptr<ivra::LogFile> file = ivra::LogFile::open(path, false, true);
    if (!file) return nullptr;
    if (s.rotate_by_size) {
        file->set_rotation({.kind = ivra::LogRotation::Kind::size,
                            .size_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(s.rotation_size, 0)),
                            .backups = static_cast<std::uint32_t>(std::max<std::int32_t>(s.rotation_count, 0))});
    } else if (s.rotate_by_date) {
        try {
            file->set_rotation({.kind = ivra::LogRotation::Kind::date, .date_pattern = s.rotation_pattern});
        } catch (const ivra::IvraIllegalArgumentException&) {
            // a pattern of no known form: the file does not rotate
        }
    }
    return file;
}

void println(ivra::LogFile& file, const std::wstring& line) {
    file.write(line + L"\n");
}

}  // namespace

namespace {

// The throughputs of a row, each rounded to single precision before it is printed.
struct RowRates {
    double tp_tx, tp_rx, avg_tx, avg_rx;
};

constexpr const char* socket_header =
    "Date_Time, Tx (bytes), Rx (bytes), AcqTx (bytes), AcqRx (bytes), Cwnd (bytes), RTT (usec), Retrans, TpTx (bps), "
    "TpRx (bps), AvgTpTx (bps), AvgTpRx (bps)";

std::wstring socket_row(const std::tm& t, std::int32_t usec, const RowRates& rates, const KyvtSocketUtilStatistics& r) {
    return ivra::format_printf(
        L"%04d/%02d/%02d %02d:%02d:%02d.%06llu, %llu, %llu, %llu, %llu, %llu, %u, %u, %f, %f, %f, %f", t.tm_year + 1900,
        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned long long>(usec),
        static_cast<unsigned long long>(r.interval_tx_bytes), static_cast<unsigned long long>(r.interval_rx_bytes),
        static_cast<unsigned long long>(r.interval_tx_acquired_bytes),
        static_cast<unsigned long long>(r.interval_rx_acquired_bytes), static_cast<unsigned long long>(r.cwnd_bytes),
        r.rtt_usec, r.retrans, rates.tp_tx, rates.tp_rx, rates.avg_tx, rates.avg_rx);
}

// What differs between the kinds of transport statistics.
template <class Record>
struct Kind;

template <>
struct Kind<KyvtSocketUtilStatistics> {
    static constexpr const wchar_t* file_kind = L"transport.tcp";
    static constexpr const wchar_t* creation_failed =
        L"Creating a logging handler for TCP transport statistics at %ls (absolute=%ls) was failed. So this file "
        L"transfer will go without its logging.";
    static constexpr const wchar_t* listener_owner = L"_kyv::transport::KyvtSocketUtilStatisticsDefaultListener";
    static constexpr const wchar_t* recorder_owner = L"_kyv::transport::KyvtSocketUtilStatisticsRecorder";
    static constexpr const wchar_t* statistics_owner = L"_kyv::transport::KyvtSocketUtilStatistics";
    static KyvtSocketUtilStatisticsListener* listener(const TransportRecorderSettings& s) { return s.tcp_listener; }
    static std::wstring row(const std::tm& t, std::int32_t usec, const RowRates& rates,
                            const KyvtSocketUtilStatistics& r) {
        return socket_row(t, usec, rates, r);
    }
    // The TCP listener also tells the user on standard error.
    static void setup_failed(const ivra::IvraException& e) {
        const std::wstring text =
            L"I/O exception occurred in setting up TCP transport statistics recording. So it is off in its working.";
        KyvTerminalLogger::print_text(true, text);
        if (ivra::application_log_level() >= ivra::LogLevel::info) {
            log_info(listener_owner, L"%ls %ls", text, e.full_message());
        } else {
            log_debug(listener_owner, L"%ls %hs", text, e.what());
        }
    }
};

template <>
struct Kind<KyvtWebSocketUtilStatistics> {
    static constexpr const wchar_t* file_kind = L"transport.ws";
    static constexpr const wchar_t* creation_failed =
        L"Creating a logging handler for WebSocket transport statistics at %ls (absolute=%ls) was failed. So this file "
        L"transfer will go without its logging.";
    static constexpr const wchar_t* listener_owner = L"_kyv::transport::KyvtWebSocketUtilStatisticsDefaultListener";
    static constexpr const wchar_t* recorder_owner = L"_kyv::transport::KyvtWebSocketUtilStatisticsRecorder";
    static constexpr const wchar_t* statistics_owner = L"_kyv::transport::KyvtWebSocketUtilStatistics";
    static KyvtWebSocketUtilStatisticsListener* listener(const TransportRecorderSettings& s) {
        return s.websocket_listener;
    }
    static std::wstring row(const std::tm& t, std::int32_t usec, const RowRates& rates,
                            const KyvtWebSocketUtilStatistics& r) {
        return socket_row(t, usec, rates, r);
    }
    static void setup_failed(const ivra::IvraException& e) {
        log_info(listener_owner,
                 L"I/O exception occurred in setting up WebSocket transport statistics recording. So it is off in its "
                 L"working.%hs",
                 e.what());
    }
};

template <>
struct Kind<KyvtZulkUtilStatistics> {
    static constexpr const wchar_t* file_kind = L"transport.zulk";
    static constexpr const wchar_t* creation_failed =
        L"Creating a logging handler for Zulk transport statistics at %ls (absolute=%ls) was failed. So this file "
        L"transfer will go without its logging.";
    static constexpr const wchar_t* listener_owner = L"_kyv::transport::KyvtZulkUtilStatisticsDefaultListener";
    static constexpr const wchar_t* recorder_owner = L"_kyv::transport::KyvtZulkUtilStatisticsRecorder";
    static KyvtZulkUtilStatisticsListener* listener(const TransportRecorderSettings& s) { return s.zulk_listener; }
    static std::wstring row(const std::tm& t, std::int32_t usec, const RowRates& rates,
                            const KyvtZulkUtilStatistics& r) {
        using U = unsigned long long;
        return ivra::format_printf(
            L"%04d/%02d/%02d %02d:%02d:%02d.%06llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, "
            L"%f, %f, %f, %f",
            t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<U>(usec),
            static_cast<U>(r.interval_tx_bytes), static_cast<U>(r.interval_rx_bytes),
            static_cast<U>(r.interval_tx_acquired_bytes), static_cast<U>(r.interval_rx_acquired_bytes),
            static_cast<U>(r.cwnd_bytes), static_cast<U>(r.rtt_usec), static_cast<U>(r.retrans_bytes),
            static_cast<U>(r.congestion_count), static_cast<U>(r.mss), static_cast<U>(r.max_throughput * 8),
            static_cast<U>(r.long_wait_count), rates.tp_tx, rates.tp_rx, rates.avg_tx, rates.avg_rx);
    }
    static void setup_failed(const ivra::IvraException& e) {
        log_info(
            listener_owner,
            L"Exception occurred in setting up Zulk transport statistics recording. So it is off in its working.%hs",
            e.what());
    }
};

std::tm local_time_of(WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm out{};
    if (::localtime_r(&seconds, &out) == nullptr) throw ivra::IvraStdException(L"_kyv::transport::KyvtUtility", errno);
    return out;
}

// The TCP connection figures of a TCP or WebSocket snapshot; the message is logged once per recorder.
template <class Record>
void complete_with_tcp_facts(Record& scratch, const Record& previous) {
    scratch.estats_available = previous.estats_available;
    auto stats = query_extended_stats(scratch.socket);
    if (!stats) return;
    if (stats->cwnd_bytes) scratch.cwnd_bytes = *stats->cwnd_bytes;
    if (stats->rtt_usec) scratch.rtt_usec = *stats->rtt_usec;
    if (stats->retrans) scratch.retrans = *stats->retrans;
    if (!scratch.estats_available) {
        log_info(Kind<Record>::statistics_owner,
                 L"Retrieving extended Windows socket statistics for Cwnd, RTT and Retrans is available.");
        scratch.estats_available = true;
    }
}

}  // namespace

template <>
const char* const StatisticsDefaultListener<KyvtSocketUtilStatistics>::header = socket_header;
template <>
const char* const StatisticsDefaultListener<KyvtWebSocketUtilStatistics>::header = socket_header;
template <>
const char* const StatisticsDefaultListener<KyvtZulkUtilStatistics>::header =
    "Date_Time, Tx (bytes), Rx (bytes), TxAcq (bytes), RxAcq (bytes), Cwnd (bytes), RTT (usec), Retrans (bytes), "
    "Congestion, MSS (bytes), MaxTp (bps), LongCtxWait, TpTx (bps), TpRx (bps), AvgTpTx (bps), AvgTpRx (bps)";

template <class Record>
StatisticsDefaultListener<Record>::StatisticsDefaultListener() = default;

template <class Record>
StatisticsDefaultListener<Record>::~StatisticsDefaultListener() {
    try {
        write_cached();
    } catch (const std::exception& e) {
        ivra::log_info_always(Kind<Record>::listener_owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(Kind<Record>::listener_owner, L"Unexpected something as exception was caught.");
    }
}

template <class Record>
bool StatisticsDefaultListener<Record>::open(const TransportRecorderSettings& settings,
                                             const std::wstring& description) {
    using K = Kind<Record>;
    if (!settings.default_parameters || !settings.enabled) return false;
    cache_limit_ = settings.row_cache_limit;
    std::wstring kind = K::file_kind;
    if (settings.channel != 0) kind += std::to_wstring(settings.channel);
    std::wstring path;
    try {
        if (!settings.output_path) throw ivra::IvraIllegalStateException(K::listener_owner);
        path = settings.output_path(kind);
    } catch (const ivra::IvraException& e) {
        K::setup_failed(e);
        return false;
    }
    if ((settings.rotate_by_size || settings.rotate_by_date) && settings.rotation_pattern.size() > 39) return false;
    output_ = open_statistics_file(path, settings);
    if (!output_) {
        std::error_code ignored;
        const std::wstring absolute = std::filesystem::absolute(std::filesystem::path(path), ignored).wstring();
        log_info(K::listener_owner, K::creation_failed, path, absolute);
    }
    file_path_ = path;
    if (output_) {
        println(*output_, L"--");
        if (!description.empty()) println(*output_, description);
        println(*output_, ivra::text::from_utf8(header));
    }
    return true;
}

template <class Record>
void StatisticsDefaultListener<Record>::on_statistics(const std::tm* local_time, std::int32_t usec,
                                                      const Record& current, const Record& /*previous*/,
                                                      std::uint64_t interval_usec, bool forced) {
    if (local_time == nullptr) return;
    if (cache_limit_ == 0) {
        write_row(*local_time, usec, interval_usec, current);
        return;
    }
    if (cached_rows_.size() >= cache_limit_ || forced) {
        write_cached();
        if (forced) {
            write_row(*local_time, usec, interval_usec, current);
            return;
        }
    }
    cached_rows_.push_back({.time = *local_time, .usec = usec, .interval_usec = interval_usec, .record = current});
}

template <class Record>
void StatisticsDefaultListener<Record>::write_cached() {
    while (!cached_rows_.empty()) {
        const CachedRow& row = cached_rows_.front();
        write_row(row.time, row.usec, row.interval_usec, row.record);
        cached_rows_.pop_front();
    }
}

template <class Record>
void StatisticsDefaultListener<Record>::write_row(const std::tm& t, std::int32_t usec, std::uint64_t interval_usec,
                                                  const Record& r) {
    if (!output_) return;
    auto rate = [&](std::uint64_t bytes) {
        if (interval_usec == 0) return 0.0;
        return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(interval_usec) / 1000.0);
    };
    auto single = [](double v) {
        volatile float rounded = static_cast<float>(v);  // a store the optimiser keeps: the row shows floats
        return static_cast<double>(rounded);
    };
    const RowRates rates{.tp_tx = single(rate(r.interval_tx_bytes)),
                         .tp_rx = single(rate(r.interval_rx_bytes)),
                         .avg_tx = single(r.get_average_tx_bps()),
                         .avg_rx = single(r.get_average_rx_bps())};
    println(*output_, Kind<Record>::row(t, usec, rates, r));
}

template <class Record>
StatisticsRecorder<Record>::StatisticsRecorder(Record& statistics) : statistics_(statistics) {}

template <class Record>
StatisticsRecorder<Record>::~StatisticsRecorder() = default;

template <class Record>
void StatisticsRecorder<Record>::start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) {
    const SteadyTime now = steady_now();
    interval_usec_ = static_cast<std::int64_t>(interval_sec) * 1'000'000;
    const std::wstring description = statistics_.description;
    listener_ = Kind<Record>::listener(settings);
    if (listener_ == nullptr) {
        owned_listener_ = std::make_unique<StatisticsDefaultListener<Record>>();
        listener_ = owned_listener_.get();
    }
    listener_ready_ = listener_->open(settings, description);
    sample(0, false);
    last_sample_time_ = now;
}

template <class Record>
bool StatisticsRecorder<Record>::record_if_due(std::chrono::microseconds* wait, bool forced) {
    return record_if_due(wait, forced, steady_now());
}

template <class Record>
bool StatisticsRecorder<Record>::record_if_due(std::chrono::microseconds* wait, bool forced, SteadyTime now) {
    const std::int64_t elapsed = usec_between(last_sample_time_, now);
    auto set_wait = [&](std::int64_t usec) {
        if (wait != nullptr) *wait = std::chrono::microseconds(usec);
    };
    if (!listener_ready_) {
        if (elapsed >= interval_usec_) {
            set_wait(interval_usec_);
            last_sample_time_ = now;
            if constexpr (std::is_same_v<Record, KyvtZulkUtilStatistics>) {
                KyvtZulkUtilStatistics fresh;
                fresh.socket_id = statistics_.socket_id;
                fresh.sample_session();
                watch_mss(fresh);
            }
        } else {
            set_wait(interval_usec_ - elapsed);
        }
        return false;
    }
    if (!forced && elapsed < interval_usec_) {
        set_wait(interval_usec_ - elapsed);
        return false;
    }
    sample(elapsed, forced);
    last_sample_time_ = now;
    set_wait(interval_usec_);
    return true;
}

template <class Record>
void StatisticsRecorder<Record>::complete(Record& scratch) {
    if constexpr (std::is_same_v<Record, KyvtZulkUtilStatistics>) {
        scratch.sample_session();
    } else {
        complete_with_tcp_facts(scratch, previous_);
    }
}

template <class Record>
void StatisticsRecorder<Record>::watch_mss(const Record& snapshot) {
    if constexpr (std::is_same_v<Record, KyvtZulkUtilStatistics>) {
        const auto mss = static_cast<unsigned long long>(snapshot.mss);
        sampled_mss_ = snapshot.mss;
        if (snapshot.mss > max_mss_) {
            max_mss_ = snapshot.mss;
            log_debug(Kind<Record>::recorder_owner, L"update_max_mss done (%llu).", mss);
        } else {
            log_debug(Kind<Record>::recorder_owner, L"update_max_mss skipped [new_mss_not_more_than_cur, %llu]", mss);
        }
    }
}

template <class Record>
void StatisticsRecorder<Record>::sample(std::int64_t elapsed_usec, bool forced) {
    if (listener_ == nullptr) throw ivra::IvraIllegalStateException(Kind<Record>::recorder_owner);
    Record scratch;
    const WallTime wall = wall_now();
    const std::tm local = local_time_of(wall);
    copy_locked(scratch, statistics_);
    complete(scratch);
    scratch.interval_tx_acquired_bytes = scratch.tx_acquired_bytes - previous_.tx_acquired_bytes;
    scratch.interval_tx_bytes = scratch.tx_bytes - previous_.tx_bytes;
    scratch.interval_rx_acquired_bytes = scratch.rx_acquired_bytes - previous_.rx_acquired_bytes;
    scratch.interval_rx_bytes = scratch.rx_bytes - previous_.rx_bytes;
    const auto usec = static_cast<std::int32_t>(wall.time_since_epoch().count() % 1'000'000);
    listener_->on_statistics(&local, usec, scratch, previous_, static_cast<std::uint64_t>(elapsed_usec), forced);
    previous_ = scratch;
    watch_mss(scratch);
}

template class StatisticsDefaultListener<KyvtSocketUtilStatistics>;
template class StatisticsDefaultListener<KyvtWebSocketUtilStatistics>;
template class StatisticsDefaultListener<KyvtZulkUtilStatistics>;
template class StatisticsRecorder<KyvtSocketUtilStatistics>;
template class StatisticsRecorder<KyvtWebSocketUtilStatistics>;
template class StatisticsRecorder<KyvtZulkUtilStatistics>;

}  // namespace kyv
