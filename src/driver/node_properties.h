// The settings of one command as the node layer carries them: what every node needs (KyvnProperties), what a client
// adds (KyvnInitiatorProperties) and, in driver/transfer/common/transfer_settings.h, what a transfer adds
// (KyvnInitiatorTransferProperties). They are plain values, filled by the public library before a node end point
// starts and read-only afterwards; a copy is a clone. Groups of fields that travel together are nested structs
// named for what they set, and the layers above read them under these names.
//
// Numbers default to 0, flags to false and texts to empty unless a field says otherwise. Rates are bits per second,
// sizes bytes and times seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/security_settings.h"
#include "runtime/bytes.h"
#include "transport/transport_kind.h"

namespace kyv {

// The multi-run output log that the recording context opens; the output record files write through it. The layer
// that opens the log implements it.
class KyvdOutputLog {
  public:
    virtual ~KyvdOutputLog() = default;
    virtual void write_line(std::wstring_view line) = 0;
    // The line of an entry begun: it reaches the file at once and stands there until the entry's last line takes
    // its place, so that a run killed outright leaves it. False when this log cannot give a line's place to
    // another; nothing is written then.
    virtual bool begin_line(std::uint32_t /*entry*/, std::wstring_view /*line*/) { return false; }
    // The last line of an entry: in the place of its begun line when it has one, else as any line.
    virtual void end_line(std::uint32_t /*entry*/, std::wstring_view line) { write_line(line); }
    // What was written so far reaches the file.
    virtual void flush() {}
};

// A broken-down calendar time, as the standard library's tm lays it out.
struct CalendarTime {
    std::int32_t second = 0;
    std::int32_t minute = 0;
    std::int32_t hour = 0;
    std::int32_t day_of_month = 0;
    std::int32_t month = 0;
    std::int32_t year = 0;
    std::int32_t day_of_week = 0;
    std::int32_t day_of_year = 0;
    std::int32_t daylight_saving = 0;
    bool operator==(const CalendarTime&) const = default;
};

// One document root of the serving side.
struct KyvnDocumentRootProperty {
    std::wstring name;
    std::wstring path;
    bool home_iso = false;
    bool perm_w = false;
    bool perm_r = false;
    bool perm_o = false;
    bool perm_d = false;
    bool operator==(const KyvnDocumentRootProperty&) const = default;
};

// One environment-variable modification that the hello carries to the serving side.
struct KyvnEnvironmentVariableModifier {
    std::uint8_t command = 0;
    bool overwrite = false;
    std::wstring name;
    std::wstring value;
    bool operator==(const KyvnEnvironmentVariableModifier&) const = default;
};

// The option of an abort request: whether the peer is told.
struct KyvnAbortOptions {
    bool tell_peer = false;
};

// Sizes of the header and content blocks a driver reads and sends ("InitHeaderBlockSize", "InitContentBlockSize",
// "MaxHeaderBlockSize", "MaxContentBlockSize").
struct BlockSizes {
    std::uint64_t initial_header = 0;
    std::uint64_t initial_content = 0;
    std::uint64_t max_header = 0;
    std::uint64_t max_content = 0;
    bool operator==(const BlockSizes&) const = default;
};

// File locking while a file is read or written ("FileLock", "FileLockRetries", "FileLockRetryInterval").
struct FileLocking {
    bool enabled = false;
    std::uint32_t retries = 0;
    std::uint32_t retry_interval = 0;
    bool operator==(const FileLocking&) const = default;
};

// Writing into a temporary file that is moved into place at the end (the "als" settings). A prefix or suffix
// length of 0 means 6 to the driver.
struct TemporaryFiles {
    bool enabled = false;
    bool to_exchange = false;
    std::wstring prefix;
    std::wstring suffix;
    std::uint16_t prefix_num = 0;
    std::uint16_t suffix_num = 0;
    std::wstring temp_dir;
    std::wstring part_dir;
    std::int64_t threshold = 0;
    bool keep_on_abort = false;
    bool keep_on_part_dir = false;
    bool reject_ow_req = false;
    bool operator==(const TemporaryFiles&) const = default;
};

// Bandwidth limits in bits per second, -1 unlimited ("MaxSendRate" and its kin, held there in bytes per second).
struct RateLimits {
    std::int64_t send = -1;
    std::int64_t recv = -1;
    std::int64_t conn_send = -1;
    std::int64_t conn_recv = -1;
    bool disabled = false;  // "DisableRateControl"
    bool operator==(const RateLimits&) const = default;
};

// One statistics file: whether it is written and how it rolls over.
struct StatisticsLog {
    bool enabled = false;
    bool roll_by_size = false;
    bool roll_by_date = false;
    std::uint64_t roll_size = 0;
    std::uint32_t roll_backups = 0;
    std::wstring roll_date_pattern;
    bool operator==(const StatisticsLog&) const = default;
};

// What every node needs.
struct KyvnProperties {
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnProperties";

    std::int64_t session_value = 0;  // largest session buffer ("MaxBufferSize"), -1 unlimited
    BlockSizes block_sizes;
    std::wstring app_attribute_1;                   // sent as application attribute 1 when not empty
    std::vector<std::wstring> transport_encodings;  // "UTF8", "UTF16", "UTF32", "US-ASCII", in order of preference
    std::vector<std::wstring> digest_methods;       // "AcceptableDigestMethod"
    std::vector<std::wstring> crypt_methods;        // "AcceptableCryptMethod"
    std::vector<KyvnDocumentRootProperty> document_roots;
    std::uint32_t value_a = 0;
    std::uint32_t value_b = 0;
    std::int64_t max_send_file_size = -1;  // -1 unlimited
    std::int64_t max_receive_file_size = -1;
    std::uint32_t max_num_files = 0;      // file entries in one request ("MaxRequestFileEntryAtOnce")
    std::uint32_t transport_timeout = 0;  // "TransportTimeout"
    FileLocking file_locking;
    TemporaryFiles als;
    RateLimits rates;
    AuthenticationSwitches auth;
    std::wstring stat_output_path;
    StatisticsLog app_stat;
    bool app_stat_security_ex = false;  // "ApplicationStatLogSecurityEx"
    StatisticsLog transport_stat;
    std::uint32_t record_value = 0;  // the numeric setting of the transport statistics log
    bool flag_c = false;
    KyvdOutputLog* outlog_handler = nullptr;  // not owned
    bool disable_perf_profiling = false;      // "DisableInternalPerformanceProfiling"
    std::uint64_t tcp_send_buffer = 0;        // SO_SNDBUF, 0 unset ("TcpTransportSocketSendBuffer")
    std::wstring tcp_congestion_control;      // "TcpTransportCongestionControl"
    std::uint32_t node_value_1 = 0;           // three numbers of the host settings, carried unchanged
    std::uint32_t node_value_2 = 0;
    std::uint32_t node_value_3 = 0;
    std::int64_t max_write_rate = 0;  // disk write and read limits, -1 none
    std::int64_t max_read_rate = 0;
    std::uint64_t zulk_target_throughput = 0;  // "UdpTransportTargetThroughput"

    // Empties the lists and document roots; sets every number and flag to 0 but the two file-size limits to -1,
    // keeping the texts.
    void clear();
    // Appends one document root and logs it.
    void add_docroot_prop(std::wstring name, std::wstring path, bool home_iso, bool w, bool r, bool o, bool d);
    // The entry at `index`; std::out_of_range past the end.
    const KyvnDocumentRootProperty& document_root(std::size_t index) const { return document_roots.at(index); }
};

// A transfer without disk access: the source is a generated set of virtual files.
struct NoAppIo {
    bool enabled = false;
    std::uint32_t num_files = 0;
    std::int64_t file_size = 0;
    std::uint32_t max_transfer_time = 0;  // transfer-time limit, 0 none
    bool flag2 = false;
    bool flag3 = false;
    bool flag4 = false;
    bool operator==(const NoAppIo&) const = default;
};

struct Compression {
    bool enabled = false;
    bool header = false;              // "HeaderCompress"
    bool content = false;             // "ContentCompress"
    std::int32_t deflate_level = -1;  // 0-9, -1 the default level ("CompressLevel")
    bool operator==(const Compression&) const = default;
};

// The reliable UDP transport.
struct ZulkSettings {
    std::uint32_t port = 0;
    std::wstring congestion_mode;  // "MODEST", "FAIR", "FAIR_FAST_START", "AGGRESSIVE", "TARGET"
    std::uint64_t send_buffer = 0;
    std::uint64_t receive_buffer = 0;
    std::int64_t mss = 0;
    std::uint64_t extension_buffer = 0;  // "UdpTransportExtensionBufferSize"
    bool pace_control = false;           // "UdpTransportPaceControl"
    bool operator==(const ZulkSettings&) const = default;
};

// The WebSocket transport.
struct WebSocketSettings {
    bool plain = false;  // "ws" rather than "wss"
    bool ignore_cert_cn_invalid = false;
    bool ignore_cert_date_invalid = false;
    bool ignore_unknown_ca = false;
    bool ignore_revocation = false;
    std::wstring options;
    std::wstring cipher_suites;
    std::wstring cipher_list;
    std::wstring ca_cert_file;
    bool proxy_direct = false;
    std::wstring proxy_text_1;
    std::wstring proxy_text_2;
    bool operator==(const WebSocketSettings&) const = default;
};

// What a client adds.
struct KyvnInitiatorProperties : KyvnProperties {
    std::wstring host;
    std::uint16_t port = 0;
    TransportKind transport = TransportKind::tcp;
    NoAppIo no_app_io;
    bool no_content_tx = false;  // file contents are not transferred
    Compression compression;
    Credentials credentials;
    ZulkSettings zulk;
    WebSocketSettings websocket;
    CertificateChecks certificate_checks;
    auth::TrustStores trust_stores;                    // read by the configuration step
    bool ow_temp_file = false;                         // option bit 0x100000
    bool disable_integrity_check = false;              // "DisableDataIntegrityChecking"
    bool accept_integrity_check_on_rejection = false;  // "AcceptDataIntegrityCheckingOnRejection"
    StrictHostKeyChecking strict_host_key_checking = StrictHostKeyChecking::no;
    bool stat_use_prefix = false;
    std::wstring stat_name_prefix;  // the run id
    bool record_flag = false;
    bool session_option_1 = false;
    bool session_option_2 = false;
    bool session_option_3 = false;
    std::uint32_t secondary_channel_start_interval = 0;  // "SecondaryChannelConcurrentStartInterval"
    bool option_20000000 = false;                        // session option bit 0x20000000
    std::int32_t runtime_limit = 0;                      // seconds; negative none, 0 already reached
    std::optional<CalendarTime> run_until;
    std::int32_t mcd = 0;  // connections to bond; 0 or less unset
    bool no_earlier_server_compat = false;
    std::wstring local_working_dir;  // the in-process serving side's current directory, empty the process's
    std::wstring local_home_dir;
    std::vector<KyvnEnvironmentVariableModifier> env_modifiers;

    // Copies every client setting of `other`; its environment modifiers are appended after those held.
    void copy_from(const KyvnInitiatorProperties& other);
};

}  // namespace kyv
