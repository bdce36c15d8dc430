// Where and how the statistics recorders write their files: the output location, the file name of each kind of
// statistics ("application", "transport.tcp", "transport.ws1" ...), and the settings of the application and
// transport statistics logs. The node endpoint builds one and hands copies to the recorders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/shared_data.h"

namespace kyv {

// The transports' statistics listeners (transport layer); the parameters only carry them.
template <class Record>
class StatisticsListener;
class KyvtSocketUtilStatistics;
class KyvtWebSocketUtilStatistics;
class KyvtZulkUtilStatistics;

struct StatisticsLogSettings {
    bool enabled = false;
    bool rotate_by_size = false;
    bool rotate_by_date = false;
    std::int64_t rotation_size = 0;
    std::int32_t rotation_count = 0;
    std::wstring rotation_pattern;
    bool operator==(const StatisticsLogSettings&) const = default;
};

// What the recorders take.
class KyvuStatisticsRecorderParameters {
  public:
    virtual ~KyvuStatisticsRecorderParameters() = default;
    // The file for statistics of `kind`; `no_suffix` leaves the suffix out (the application statistics).
    virtual std::wstring get_output_path(std::wstring_view kind, bool no_suffix) const = 0;
};

class KyvuStatisticsRecorderDefaultParameters : public KyvuStatisticsRecorderParameters,
                                                public NotSharedData<KyvuStatisticsRecorderDefaultParameters> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuStatisticsRecorderDefaultParameters";

    KyvuStatisticsRecorderDefaultParameters() = default;
    KyvuStatisticsRecorderDefaultParameters(std::wstring output_path, bool use_prefix, std::wstring prefix)
        : use_prefix(use_prefix), prefix(std::move(prefix)), output_path(std::move(output_path)) {}

    // The caller's transport statistics listeners, not owned; null: the statistics files.
    StatisticsListener<KyvtWebSocketUtilStatistics>* websocket_listener = nullptr;
    StatisticsListener<KyvtZulkUtilStatistics>* zulk_listener = nullptr;
    StatisticsListener<KyvtSocketUtilStatistics>* tcp_listener = nullptr;
    bool use_prefix = false;  // the prefix names the statistics files
    std::wstring prefix;
    std::wstring output_path;  // empty: the current directory
    std::wstring suffix;       // appended to transport statistics file names when not empty
    StatisticsLogSettings application;
    StatisticsLogSettings transport;
    std::uint32_t row_cache_limit = 0;  // rows a transport listener collects before it writes them
    StatisticsLogSettings spare;        // copied along, read by nothing here
    std::uint16_t channel = 0;          // 0 for the primary channel

    virtual std::unique_ptr<KyvuStatisticsRecorderDefaultParameters> clone() const {
        return std::make_unique<KyvuStatisticsRecorderDefaultParameters>(*this);
    }
    // The node's application and transport statistics settings.
    void load_from_properties(const StatisticsLogSettings& application_settings,
                              const StatisticsLogSettings& transport_settings) {
        application = application_settings;
        transport = transport_settings;
    }

    // With an output path, resolve_output_file; otherwise PREFIX.statistics.KIND (or _kyv.statistics.KIND) in the
    // current directory.
    std::wstring get_output_path(std::wstring_view kind, bool no_suffix) const override;
    // The output path names a directory (with the prefix flag: PREFIX.statistics in it) or a file; its directory
    // is made when missing. Failure: IvraIOException "Creating a parent directory for statistics as a file was
    // failed.".
    std::unique_ptr<KyvFile> resolve_output_file(std::wstring_view kind, bool no_suffix) const;
    // BASE.KIND, then .SUFFIX unless `no_suffix` or the suffix is empty.
    std::wstring compose_file_name(std::wstring_view base, std::wstring_view kind, bool no_suffix) const;
};

}  // namespace kyv
