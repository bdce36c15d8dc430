#include "transport/recorder.h"

#include <cstdio>
#include <filesystem>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/tcp_util.h"

namespace kyv {

using ivra::log_debug;
using ivra::log_info;

std::unique_ptr<StatisticsFile> StatisticsFile::open(const std::wstring& path) {
    if (path == L"-" || path == L"!") return nullptr;
    std::FILE* file = std::fopen(ivra::text::to_system(path).c_str(), "ae");
    if (file == nullptr) return nullptr;
    return std::unique_ptr<StatisticsFile>(new StatisticsFile(file));
}

StatisticsFile::~StatisticsFile() {
    std::fclose(file_);
}

void StatisticsFile::println(const std::wstring& line) {
    const std::string bytes = ivra::text::to_system(line) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
}

template <class Record>
SocketStatisticsDefaultListener<Record>::~SocketStatisticsDefaultListener() {
    try {
        write_cached();
    } catch (const std::exception& e) {
        ivra::log_info_always(owner_, L"Unexpected std::exception was caught.%hs", e.what());
    }
}

template <class Record>
bool SocketStatisticsDefaultListener<Record>::open(const TransportRecorderSettings& settings,
                                                   const std::wstring& description) {
    if (!settings.default_parameters || !settings.enabled) return false;
    cache_limit_ = settings.row_cache_limit;
    std::wstring kind = kind_;
    if (settings.channel != 0) kind += std::to_wstring(settings.channel);
    std::wstring path;
    try {
        if (!settings.output_path) throw ivra::IvraIllegalStateException(owner_, L"No statistics output path.");
        path = settings.output_path(kind);
    } catch (const ivra::IvraException& e) {
        const std::wstring text = L"I/O exception occurred in setting up " + name_ +
                                  L" transport statistics recording. So it is off in its working.";
        if (name_ == L"TCP") {
            std::fputs((ivra::text::to_system(text) + "\n").c_str(), stderr);
            if (ivra::application_log_level() >= ivra::LogLevel::info) {
                log_info(owner_, L"%ls %ls", text, e.full_message());
            } else {
                log_debug(owner_, L"%ls %hs", text, e.what());
            }
        } else {
            log_info(owner_, L"%ls%hs", text, e.what());
        }
        return false;
    }
    if ((settings.rotate_by_size || settings.rotate_by_date) && settings.rotation_pattern.size() > 39) return false;
    output_ = StatisticsFile::open(path);
    if (!output_) {
        std::error_code ignored;
        const std::wstring absolute = std::filesystem::absolute(std::filesystem::path(path), ignored).wstring();
        log_info(owner_,
                 L"Creating a logging handler for %ls transport statistics at %ls (absolute=%ls) was failed. So this "
                 L"file transfer will go without its logging.",
                 name_, path, absolute);
    }
    file_path_ = path;
    if (output_) {
        output_->println(L"--");
        if (!description.empty()) output_->println(description);
        output_->println(ivra::text::from_utf8(header));
    }
    return true;
}

template <class Record>
void SocketStatisticsDefaultListener<Record>::on_statistics(const std::tm* local_time, std::int32_t usec,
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
void SocketStatisticsDefaultListener<Record>::write_cached() {
    while (!cached_rows_.empty()) {
        const CachedRow& row = cached_rows_.front();
        write_row(row.time, row.usec, row.interval_usec, row.record);
        cached_rows_.pop_front();
    }
}

template <class Record>
void SocketStatisticsDefaultListener<Record>::write_row(const std::tm& t, std::int32_t usec,
                                                        std::uint64_t interval_usec, const Record& r) {
    if (!output_) return;
    auto rate = [&](std::uint64_t bytes) {
        return interval_usec == 0
                   ? 0.0
                   : static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(interval_usec) / 1000.0);
    };
    const float tp_tx = static_cast<float>(rate(r.interval_tx_bytes));
    const float tp_rx = static_cast<float>(rate(r.interval_rx_bytes));
    const float avg_tx = static_cast<float>(r.get_average_tx_bps());
    const float avg_rx = static_cast<float>(r.get_average_rx_bps());
    output_->println(ivra::format_printf(
        L"%04d/%02d/%02d %02d:%02d:%02d.%06llu, %llu, %llu, %llu, %llu, %llu, %u, %u, %f, %f, %f, %f", t.tm_year + 1900,
        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned long long>(usec),
        static_cast<unsigned long long>(r.interval_tx_bytes), static_cast<unsigned long long>(r.interval_rx_bytes),
        static_cast<unsigned long long>(r.interval_tx_acquired_bytes),
        static_cast<unsigned long long>(r.interval_rx_acquired_bytes), static_cast<unsigned long long>(r.cwnd_bytes),
        r.rtt_usec, r.retrans, static_cast<double>(tp_tx), static_cast<double>(tp_rx), static_cast<double>(avg_tx),
        static_cast<double>(avg_rx)));
}

namespace {

template <class Record>
struct RecorderTraits;
template <>
struct RecorderTraits<KyvtSocketUtilStatistics> {
    static constexpr const wchar_t* recorder_owner = L"_kyv::transport::KyvtSocketUtilStatisticsRecorder";
    static constexpr const wchar_t* statistics_owner = L"_kyv::transport::KyvtSocketUtilStatistics";
    static constexpr const wchar_t* listener_owner = L"_kyv::transport::KyvtSocketUtilStatisticsDefaultListener";
    static KyvtSocketUtilStatisticsListener* listener(const TransportRecorderSettings& s) { return s.tcp_listener; }
    static std::unique_ptr<StatisticsListener<KyvtSocketUtilStatistics>> make_default() {
        return std::make_unique<KyvtSocketUtilStatisticsDefaultListener>(L"transport.tcp", L"TCP", listener_owner);
    }
};
template <>
struct RecorderTraits<KyvtWebSocketUtilStatistics> {
    static constexpr const wchar_t* recorder_owner = L"_kyv::transport::KyvtWebSocketUtilStatisticsRecorder";
    static constexpr const wchar_t* statistics_owner = L"_kyv::transport::KyvtWebSocketUtilStatistics";
    static constexpr const wchar_t* listener_owner = L"_kyv::transport::KyvtWebSocketUtilStatisticsDefaultListener";
    static KyvtWebSocketUtilStatisticsListener* listener(const TransportRecorderSettings& s) {
        return s.websocket_listener;
    }
    static std::unique_ptr<StatisticsListener<KyvtWebSocketUtilStatistics>> make_default() {
        return std::make_unique<KyvtWebSocketUtilStatisticsDefaultListener>(L"transport.ws", L"WebSocket",
                                                                            listener_owner);
    }
};

std::tm local_time_of(WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm out{};
    if (::localtime_r(&seconds, &out) == nullptr) throw ivra::IvraStdException(L"_kyv::transport::KyvtUtility", errno);
    return out;
}

}  // namespace

template <class Record>
SocketStatisticsRecorder<Record>::SocketStatisticsRecorder(Record& statistics) : statistics_(statistics) {}

template <class Record>
SocketStatisticsRecorder<Record>::~SocketStatisticsRecorder() = default;

template <class Record>
void SocketStatisticsRecorder<Record>::start_recording(std::int32_t interval_sec,
                                                       const TransportRecorderSettings& settings) {
    const SteadyTime now = steady_now();
    interval_usec_ = static_cast<std::int64_t>(interval_sec) * 1'000'000;
    const std::wstring description = statistics_.description;
    listener_ = RecorderTraits<Record>::listener(settings);
    if (listener_ == nullptr) {
        owned_listener_ = RecorderTraits<Record>::make_default();
        listener_ = owned_listener_.get();
    }
    listener_ready_ = listener_->open(settings, description);
    sample(now, 0, false);
    last_sample_time_ = now;
}

template <class Record>
bool SocketStatisticsRecorder<Record>::record_if_due(std::chrono::microseconds* wait, bool forced) {
    return record_if_due(wait, forced, steady_now());
}

template <class Record>
bool SocketStatisticsRecorder<Record>::record_if_due(std::chrono::microseconds* wait, bool forced, SteadyTime now) {
    const std::int64_t elapsed = usec_between(last_sample_time_, now);
    auto set_wait = [&](std::int64_t usec) {
        if (wait != nullptr) *wait = std::chrono::microseconds(usec);
    };
    if (!listener_ready_) {
        if (elapsed >= interval_usec_) {
            set_wait(interval_usec_);
            last_sample_time_ = now;
        } else {
            set_wait(interval_usec_ - elapsed);
        }
        return false;
    }
    if (!forced && elapsed < interval_usec_) {
        set_wait(interval_usec_ - elapsed);
        return false;
    }
    sample(now, elapsed, forced);
    last_sample_time_ = now;
    set_wait(interval_usec_);
    return true;
}

template <class Record>
void SocketStatisticsRecorder<Record>::sample(SteadyTime /*now*/, std::int64_t elapsed_usec, bool forced) {
    using Traits = RecorderTraits<Record>;
    if (listener_ == nullptr) throw ivra::IvraIllegalStateException(Traits::recorder_owner);
    Record scratch;
    const WallTime wall = wall_now();
    const std::tm local = local_time_of(wall);
    copy_locked(scratch, statistics_);
    if (auto stats = query_extended_stats(scratch.socket)) {
        if (stats->cwnd_bytes) scratch.cwnd_bytes = *stats->cwnd_bytes;
        if (stats->rtt_usec) scratch.rtt_usec = *stats->rtt_usec;
        if (stats->retrans) scratch.retrans = *stats->retrans;
        scratch.estats_available = previous_.estats_available;
        if (!scratch.estats_available) {
            log_info(Traits::statistics_owner,
                     L"Retrieving extended Windows socket statistics for Cwnd, RTT and Retrans is available.");
            scratch.estats_available = true;
        }
    } else {
        scratch.estats_available = previous_.estats_available;
    }
    scratch.interval_tx_acquired_bytes = scratch.tx_acquired_bytes - previous_.tx_acquired_bytes;
    scratch.interval_tx_bytes = scratch.tx_bytes - previous_.tx_bytes;
    scratch.interval_rx_acquired_bytes = scratch.rx_acquired_bytes - previous_.rx_acquired_bytes;
    scratch.interval_rx_bytes = scratch.rx_bytes - previous_.rx_bytes;
    const auto usec = static_cast<std::int32_t>((wall.time_since_epoch().count()) % 1'000'000);
    listener_->on_statistics(&local, usec, scratch, previous_, static_cast<std::uint64_t>(elapsed_usec), forced);
    previous_ = scratch;
}

template class SocketStatisticsDefaultListener<KyvtSocketUtilStatistics>;
template class SocketStatisticsDefaultListener<KyvtWebSocketUtilStatistics>;
template class SocketStatisticsRecorder<KyvtSocketUtilStatistics>;
template class SocketStatisticsRecorder<KyvtWebSocketUtilStatistics>;

}  // namespace kyv
