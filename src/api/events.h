// What a program sees of a running command: event and statistics records, and the listener and handler
// interfaces that receive them. A record lives for one call on one of the library's threads (driver modules,
// session threads, the connecting thread, the transport recorder), several at once and without a lock around the
// calls: a listener copies what it keeps and guards its own state. Every operation has an empty default body.
#pragma once

#include <cstdint>
#include <string>

#include "driver/node_properties.h"
#include "runtime/bytes.h"

namespace kyv {

using LocalTime = CalendarTime;  // a broken-down local time, as the standard library's tm

namespace evt {

namespace transfer {

// A transfer as a whole began, listed its sources, completed or failed (then `reason`).
struct KyvTransferEvent {
    std::uint16_t reason = 0;
};

enum class EntryKind : std::uint8_t { entry = 1, enter_directory = 2, leave_directory = 3 };
enum class FileType : std::uint8_t { regular = 1, directory = 2, device = 4, special = 5 };

// One file on its way, on either side.
struct KyvTransferFileEvent {
    std::uint32_t source_index = 0;  // the n of the output record's "SRC<n>"
    std::uint32_t sequence = 0;
    EntryKind entry_kind = EntryKind::entry;
    bool symlink = false;
    FileType file_type = FileType::regular;
    std::wstring path;               // lexically normalised, without a trailing separator
    std::wstring source_path;        // as given
    std::wstring destination_path;   // as given
    std::uint16_t reason = 0;        // rejected and error events
    std::uint64_t size = 0;          // accepted, transfer and (sending side) write-start-received events
    std::uint64_t amount = 0;        // bytes read, confirmed written, or written
    std::uint64_t start_offset = 0;  // the resume position: accepted and transfer events
};
using KyvTransferInitiatorFileEvent = KyvTransferFileEvent;
using KyvTransferResponderFileEvent = KyvTransferFileEvent;

// A destination file that synchronisation keeps or deletes.
struct KyvTransferFileSyncEvent {
    std::uint32_t sequence = 0;
    std::wstring path;
    bool deleted = false;      // receiving side's completed event
    std::uint16_t reason = 0;  // rejected and error events
};
using KyvTransferInitiatorFileSyncEvent = KyvTransferFileSyncEvent;
using KyvTransferResponderFileSyncEvent = KyvTransferFileSyncEvent;

class KyvTransferInitiatorEventListener {
  public:
    virtual ~KyvTransferInitiatorEventListener() = default;
    virtual void on_begin(const KyvTransferEvent&) {}
    virtual void on_listed(const KyvTransferEvent&) {}
    virtual void on_completed(const KyvTransferEvent&) {}
    virtual void on_failed(const KyvTransferEvent&) {}
    virtual void file_on_waiting(const KyvTransferFileEvent&) {}
    virtual void file_on_pre_confirming(const KyvTransferFileEvent&) {}
    virtual void file_on_pre_confirmed(const KyvTransferFileEvent&) {}
    virtual void file_on_confirming(const KyvTransferFileEvent&) {}
    virtual void file_on_accepted(const KyvTransferFileEvent&) {}
    virtual void file_on_transfer(const KyvTransferFileEvent&) {}
    virtual void file_on_read(const KyvTransferFileEvent&) {}
    virtual void file_on_read_finished(const KyvTransferFileEvent&) {}
    virtual void file_on_supply_finished(const KyvTransferFileEvent&) {}
    virtual void file_on_write_start_received(const KyvTransferFileEvent&) {}
    virtual void file_on_written_received(const KyvTransferFileEvent&) {}
    virtual void file_on_write_fin_received(const KyvTransferFileEvent&) {}
    virtual void file_on_completed(const KyvTransferFileEvent&) {}
    virtual void file_on_rejected(const KyvTransferFileEvent&) {}
    virtual void file_on_error(const KyvTransferFileEvent&) {}
    virtual void sync_file_on_waiting(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_confirming(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_confirmed(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_completed(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_rejected(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_error(const KyvTransferFileSyncEvent&) {}
};

class KyvTransferResponderEventListener {
  public:
    virtual ~KyvTransferResponderEventListener() = default;
    virtual void on_begin(const KyvTransferEvent&) {}
    virtual void on_listed(const KyvTransferEvent&) {}
    virtual void on_completed(const KyvTransferEvent&) {}
    virtual void on_failed(const KyvTransferEvent&) {}
    virtual void file_on_waiting(const KyvTransferFileEvent&) {}
    virtual void file_on_pre_confirming(const KyvTransferFileEvent&) {}
    virtual void file_on_pre_confirmed(const KyvTransferFileEvent&) {}
    virtual void file_on_confirming(const KyvTransferFileEvent&) {}
    virtual void file_on_accepted(const KyvTransferFileEvent&) {}
    virtual void file_on_transfer(const KyvTransferFileEvent&) {}
    virtual void file_on_written(const KyvTransferFileEvent&) {}
    virtual void file_on_fin_received(const KyvTransferFileEvent&) {}
    virtual void file_on_write_finished(const KyvTransferFileEvent&) {}
    virtual void file_on_completed(const KyvTransferFileEvent&) {}
    virtual void file_on_rejected(const KyvTransferFileEvent&) {}
    virtual void file_on_error(const KyvTransferFileEvent&) {}
    virtual void sync_file_on_waiting(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_confirming(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_accepted(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_completed(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_rejected(const KyvTransferFileSyncEvent&) {}
    virtual void sync_file_on_error(const KyvTransferFileSyncEvent&) {}
};

// One output record, as the record file would hold it.
struct KyvTransferOutputRecord {
    std::wstring status;  // "OK", "NG", "SW", "ST"
    std::uint16_t reason = 0;
    bool has_reason = true;  // false: written as "----"
    std::wstring kind;       // "FT", "DE", "DX", "FS"
    std::uint32_t sequence = 0;
    std::wstring path;
};

// The output records of a transfer, in place of the record file's lines. The first three operations are called
// while the command builds its node (the header lines); the others by the driver, never for directory markers.
class KyvTransferOutputListener {
  public:
    virtual ~KyvTransferOutputListener() = default;
    virtual void on_output1(std::uint32_t /*sources*/) {}
    virtual void on_output2(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                            const std::wstring& /*path*/) {}
    virtual void on_output3(const std::wstring& /*host*/, std::uint16_t /*port*/, const std::wstring& /*path*/) {}
    virtual void on_file_completed(const KyvTransferOutputRecord&) {}
    virtual void on_file_rejected(const KyvTransferOutputRecord&) {}
    virtual void on_file_error(const KyvTransferOutputRecord&) {}
    virtual void on_file_unreported1(const KyvTransferOutputRecord&) {}
    virtual void on_file_unreported2(const KyvTransferOutputRecord&) {}
    virtual void on_files_omitted(std::uint64_t /*count*/) {}
    virtual void on_sync_file_completed(const KyvTransferOutputRecord&) {}
    virtual void on_sync_file_rejected(const KyvTransferOutputRecord&) {}
    virtual void on_sync_file_error(const KyvTransferOutputRecord&) {}
};
using KyvTransferInitiatorOutputListener = KyvTransferOutputListener;
using KyvTransferResponderOutputListener = KyvTransferOutputListener;

// The top byte of a flags word is the kind (1 regular file, 2 directory, 4 symbolic link), bit 0 whether it exists.
struct KyvFileSide {
    std::uint32_t flags = 0;
    std::wstring path;
    std::uint64_t size = 0;
    LocalTime modified;
};

// Answers the transfer's questions, for either side. An exception from an answer is logged and taken as no.
class KyvTransferInteractionHandler {
  public:
    virtual ~KyvTransferInteractionHandler() = default;
    virtual bool handles_overwrite_confirmation() { return false; }
    // True to overwrite; setting `to_all` makes the answer hold for every later file of the transfer.
    virtual bool confirm_overwrite(const std::wstring& /*path*/, const KyvFileSide& /*source*/,
                                   const KyvFileSide& /*destination*/, bool& /*to_all*/) {
        return false;
    }
    virtual bool handles_file_filter() { return false; }
    // True to transfer the file, false to skip it.
    virtual bool filter_file(std::uint32_t /*source_index*/, const KyvFileSide& /*source*/,
                             const KyvFileSide& /*destination*/) {
        return true;
    }
};

}  // namespace transfer

namespace session {

struct KyvAuthenticationEvent {
    std::wstring host;
    std::wstring user_name;   // empty in the started event
    ivra::SecretText secret;  // the pass phrase entered, wiped with the record
    std::uint16_t reason = 0;
};

struct KyvConnectionEvent {
    std::wstring host;
    std::uint16_t port = 0;
    std::int32_t error = 0;    // the system error number of a failed step
    std::wstring cipher_name;  // WebSocket over TLS only
    std::wstring cipher_description;
};

struct KyvSessionEvent {
    std::uint16_t state = 0;  // the reason a negotiation failed, else 0
    std::wstring text1, text2, text3;
};

struct KyvOperationEvent {
    std::uint16_t operation = 0;
    std::uint8_t kind = 0;  // the operation code; 0 for message events
    std::uint64_t data_bytes = 0;
    std::uint64_t text_bytes = 0;
    std::uint16_t code = 0;  // the status passed with an unload event
};

class KyvAuthenticationEventListener {
  public:
    virtual ~KyvAuthenticationEventListener() = default;
    virtual void on_started(const KyvAuthenticationEvent&) {}
    virtual void on_completed(const KyvAuthenticationEvent&) {}
    virtual void on_failed(const KyvAuthenticationEvent&) {}
};

class KyvConnectionEventListener {
  public:
    virtual ~KyvConnectionEventListener() = default;
    virtual void on_resolving(const KyvConnectionEvent&) {}
    virtual void on_resolved(const KyvConnectionEvent&) {}
    virtual void on_resolution_failed(const KyvConnectionEvent&) {}
    virtual void on_socket_creating(const KyvConnectionEvent&) {}
    virtual void on_socket_set_up(const KyvConnectionEvent&) {}
    virtual void on_connecting(const KyvConnectionEvent&) {}
    virtual void on_connected(const KyvConnectionEvent&) {}
    virtual void on_connect_failed(const KyvConnectionEvent&) {}
};

class KyvSessionEventListener {
  public:
    virtual ~KyvSessionEventListener() = default;
    virtual void on_negotiation_started(const KyvSessionEvent&) {}
    virtual void on_negotiated(const KyvSessionEvent&) {}
    virtual void on_negotiation_failed(const KyvSessionEvent&) {}
};

class KyvOperationEventListener {
  public:
    virtual ~KyvOperationEventListener() = default;
    virtual void on_operation_event1(const KyvOperationEvent&) {}  // the negotiation's operation was loaded
    virtual void on_operation_event2(const KyvOperationEvent&) {}  // an operation is being registered
    virtual void on_operation_event3(const KyvOperationEvent&) {}  // unloaded (first form)
    virtual void on_operation_event4(const KyvOperationEvent&) {}  // registered
    virtual void on_operation_event6(const KyvOperationEvent&) {}  // unloaded (second form)
    // Message events 1 to 5 (taken out for sending ... handled after receipt) of a message with file data.
    virtual void on_data_message(int /*event*/, const KyvOperationEvent&) {}
    // The same for a message with text blocks.
    virtual void on_text_message(int /*event*/, const KyvOperationEvent&) {}
};

// Answers the session's questions. An exception from an answer is logged and taken as no answer.
class KyvSecurityHandler {
  public:
    virtual ~KyvSecurityHandler() = default;
    virtual std::wstring input_user_name(const std::wstring& /*host*/) { return {}; }
    virtual ivra::SecretText input_passphrase(const std::wstring& /*host*/, const std::wstring& /*user*/,
                                              const std::wstring& /*prompt*/, const std::wstring& /*message*/) {
        return {};
    }
    virtual bool confirm_host_key(const std::wstring& /*host*/, const std::wstring& /*algorithm*/,
                                  const std::wstring& /*fingerprint*/, bool /*unknown_host*/, bool /*changed_key*/) {
        return false;
    }
};

}  // namespace session
}  // namespace evt

namespace stat {

// What every transport samples over one recording interval.
struct KyvTransportStatistics {
    std::wstring description;
    LocalTime date_time;
    std::int32_t microseconds = 0;
    std::int64_t interval_usec = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t total_tx_bytes = 0;
    std::uint64_t total_rx_bytes = 0;
    double tx_bps = 0;  // 0 for an interval under 1 microsecond
    double rx_bps = 0;
    double average_tx_bps = 0;
    double average_rx_bps = 0;
};

struct KyvTcpStatistics : KyvTransportStatistics {
    std::uint64_t cwnd = 0;  // 0 where the system offers no extended TCP statistics
    std::uint32_t rtt_usec = 0;
    std::uint32_t retransmissions = 0;
    std::uint32_t extra1 = 0, extra2 = 0, extra3 = 0;
};
using KyvWsStatistics = KyvTcpStatistics;

struct KyvZulkStatistics : KyvTransportStatistics {
    std::uint64_t cwnd = 0;
    std::uint64_t rtt_usec = 0;
    std::uint64_t retransmitted_bytes = 0;
    std::uint64_t congestion = 0;
    std::uint64_t mss = 0;
    std::uint64_t max_throughput = 0;  // bytes per second
    std::uint64_t long_context_wait = 0;
    std::uint64_t counter8 = 0, counter9 = 0, counter10 = 0, counter11 = 0, counter12 = 0, counter13 = 0, counter14 = 0,
                  counter15 = 0;
};

// One finished run: the columns of the application statistics row.
struct KyvApplicationStatistics {
    LocalTime start_time;
    LocalTime end_time;
    std::uint64_t elapsed_usec = 0;
    std::wstring application;
    std::uint16_t exit_reason = 0;
    std::wstring remote_host;
    std::wstring user;
    std::uint64_t total_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::wstring encoding;
    std::wstring security;
    std::wstring compression;
    std::wstring protocol;
    std::wstring local;
    std::wstring foreign;
    std::int32_t pid = 0;
    bool version_omitted = false;
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
};

template <class Record>
class KyvTransportStatisticsListener {
  public:
    virtual ~KyvTransportStatisticsListener() = default;
    virtual std::wstring get_name() { return {}; }
    // True when the listener wants the records.
    virtual bool begin_recording(const std::wstring& /*heading*/) { return false; }
    // `forced`: taken on demand before the interval had passed.
    virtual void on_statistics(const Record&, bool /*forced*/) {}
};
using KyvTcpStatisticsListener = KyvTransportStatisticsListener<KyvTcpStatistics>;
using KyvWsStatisticsListener = KyvTransportStatisticsListener<KyvWsStatistics>;
using KyvZulkStatisticsListener = KyvTransportStatisticsListener<KyvZulkStatistics>;

class KyvApplicationStatisticsListener {
  public:
    virtual ~KyvApplicationStatisticsListener() = default;
    virtual void on_statistics(const KyvApplicationStatistics&) {}
};

}  // namespace stat
}  // namespace kyv
