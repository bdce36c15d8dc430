// The application statistics row: one line per run with its start and end, result, remote host, user,
// application, byte and file counts, throughput and the session's security. The row goes to the caller's listener
// when one is set, else it is appended to the statistics log file (a header line first into an empty file).
// Nothing here stops a run: every problem is logged and the row skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/statistics_parameters.h"
#include "driver/node_properties.h"

namespace kyv {

class KyvtTxCtrlEndPoint;
namespace proto {
class KyvpSession;
struct KyvpProtocolChannelsEstablishedInfo;
}  // namespace proto

struct KyvnApplicationStatistics {
    bool saved = false;
    CalendarTime start_tm;
    CalendarTime end_tm;
    std::int64_t elapsed_usec = 0;
    std::wstring application;  // "ksync", "kyv", or "transfer" for a session owned elsewhere
    std::uint16_t exit_status = 0;
    std::wstring remote_host;
    std::wstring user;
    std::uint64_t total_bytes = 0;    // bytes that crossed the transport in the run's direction
    std::uint64_t payload_bytes = 0;  // file data bytes
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::wstring encoding;
    std::wstring security;
    std::wstring compression;
    std::wstring proto;
    std::wstring local;
    std::wstring foreign;
    std::uint32_t pid = 0;
    bool no_version = false;
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
};

// What a callback after the run would be given. These programs never start one.
struct KyvnCallbackParameters {
    std::wstring script_path;
    bool home_iso = false;
    bool logical = false;
    bool no_symlink = false;
    std::uint16_t exit_status = 0;
    CalendarTime start_tm;
    CalendarTime end_tm;
    std::wstring foreign;
    std::wstring user;
    std::wstring application;
    std::wstring value_a;
    std::wstring value_b;
};

// Takes the statistics row in place of the statistics log file. Called on the thread that ends the run.
class KyvnApplicationStatisticsListenerAPI {
  public:
    virtual ~KyvnApplicationStatisticsListenerAPI() = default;
    virtual void on_application_statistics(const KyvnApplicationStatistics& row) = 0;
};

namespace app_statistics {

inline constexpr std::wstring_view header_line =
    L"Start Date_Time, End Date_Time, Exit, Remote Host, User, Application, Total (bytes), Payload (bytes), Files, "
    L"Directories, Average Throughput (bps), Encoding, Security, Compression, Proto, Local, Foreign, PID";

// The statistics recorder's form of one statistics log setting of the node.
StatisticsLogSettings settings_of(const StatisticsLog& log);

// Seconds between two rows of the transport statistics.
inline constexpr std::uint32_t transport_recording_interval_sec = 1;

// The recorder parameters of a node: where its statistics files go, the settings of both logs, and the caller's
// transport statistics listeners (each may be null, for the file of its kind).
KyvuStatisticsRecorderDefaultParameters recorder_parameters(
    const KyvnInitiatorProperties& node, StatisticsListener<KyvtSocketUtilStatistics>* tcp_listener = nullptr,
    StatisticsListener<KyvtWebSocketUtilStatistics>* websocket_listener = nullptr,
    StatisticsListener<KyvtZulkUtilStatistics>* zulk_listener = nullptr);

// payload x 8 x 1000 / (elapsed / 1000.0), rounded to float; 0 when no time passed.
float average_throughput_bps(std::uint64_t payload_bytes, std::int64_t elapsed_usec) noexcept;
// The row without its line end.
std::wstring format_row(const KyvnApplicationStatistics& row);

// Writes the row: to `listener` when set, else to the "application" statistics file of `parameters` when its
// application group is enabled. A row that was never saved is skipped with a log line.
void record(const KyvuStatisticsRecorderDefaultParameters& parameters, KyvnApplicationStatisticsListenerAPI* listener,
            const KyvnApplicationStatistics& row);

// The short row of a run that failed before any end point existed. Failures are logged and swallowed.
void write_on_failure(const KyvnInitiatorProperties& node, KyvnApplicationStatisticsListenerAPI* listener,
                      std::uint16_t reason);

// The row's session part: user, encoding, security, compression, remote host, protocol version, and the transport's
// kind and addresses. Either may be null. The remote host is the session's host on the client side and the peer's
// address on the serving side, followed by the client's application attribute 1 in brackets when it is a non-empty
// text: the client's own attribute, or on the serving side the one the client sent. The Security column names
// "Chunk" and "File" when the run used chunk or file digests.
struct DigestsInUse {
    bool chunk = false;
    bool file = false;
};
enum class Side { client, serving };
void describe_session(KyvnApplicationStatistics& row, proto::KyvpSession* session, KyvtTxCtrlEndPoint* network,
                      Side side, DigestsInUse digests = {});

// The Proto column of a bonded session, "TCP(3)" or "TCP/WS(2)"; empty while only the primary connection exists.
std::wstring channels_text(const std::array<proto::KyvpProtocolChannelsEstablishedInfo, 3>& info);

// The local broken-down time of a wall-clock instant in microseconds since 1970; none when it cannot be converted.
std::optional<CalendarTime> local_time_of(std::int64_t usec);

}  // namespace app_statistics
}  // namespace kyv
