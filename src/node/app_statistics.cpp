/*
 * Builds the one-line record of a run and delivers it to a single destination. A caller fills in
 * times and counters, describe_session adds what the session and its transport know, and record
 * chooses between the listener and append_to_file. The file path works out a rotation, opens the
 * file, puts a header into an empty one and appends the text from format_row. write_on_failure
 * takes a shorter route with a row of its own and ends in the same record call. No state is kept
 * between calls: everything travels in the row and the parameters.
 */
#include "node/app_statistics.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>

#include "platform/host.h"
#include "proto/session/client_session.h"
#include "proto/session/session_description.h"
#include "proto/session/session_handler.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/log_file.h"
#include "runtime/text.h"
#include "transport/end_point.h"

namespace kyv::app_statistics {

namespace {

constexpr std::wstring_view endpoint_owner = L"_kyv::node::KyvnEndPoint";
constexpr std::wstring_view utility_owner = L"_kyv::node::KyvnEndPointUtility";
// An exclusive bound, whatever the name says: a pattern of 39 characters passes and one of 40 is
// refused.
constexpr std::size_t longest_date_pattern = 40;

// An empty result has two meanings, told apart by refused. False means that no rotation was asked
// for and the row is written to a plain file; true means that the date pattern is too long and the
// caller must write nothing. Size rotation wins when both flags are set, and the date pattern is
// then not looked at.
std::optional<ivra::LogRotation> rotation_of(const StatisticsLogSettings& settings, bool& refused) {
    refused = false;
    if (settings.rotate_by_size) {
        return ivra::LogRotation{.kind = ivra::LogRotation::Kind::size,
                                 .size_limit = static_cast<std::uint64_t>(settings.rotation_size),
                                 .backups = static_cast<std::uint32_t>(settings.rotation_count)};
    }
    if (settings.rotate_by_date) {
        if (settings.rotation_pattern.size() >= longest_date_pattern) {
            refused = true;
            return std::nullopt;
        }
        return ivra::LogRotation{.kind = ivra::LogRotation::Kind::date, .date_pattern = settings.rotation_pattern};
    }
    return std::nullopt;
}

// Appends one row, giving up quietly at the first step that fails. The settings are judged before
// the file is opened, so a refused pattern leaves no trace on disk.
void append_to_file(const KyvuStatisticsRecorderDefaultParameters& parameters, const KyvnApplicationStatistics& row) {
    std::wstring path;
    try {
        path = parameters.get_output_path(L"application", true);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(endpoint_owner,
                       L"Exception occurred in creating destination for application statistics. So its recording "
                       L"will be skipped.%hs",
                       e.what());
        return;
    }
    bool refused = false;
    const auto rotation = rotation_of(parameters.application, refused);
    if (refused) return;
    std::unique_ptr<ivra::LogFile> file;
    // The paths "-" and "!" do not name files here. They leave file null and so end in the log
    // line below, just like a failed open. The last argument is true when no rotation will follow.
    if (path != L"-" && path != L"!") file = ivra::LogFile::open(path, false, true, !rotation.has_value());
    ivra::log_debug(endpoint_owner, L"record_app_stat instant_log_handler_used.");
    if (!file) {
        ivra::log_info(endpoint_owner,
                       L"Creating a logging handler for application statistics at %ls (absolute=%ls) was failed. So "
                       L"this file transfer will go without its logging.",
                       path.c_str(), path.c_str());
        return;
    }
    // A rotation that cannot be set is logged and no more: the row still goes into the file that
    // is already open.
    if (rotation) {
        try {
            file->set_rotation(*rotation);
        } catch (const ivra::IvraException& e) {
            ivra::log_caught(endpoint_owner, e);
        }
    }
    // The size is read after the open and the rotation setup, so the header decision rests on the
    // file as it stands just before the write. The error_code form reports a failure without
    // throwing, and the row is then dropped because nobody can tell whether a header is due.
    std::error_code error;
    const auto length = std::filesystem::file_size(ivra::text::to_utf8(path), error);
    if (error) {
        ivra::log_info(endpoint_owner, L"Invalid file length was returned (%lld).", -1LL);
        return;
    }
    if (length == 0) file->write(std::wstring(header_line) + L"\n");
    file->write(format_row(row) + L"\n");
}

}  // namespace

// The casts are explicit because braced initialisation rejects a narrowing conversion.
StatisticsLogSettings settings_of(const StatisticsLog& log) {
    return {.enabled = log.enabled,
            .rotate_by_size = log.roll_by_size,
            .rotate_by_date = log.roll_by_date,
            .rotation_size = static_cast<std::int64_t>(log.roll_size),
            .rotation_count = static_cast<std::int32_t>(log.roll_backups),
            .rotation_pattern = log.roll_date_pattern};
}

// The kinds of a bonded session's connections: the primary's first, then the other kinds in the order TCP, zulk,
// WebSocket after a slash, each with its count in parentheses from two on. Empty without a secondary connection.
std::wstring channels_text(const std::array<proto::KyvpProtocolChannelsEstablishedInfo, 3>& info) {
    std::uint32_t total = 0;
    for (const auto& record : info) total += record.channels;
    const auto primary = std::find_if(info.begin(), info.end(), [](const auto& i) { return i.used_by_primary; });
    // A total of one is the primary connection alone. Without a record marked as primary there is
    // nothing to begin the text with, so that gives an empty result too.
    if (total < 2 || primary == info.end()) return {};
    auto item = [](const proto::KyvpProtocolChannelsEstablishedInfo& record) {
        return record.channels >= 2 ? record.kind + L"(" + std::to_wstring(record.channels) + L")" : record.kind;
    };
    // With counts 1, 0 and 2 and the first kind primary, the text is the first kind bare, then a
    // slash and the third kind with "(2)". If the third kind were primary with counts 2, 0 and 1,
    // it would come first and the first kind would follow with "(2)".
    std::wstring text = item(*primary);
    for (auto i = info.begin(); i != info.end(); ++i) {
        if (i != primary && i->channels > 0) text += L"/" + item(*i);
    }
    return text;
}

float average_throughput_bps(std::uint64_t payload_bytes, std::int64_t elapsed_usec) noexcept {
    // The elapsed time is a difference of two clock readings, so a clock set back can make it
    // negative as well as zero.
    if (elapsed_usec <= 0) return 0.0F;
    // The payload becomes a double before it is multiplied, so a large byte count cannot overflow
    // 64 bits. For 1,000,000 bytes in 2,000,000 microseconds this is 8,000,000,000 / 2000.0, or
    // 4,000,000 bits per second.
    return static_cast<float>(static_cast<double>(payload_bytes) * 8 * 1000 /
                              (static_cast<double>(elapsed_usec) / 1000.0));
}

// The eighteen values must stay in the order of the columns in header_line, because the header is
// written once and later rows rely on it. A change to one needs the same change to the other.
std::wstring format_row(const KyvnApplicationStatistics& r) {
    const auto& s = r.start_tm;
    const auto& e = r.end_tm;
    std::wstring application = r.application;
    if (!r.no_version) {
        application += ivra::format_printf(L" [%u.%u]", static_cast<unsigned>(r.version_major),
                                           static_cast<unsigned>(r.version_minor));
    }
    // Calendar fields keep the C library's counting, years from 1900 and months from 0, so year
    // 124 and month 0 print as 2024/01. The exit status is hexadecimal with at least four digits:
    // 10 prints as 000A.
    return ivra::format_printf(
        L"%04d/%02d/%02d %02d:%02d:%02d, %04d/%02d/%02d %02d:%02d:%02d, %04X, %ls, %ls, %ls, %llu, %llu, %llu, "
        L"%llu, %f, %ls, %ls, %ls, %ls, %ls, %ls, %d",
        s.year + 1900, s.month + 1, s.day_of_month, s.hour, s.minute, s.second, e.year + 1900, e.month + 1,
        e.day_of_month, e.hour, e.minute, e.second, static_cast<unsigned>(r.exit_status), r.remote_host, r.user,
        application, r.total_bytes, r.payload_bytes, r.files, r.directories,
        static_cast<double>(average_throughput_bps(r.payload_bytes, r.elapsed_usec)), r.encoding, r.security,
        r.compression, r.proto, r.local, r.foreign, static_cast<int>(r.pid));
}

void record(const KyvuStatisticsRecorderDefaultParameters& parameters, KyvnApplicationStatisticsListenerAPI* listener,
            const KyvnApplicationStatistics& row) {
    if (!row.saved) {
        ivra::log_info(endpoint_owner, L"Skip logging application statistics ...");
        return;
    }
    // The listener comes before the enabled test, so it receives the row even when the application
    // log is switched off. What it throws is not caught here.
    if (listener != nullptr) {
        listener->on_application_statistics(row);
        return;
    }
    if (!parameters.application.enabled) return;
    append_to_file(parameters, row);
}

// The order of the steps matters, since later ones overwrite or extend what earlier ones set: the
// bonded text replaces the transport's kind, the peer address replaces the session's host, and the
// application name is appended last. With a null session or network the columns it would supply
// keep their values.
void describe_session(KyvnApplicationStatistics& r, proto::KyvpSession* session, KyvtTxCtrlEndPoint* network, Side side,
                      DigestsInUse digests) {
    if (session != nullptr) {
        const auto& p = session->handler().properties();
        r.user = p.username.empty() ? std::wstring(L"anonymous") : p.username;
        if (!p.account_name.empty()) r.user += L" [" + p.account_name + L"]";
        // An encoding that cannot be described leaves its column blank and does not cost the whole
        // row.
        try {
            r.encoding = proto::describe_encoding(session);
        } catch (const ivra::IvraException&) {
            r.encoding.clear();
        }
        r.security =
            proto::describe_cipher(session) + L" " + proto::describe_integrity(session, digests.chunk, digests.file);
        r.compression = proto::describe_compression(session);
        r.remote_host = p.host;
        // One number packs both parts of the version, with the minor part in the range 0 to 7: 17
        // gives 17 / 8 = 2 and 17 % 8 = 1, shown as 2.1.
        r.version_major = static_cast<std::uint8_t>(p.negotiated_proto_ver / 8);
        r.version_minor = static_cast<std::uint8_t>(p.negotiated_proto_ver % 8);
    }
    if (network != nullptr && network->holder().util() != nullptr) {
        const auto d = network->holder().util()->descriptions();
        r.proto = d.kind;
        r.local = d.local;
        r.foreign = d.peer;
    }
    if (session != nullptr && session->handler().sch_cluster() != nullptr) {
        if (std::wstring bonded = channels_text(session->get_channels_established_info()); !bonded.empty())
            r.proto = std::move(bonded);
    }
    if (side == Side::serving && !r.foreign.empty()) {
        // Cutting at the last colon removes the port and keeps colons inside the address itself:
        // "host:4000" becomes "host".
        const auto colon = r.foreign.rfind(L':');
        r.remote_host = colon == std::wstring::npos ? r.foreign : r.foreign.substr(0, colon);
    }
    if (session != nullptr) {
        const auto& p = session->handler().properties();
        const auto name =
            (side == Side::client ? p.local_attrs : p.peer_attrs).find_attr(proto::attribute_application_name);
        // The type is checked first because std::get throws when the variant holds another
        // alternative.
        if (name && name->type == proto::AttributeType::string) {
            if (const auto& text = std::get<std::wstring>(name->value); !text.empty())
                r.remote_host += L" [" + text + L"]";
        }
    }
    r.no_version = false;
}

// Fractions of a second are cut off, so 1,999,999 microseconds count as second 1. localtime_r
// fills the caller's own buffer, where localtime would share one between threads.
std::optional<CalendarTime> local_time_of(std::int64_t usec) {
    const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    return CalendarTime{.second = tm.tm_sec,
                        .minute = tm.tm_min,
                        .hour = tm.tm_hour,
                        .day_of_month = tm.tm_mday,
                        .month = tm.tm_mon,
                        .year = tm.tm_year,
                        .day_of_week = tm.tm_wday,
                        .day_of_year = tm.tm_yday,
                        .daylight_saving = tm.tm_isdst};
}

KyvuStatisticsRecorderDefaultParameters recorder_parameters(
    const KyvnInitiatorProperties& node, StatisticsListener<KyvtSocketUtilStatistics>* tcp_listener,
    StatisticsListener<KyvtWebSocketUtilStatistics>* websocket_listener,
    StatisticsListener<KyvtZulkUtilStatistics>* zulk_listener) {
    KyvuStatisticsRecorderDefaultParameters parameters(node.stat_output_path, node.stat_use_prefix,
                                                       node.stat_name_prefix);
    parameters.load_from_properties(settings_of(node.app_stat), settings_of(node.transport_stat));
    parameters.tcp_listener = tcp_listener;
    parameters.websocket_listener = websocket_listener;
    parameters.zulk_listener = zulk_listener;
    return parameters;
}

void write_on_failure(const KyvnInitiatorProperties& node, KyvnApplicationStatisticsListenerAPI* listener,
                      std::uint16_t reason) {
    try {
        const std::wstring label = node.transport == TransportKind::tcp    ? L"TCP"
                                   : node.transport == TransportKind::zulk ? L"Zulk"
                                   : node.websocket.plain                  ? L"WS"
                                                                           : L"WSS";
        const KyvuStatisticsRecorderDefaultParameters parameters = recorder_parameters(node);
        // With a listener the enabled flag does not matter, in line with the order of tests in
        // record.
        if (!parameters.application.enabled && listener == nullptr) return;
        KyvnApplicationStatistics row;
        const auto now = local_time_of(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (!now) return;
        row.saved = true;
        // Start and end are the same instant and elapsed_usec stays 0, so the throughput column
        // comes out as 0.
        row.start_tm = row.end_tm = *now;
        row.exit_status = reason;
        // The host as given: an IPv6 address holds colons of its own.
        row.remote_host = node.host;
        row.foreign = node.host + L":" + std::to_wstring(node.port);
        // A dash marks the columns that need a session. The local address stays empty and the
        // counters stay at zero.
        row.application = row.user = row.encoding = row.security = row.compression = L"-";
        row.proto = label;
        row.pid = ivra::platform::process_id();
        row.no_version = true;
        record(parameters, listener, row);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(utility_owner, e);
    } catch (...) {
    }
}

}  // namespace kyv::app_statistics
