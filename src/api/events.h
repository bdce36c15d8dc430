// What a program sees of a running command: event and statistics records, and the listener and handler
// interfaces that receive them. A record lives for one call on one of the library's threads (driver modules,
// session threads, the connecting thread, the transport recorder), several at once and without a lock around the
// calls: a listener copies what it keeps and guards its own state. Every operation has an empty default body.
//
// A record is read through its accessors only. Each has a filling twin in kyv::_mod::evt or kyv::_mod::stat that
// adds no field; the adapters build that twin on their stack, fill it, hand it over and destroy it.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "driver/node_properties.h"
#include "runtime/bytes.h"

namespace kyv {

using LocalTime = std::tm;  // a broken-down local time

namespace evt {

class KyvEvent {
  public:
    virtual ~KyvEvent() = default;
};

class KyvEventListener {
  public:
    virtual ~KyvEventListener() = default;
};

namespace transfer {

// A transfer as a whole began, listed its sources, completed or failed (then `reason`).
class KyvTransferEvent : public KyvEvent {
  public:
    std::uint16_t get_reason() const noexcept { return f_.reason; }

  protected:
    struct Fields {
        std::uint16_t reason = 0;
    } f_;
};

// The fields of a file event, the same on both sides.
class KyvTransferFileEventFields : public KyvEvent {
  public:
    std::uint32_t get_source_index() const noexcept { return f_.source_index; }  // the n of "SRC<n>"
    std::uint32_t get_sequence() const noexcept { return f_.sequence; }
    // 1 an ordinary entry, 2 entering a directory, 3 leaving it.
    std::uint8_t get_entry_kind() const noexcept { return f_.entry_kind; }
    bool get_symlink() const noexcept { return f_.symlink != 0; }
    // 1 regular file, 2 directory, 4 device, 5 other special file.
    std::uint8_t get_file_type() const noexcept { return f_.file_type; }
    const std::wstring& get_path() const noexcept { return f_.path; }  // normalised, no trailing separator
    const std::wstring& get_source_path() const noexcept { return f_.source_path; }
    const std::wstring& get_destination_path() const noexcept { return f_.destination_path; }
    std::uint16_t get_reason() const noexcept { return f_.reason; }  // rejected and error events only
    // Accepted, transfer and (sending side) write-start-received events only.
    std::uint64_t get_size() const noexcept { return f_.size; }
    // Bytes read, confirmed written (sending side) or written (receiving side), by the event of that name.
    std::uint64_t get_amount() const noexcept { return f_.amount; }
    std::uint64_t get_start_offset() const noexcept { return f_.start_offset; }  // accepted and transfer events

  protected:
    struct Fields {
        std::uint32_t source_index = 0;
        std::uint32_t sequence = 0;
        std::uint8_t entry_kind = 0;
        std::uint8_t symlink = 0;
        std::uint8_t file_type = 0;
        std::wstring path;
        std::wstring source_path;
        std::wstring destination_path;
        std::uint16_t reason = 0;
        std::uint64_t size = 0;
        std::uint64_t amount = 0;
        std::uint64_t start_offset = 0;
    } f_;
};

class KyvTransferInitiatorFileEvent : public KyvTransferFileEventFields {};
class KyvTransferResponderFileEvent : public KyvTransferFileEventFields {};

// A destination file that synchronisation keeps or deletes, seen from the sending side.
class KyvTransferInitiatorFileSyncEvent : public KyvEvent {
  public:
    std::uint32_t get_sequence() const noexcept { return f_.sequence; }
    const std::wstring& get_path() const noexcept { return f_.path; }
    std::uint16_t get_reason() const noexcept { return f_.reason; }  // rejected and error events only

  protected:
    struct Fields {
        std::uint32_t sequence = 0;
        std::wstring path;
        std::uint16_t reason = 0;
    } f_;
};

// The same from the receiving side, which deletes it.
class KyvTransferResponderFileSyncEvent : public KyvEvent {
  public:
    std::uint32_t get_sequence() const noexcept { return f_.sequence; }
    const std::wstring& get_path() const noexcept { return f_.path; }
    bool get_deleted() const noexcept { return f_.deleted != 0; }    // completed event only
    std::uint16_t get_reason() const noexcept { return f_.reason; }  // rejected and error events only

  protected:
    struct Fields {
        std::uint32_t sequence = 0;
        std::wstring path;
        std::uint8_t deleted = 0;
        std::uint16_t reason = 0;
    } f_;
};

class KyvTransferInitiatorEventListener : public KyvEventListener {
  public:
    using FileEvent = KyvTransferInitiatorFileEvent;
    using SyncEvent = KyvTransferInitiatorFileSyncEvent;
    virtual void on_begin(const KyvTransferEvent&) {}
    virtual void on_listed(const KyvTransferEvent&) {}
    virtual void on_completed(const KyvTransferEvent&) {}
    virtual void on_failed(const KyvTransferEvent&) {}
    virtual void file_on_waiting(const FileEvent&) {}
    virtual void file_on_pre_confirming(const FileEvent&) {}
    virtual void file_on_pre_confirmed(const FileEvent&) {}
    virtual void file_on_confirming(const FileEvent&) {}
    virtual void file_on_accepted(const FileEvent&) {}
    virtual void file_on_transfer(const FileEvent&) {}
    virtual void file_on_read(const FileEvent&) {}
    virtual void file_on_read_finished(const FileEvent&) {}
    virtual void file_on_supply_finished(const FileEvent&) {}
    virtual void file_on_write_start_received(const FileEvent&) {}
    virtual void file_on_written_received(const FileEvent&) {}
    virtual void file_on_write_fin_received(const FileEvent&) {}
    virtual void file_on_completed(const FileEvent&) {}
    virtual void file_on_rejected(const FileEvent&) {}
    virtual void file_on_error(const FileEvent&) {}
    virtual void sync_file_on_waiting(const SyncEvent&) {}
    virtual void sync_file_on_confirming(const SyncEvent&) {}
    virtual void sync_file_on_confirmed(const SyncEvent&) {}
    virtual void sync_file_on_completed(const SyncEvent&) {}
    virtual void sync_file_on_rejected(const SyncEvent&) {}
    virtual void sync_file_on_error(const SyncEvent&) {}
};

class KyvTransferResponderEventListener : public KyvEventListener {
  public:
    using FileEvent = KyvTransferResponderFileEvent;
    using SyncEvent = KyvTransferResponderFileSyncEvent;
    virtual void on_begin(const KyvTransferEvent&) {}
    virtual void on_listed(const KyvTransferEvent&) {}
    virtual void on_completed(const KyvTransferEvent&) {}
    virtual void on_failed(const KyvTransferEvent&) {}
    virtual void file_on_waiting(const FileEvent&) {}
    virtual void file_on_pre_confirming(const FileEvent&) {}
    virtual void file_on_pre_confirmed(const FileEvent&) {}
    virtual void file_on_confirming(const FileEvent&) {}
    virtual void file_on_accepted(const FileEvent&) {}
    virtual void file_on_transfer(const FileEvent&) {}
    virtual void file_on_written(const FileEvent&) {}
    virtual void file_on_fin_received(const FileEvent&) {}
    virtual void file_on_write_finished(const FileEvent&) {}
    virtual void file_on_completed(const FileEvent&) {}
    virtual void file_on_rejected(const FileEvent&) {}
    virtual void file_on_error(const FileEvent&) {}
    virtual void sync_file_on_waiting(const SyncEvent&) {}
    virtual void sync_file_on_confirming(const SyncEvent&) {}
    virtual void sync_file_on_accepted(const SyncEvent&) {}
    virtual void sync_file_on_completed(const SyncEvent&) {}
    virtual void sync_file_on_rejected(const SyncEvent&) {}
    virtual void sync_file_on_error(const SyncEvent&) {}
};

// The output records of the sending side, in place of the record file's lines: each operation takes the arguments
// the record's line is written from. The first three are called while the command builds its node (the header
// lines); the others by the driver, never for directory markers. The status words are "OK", "NG", "SW" and "ST";
// a time is seconds since 1970.
class KyvTransferInitiatorOutputListener : public KyvEventListener {
  public:
    virtual void on_output1(std::uint32_t /*sources*/) {}
    virtual void on_output2(std::uint32_t /*source_index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                            const std::wstring& /*path*/) {}
    virtual void on_output3(const std::wstring& /*host*/, std::uint16_t /*port*/, const std::wstring& /*path*/) {}
    virtual void on_file_completed(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                   const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                   const std::wstring& /*path*/, const std::wstring& /*normalized_path*/,
                                   const std::wstring& /*transfer_path*/, const std::wstring& /*link_target*/,
                                   bool /*dir_enter*/, bool /*dir_exit*/, std::int64_t /*size*/,
                                   std::int64_t /*resume_offset*/, std::int64_t /*written*/, bool /*directory*/,
                                   bool /*symlink*/, bool /*device*/, bool /*special*/, std::uint32_t /*mode*/,
                                   std::uint32_t /*uid*/, std::uint32_t /*gid*/, std::int64_t /*mtime*/,
                                   const std::uint8_t* /*digest*/, std::uint32_t /*digest_length*/,
                                   const std::wstring& /*digest_name*/) {}
    virtual void on_file_rejected(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                  const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                  const std::wstring& /*path*/, const std::wstring& /*normalized_path*/,
                                  const std::wstring& /*transfer_path*/, const std::wstring& /*link_target*/,
                                  bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_file_error(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                               const std::wstring& /*status*/, std::uint16_t /*reason*/, const std::wstring& /*path*/,
                               const std::wstring& /*normalized_path*/, const std::wstring& /*transfer_path*/,
                               const std::wstring& /*link_target*/, bool /*dir_enter*/, bool /*dir_exit*/) {}
    // A record without a reason ("----"), in its first and its second form.
    virtual void on_file_unreported1(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                     const std::wstring& /*status*/, const std::wstring& /*path*/,
                                     const std::wstring& /*normalized_path*/, const std::wstring& /*transfer_path*/,
                                     bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_file_unreported2(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                     const std::wstring& /*status*/, const std::wstring& /*path*/,
                                     const std::wstring& /*normalized_path*/, const std::wstring& /*transfer_path*/,
                                     bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_files_omitted(std::uint64_t /*count*/) {}
    // A sync query's record ("FS"): `source_found` and `source_index` tell whether and under which source the
    // sending side found the file.
    virtual void on_sync_file_completed(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                        std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                        std::uint8_t /*source_found*/, std::uint32_t /*source_index*/) {}
    virtual void on_sync_file_rejected(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                       std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                       std::uint8_t /*source_found*/, std::uint32_t /*source_index*/) {}
    virtual void on_sync_file_error(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                    std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                    std::uint8_t /*source_found*/, std::uint32_t /*source_index*/) {}
};

// The receiving side's output records, as the sending side's. `relative_path` is the path within the transfer;
// `item_changes` are the codes of the item-change digits.
class KyvTransferResponderOutputListener : public KyvEventListener {
  public:
    virtual void on_output1(std::uint32_t /*sources*/) {}
    virtual void on_output2(std::uint32_t /*source_index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                            const std::wstring& /*path*/) {}
    virtual void on_output3(const std::wstring& /*host*/, std::uint16_t /*port*/, const std::wstring& /*path*/) {}
    virtual void on_file_completed(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                   const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                   const std::wstring& /*path*/, const std::wstring& /*normalized_path*/,
                                   const std::wstring& /*relative_path*/, const std::wstring& /*link_target*/,
                                   bool /*dir_enter*/, bool /*dir_exit*/, std::int64_t /*size*/,
                                   std::int64_t /*resume_offset*/, std::int64_t /*written*/, bool /*directory*/,
                                   bool /*symlink*/, bool /*device*/, bool /*special*/, std::uint32_t /*mode*/,
                                   std::uint32_t /*uid*/, std::uint32_t /*gid*/, std::int64_t /*mtime*/,
                                   const std::uint8_t* /*digest*/, std::uint32_t /*digest_length*/,
                                   std::span<const std::uint8_t> /*item_changes*/) {}
    virtual void on_file_rejected(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                  const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                  const std::wstring& /*path*/, const std::wstring& /*normalized_path*/,
                                  const std::wstring& /*relative_path*/, const std::wstring& /*link_target*/,
                                  bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_file_error(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                               const std::wstring& /*status*/, std::uint16_t /*reason*/, const std::wstring& /*path*/,
                               const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/,
                               const std::wstring& /*link_target*/, bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_file_unreported1(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                     const std::wstring& /*status*/, const std::wstring& /*path*/,
                                     const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/,
                                     bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_file_unreported2(std::uint32_t /*source_index*/, std::uint32_t /*sequence*/,
                                     const std::wstring& /*status*/, const std::wstring& /*path*/,
                                     const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/,
                                     bool /*dir_enter*/, bool /*dir_exit*/) {}
    virtual void on_files_omitted(std::uint64_t /*count*/) {}
    virtual void on_sync_file_completed(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                        std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                        const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/,
                                        bool /*deleted*/) {}
    virtual void on_sync_file_rejected(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                       std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                       const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/) {
    }
    virtual void on_sync_file_error(std::uint32_t /*sequence*/, const std::wstring& /*status*/,
                                    std::uint16_t /*reason*/, const std::wstring& /*path*/,
                                    const std::wstring& /*normalized_path*/, const std::wstring& /*relative_path*/) {}
};

// Answers the transfer's questions, for either side. An exception from an answer is logged and taken as no. The
// top byte of a flags word is the file's kind (1 regular file, 2 directory, 4 symbolic link), bit 0 whether it
// exists; a side's size and time mean something only when it exists.
class KyvTransferInteractionHandler {
  public:
    virtual ~KyvTransferInteractionHandler() = default;
    virtual bool handles_overwrite_confirmation() { return false; }
    // True to overwrite; setting `*to_all` makes the answer hold for every later file of the transfer.
    virtual bool confirm_overwrite(const std::wstring& /*path*/, const std::wstring& /*source_path*/,
                                   std::uint64_t /*source_size*/, const LocalTime* /*source_mtime*/,
                                   const std::wstring& /*destination_path*/, std::uint64_t /*destination_size*/,
                                   const LocalTime* /*destination_mtime*/, bool* /*to_all*/) {
        return false;
    }
    virtual bool handles_file_filter() { return false; }
    // True to transfer the file, false to skip it.
    virtual bool filter_file(std::uint32_t /*source_flags*/, std::uint32_t /*source_index*/,
                             const std::wstring& /*source_path*/, std::uint64_t /*source_size*/,
                             const LocalTime* /*source_mtime*/, std::uint32_t /*destination_flags*/,
                             const std::wstring& /*destination_path*/, std::uint64_t /*destination_size*/,
                             const LocalTime* /*destination_mtime*/) {
        return true;
    }
};

}  // namespace transfer

namespace session {

class KyvAuthenticationEvent : public KyvEvent {
  public:
    const std::wstring& get_host() const noexcept { return f_.host; }
    const std::wstring& get_user_name() const noexcept { return f_.user_name; }  // empty in the started event
    // The pass phrase entered, if any: the record's own copy, wiped with the record.
    std::wstring_view get_secret() const noexcept { return f_.secret.view(); }
    std::uint16_t get_reason() const noexcept { return f_.reason; }  // 0x9008 in the failed event

  protected:
    struct Fields {
        std::wstring host;
        std::wstring user_name;
        ivra::SecretText secret;
        std::uint16_t reason = 0;
    } f_;
};

class KyvConnectionEvent : public KyvEvent {
  public:
    const std::wstring& get_host() const noexcept { return f_.host; }
    std::uint16_t get_port() const noexcept { return f_.port; }
    std::int32_t get_error() const noexcept { return f_.error; }                     // a failed step's error number
    const std::wstring& get_error_text() const noexcept { return f_.error_text; }    // and its words, where known
    const std::wstring& get_cipher_name() const noexcept { return f_.cipher_name; }  // WebSocket over TLS only
    const std::wstring& get_cipher_description() const noexcept { return f_.cipher_description; }

  protected:
    struct Fields {
        std::wstring host;
        std::uint16_t port = 0;
        std::int32_t error = 0;
        std::wstring cipher_name;
        std::wstring cipher_description;
        std::wstring error_text;
    } f_;
};

class KyvSessionEvent : public KyvEvent {
  public:
    std::uint16_t get_state() const noexcept { return f_.state; }  // the reason a negotiation failed, else 0
    const std::wstring& get_text1() const noexcept { return f_.text1; }
    const std::wstring& get_text2() const noexcept { return f_.text2; }
    const std::wstring& get_text3() const noexcept { return f_.text3; }

  protected:
    struct Fields {
        std::uint16_t state = 0;
        std::wstring text1, text2, text3;
    } f_;
};

class KyvOperationEvent : public KyvEvent {
  public:
    std::uint16_t get_operation() const noexcept { return f_.operation; }
    std::uint8_t get_kind() const noexcept { return f_.kind; }  // the operation code; 0 for message events
    std::uint64_t get_data_bytes() const noexcept { return f_.data_bytes; }
    std::uint64_t get_text_bytes() const noexcept { return f_.text_bytes; }
    std::uint16_t get_code() const noexcept { return f_.code; }  // the status passed with an unload event

  protected:
    struct Fields {
        std::uint16_t operation = 0;
        std::uint8_t kind = 0;
        std::uint64_t data_bytes = 0;
        std::uint64_t text_bytes = 0;
        std::uint16_t code = 0;
    } f_;
};

class KyvAuthenticationEventListener : public KyvEventListener {
  public:
    virtual void on_started(const KyvAuthenticationEvent&) {}
    virtual void on_completed(const KyvAuthenticationEvent&) {}
    virtual void on_failed(const KyvAuthenticationEvent&) {}
};

class KyvConnectionEventListener : public KyvEventListener {
  public:
    virtual void on_resolving(const KyvConnectionEvent&) {}
    virtual void on_resolved(const KyvConnectionEvent&) {}
    virtual void on_resolution_failed(const KyvConnectionEvent&) {}
    virtual void on_socket_creating(const KyvConnectionEvent&) {}
    virtual void on_socket_set_up(const KyvConnectionEvent&) {}
    virtual void on_connecting(const KyvConnectionEvent&) {}
    virtual void on_connected(const KyvConnectionEvent&) {}
    virtual void on_connect_failed(const KyvConnectionEvent&) {}
    // Two further connection events of the transport layer, which no transport of these programs raises.
    virtual void on_reserved1(const KyvConnectionEvent&) {}
    virtual void on_reserved2(const KyvConnectionEvent&) {}
};

class KyvSessionEventListener : public KyvEventListener {
  public:
    virtual void on_negotiation_started(const KyvSessionEvent&) {}
    virtual void on_negotiated(const KyvSessionEvent&) {}
    virtual void on_negotiation_failed(const KyvSessionEvent&) {}
    // Two further session events, which no session of these programs raises.
    virtual void on_session_event4(const KyvSessionEvent&) {}
    virtual void on_session_event5(const KyvSessionEvent&) {}
};

class KyvOperationEventListener : public KyvEventListener {
  public:
    virtual void on_operation_event1(const KyvOperationEvent&) {}  // the negotiation's operation was loaded
    virtual void on_operation_event2(const KyvOperationEvent&) {}  // an operation is being registered
    virtual void on_operation_event3(const KyvOperationEvent&) {}  // unloaded (first form)
    virtual void on_operation_event4(const KyvOperationEvent&) {}  // registered
    virtual void on_operation_event5(const KyvOperationEvent&) {}  // never called
    virtual void on_operation_event6(const KyvOperationEvent&) {}  // unloaded (second form)
    // Message events of a message with file data: taken out for sending, sent, failed to send, read, and handled
    // after its receipt.
    virtual void on_data_message1(const KyvOperationEvent&) {}
    virtual void on_data_message2(const KyvOperationEvent&) {}
    virtual void on_data_message3(const KyvOperationEvent&) {}
    virtual void on_data_message4(const KyvOperationEvent&) {}
    virtual void on_data_message5(const KyvOperationEvent&) {}
    // The same for a message with text blocks.
    virtual void on_text_message1(const KyvOperationEvent&) {}
    virtual void on_text_message2(const KyvOperationEvent&) {}
    virtual void on_text_message3(const KyvOperationEvent&) {}
    virtual void on_text_message4(const KyvOperationEvent&) {}
    virtual void on_text_message5(const KyvOperationEvent&) {}
};

// Answers the session's questions. An exception from an answer is logged and taken as no answer. The `note`
// texts are the library's and are ignored.
class KyvSecurityHandler {
  public:
    virtual ~KyvSecurityHandler() = default;
    virtual std::wstring input_user_name(const std::wstring& /*host*/, std::wstring& /*note*/) { return {}; }
    // The library keeps the answer in wiped memory and wipes the text returned.
    virtual std::wstring input_passphrase(const std::wstring& /*host*/, const std::wstring& /*user*/,
                                          const std::wstring& /*prompt*/, const std::wstring& /*message*/,
                                          std::wstring& /*note*/) {
        return {};
    }
    virtual bool confirm_host_key(const std::wstring& /*host*/, const std::wstring& /*algorithm*/,
                                  const std::wstring& /*fingerprint*/, bool /*unknown_host*/, bool /*changed_key*/,
                                  std::wstring& /*note*/) {
        return false;
    }
};

}  // namespace session
}  // namespace evt

namespace stat {

class KyvStatistics {
  public:
    virtual ~KyvStatistics() = default;
};

// What every transport samples over one recording interval.
class KyvTransportStatistics : public KyvStatistics {
  public:
    const std::wstring& get_description() const noexcept { return t_.description; }
    const LocalTime& get_date_time() const noexcept { return t_.date_time; }
    std::int32_t get_microseconds() const noexcept { return t_.microseconds; }
    std::int64_t get_interval_usec() const noexcept { return t_.interval_usec; }
    std::uint64_t get_tx_bytes() const noexcept { return t_.tx_bytes; }
    std::uint64_t get_rx_bytes() const noexcept { return t_.rx_bytes; }
    std::uint64_t get_total_tx_bytes() const noexcept { return t_.total_tx_bytes; }
    std::uint64_t get_total_rx_bytes() const noexcept { return t_.total_rx_bytes; }
    double get_tx_bps() const noexcept { return t_.tx_bps; }  // 0 for an interval under 1 microsecond
    double get_rx_bps() const noexcept { return t_.rx_bps; }
    double get_average_tx_bps() const noexcept { return t_.average_tx_bps; }
    double get_average_rx_bps() const noexcept { return t_.average_rx_bps; }

  protected:
    struct Fields {
        std::wstring description;
        LocalTime date_time{};
        std::int32_t microseconds = 0;
        std::int64_t interval_usec = 0;
        std::uint64_t tx_bytes = 0;
        std::uint64_t rx_bytes = 0;
        std::uint64_t total_tx_bytes = 0;
        std::uint64_t total_rx_bytes = 0;
        double tx_bps = 0;
        double rx_bps = 0;
        double average_tx_bps = 0;
        double average_rx_bps = 0;
    } t_;
};

// The counters of a socket transport's sample, TCP's and WebSocket's alike.
class KyvSocketStatisticsFields : public KyvTransportStatistics {
  public:
    std::uint64_t get_cwnd() const noexcept { return c_.cwnd; }  // 0 where the system has no extended TCP figures
    std::uint32_t get_rtt_usec() const noexcept { return c_.rtt_usec; }
    std::uint32_t get_retransmissions() const noexcept { return c_.retransmissions; }
    std::uint32_t get_extra1() const noexcept { return c_.extra1; }
    std::uint32_t get_extra2() const noexcept { return c_.extra2; }
    std::uint32_t get_extra3() const noexcept { return c_.extra3; }

  protected:
    struct Counters {
        std::uint64_t cwnd = 0;
        std::uint32_t rtt_usec = 0;
        std::uint32_t retransmissions = 0;
        std::uint32_t extra1 = 0, extra2 = 0, extra3 = 0;
    } c_;
};

class KyvTcpStatistics : public KyvSocketStatisticsFields {};
class KyvWsStatistics : public KyvSocketStatisticsFields {};

class KyvZulkStatistics : public KyvTransportStatistics {
  public:
    std::uint64_t get_cwnd() const noexcept { return c_.cwnd; }
    std::uint64_t get_rtt_usec() const noexcept { return c_.rtt_usec; }
    std::uint64_t get_retransmitted_bytes() const noexcept { return c_.retransmitted_bytes; }
    std::uint64_t get_congestion() const noexcept { return c_.congestion; }
    std::uint64_t get_mss() const noexcept { return c_.mss; }
    std::uint64_t get_max_throughput() const noexcept { return c_.max_throughput; }  // bytes per second
    std::uint64_t get_long_context_wait() const noexcept { return c_.long_context_wait; }
    std::uint64_t get_counter8() const noexcept { return c_.counter8; }
    std::uint64_t get_counter9() const noexcept { return c_.counter9; }
    std::uint64_t get_counter10() const noexcept { return c_.counter10; }
    std::uint64_t get_counter11() const noexcept { return c_.counter11; }
    std::uint64_t get_counter12() const noexcept { return c_.counter12; }
    std::uint64_t get_counter13() const noexcept { return c_.counter13; }
    std::uint64_t get_counter14() const noexcept { return c_.counter14; }
    std::uint64_t get_counter15() const noexcept { return c_.counter15; }

  protected:
    struct Counters {
        std::uint64_t cwnd = 0;
        std::uint64_t rtt_usec = 0;
        std::uint64_t retransmitted_bytes = 0;
        std::uint64_t congestion = 0;
        std::uint64_t mss = 0;
        std::uint64_t max_throughput = 0;
        std::uint64_t long_context_wait = 0;
        std::uint64_t counter8 = 0, counter9 = 0, counter10 = 0, counter11 = 0, counter12 = 0, counter13 = 0,
                      counter14 = 0, counter15 = 0;
    } c_;
};

// One finished run: the columns of the application statistics row.
class KyvApplicationStatistics {
  public:
    virtual ~KyvApplicationStatistics() = default;
    const LocalTime& get_start_time() const noexcept { return f_.start_time; }
    const LocalTime& get_end_time() const noexcept { return f_.end_time; }
    std::uint64_t get_elapsed_usec() const noexcept { return f_.elapsed_usec; }
    const std::wstring& get_application() const noexcept { return f_.application; }
    std::uint16_t get_exit_reason() const noexcept { return f_.exit_reason; }
    const std::wstring& get_remote_host() const noexcept { return f_.remote_host; }
    const std::wstring& get_user() const noexcept { return f_.user; }
    std::uint64_t get_total_bytes() const noexcept { return f_.total_bytes; }
    std::uint64_t get_payload_bytes() const noexcept { return f_.payload_bytes; }
    std::uint64_t get_files() const noexcept { return f_.files; }
    std::uint64_t get_directories() const noexcept { return f_.directories; }
    const std::wstring& get_encoding() const noexcept { return f_.encoding; }
    const std::wstring& get_security() const noexcept { return f_.security; }
    const std::wstring& get_compression() const noexcept { return f_.compression; }
    const std::wstring& get_protocol() const noexcept { return f_.protocol; }
    const std::wstring& get_local() const noexcept { return f_.local; }
    const std::wstring& get_foreign() const noexcept { return f_.foreign; }
    std::int32_t get_pid() const noexcept { return f_.pid; }
    bool get_version_omitted() const noexcept { return f_.version_omitted != 0; }
    std::uint8_t get_version_major() const noexcept { return f_.version_major; }
    std::uint8_t get_version_minor() const noexcept { return f_.version_minor; }

  protected:
    struct Fields {
        LocalTime start_time{};
        LocalTime end_time{};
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
        std::uint8_t version_omitted = 0;
        std::uint8_t version_major = 0;
        std::uint8_t version_minor = 0;
    } f_;
};

template <class Record>
class KyvTransportStatisticsListener {
  public:
    virtual ~KyvTransportStatisticsListener() = default;
    // The name of the listener's output; the listener keeps the text.
    virtual const std::wstring& get_name() {
        static const std::wstring none;
        return none;
    }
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

// The filling twins: the adapters' own, which reach a record's fields.
namespace _mod::evt {

inline LocalTime local_time_of(const CalendarTime& t) noexcept {
    LocalTime out{};
    out.tm_sec = t.second;
    out.tm_min = t.minute;
    out.tm_hour = t.hour;
    out.tm_mday = t.day_of_month;
    out.tm_mon = t.month;
    out.tm_year = t.year;
    out.tm_wday = t.day_of_week;
    out.tm_yday = t.day_of_year;
    out.tm_isdst = t.daylight_saving;
    return out;
}

template <class Record>
class KyvFilling final : public Record {
  public:
    auto& fields() noexcept { return this->f_; }
};

using KyvTransferEventAPI = KyvFilling<kyv::evt::transfer::KyvTransferEvent>;
using KyvTransferInitiatorFileEventAPI = KyvFilling<kyv::evt::transfer::KyvTransferInitiatorFileEvent>;
using KyvTransferResponderFileEventAPI = KyvFilling<kyv::evt::transfer::KyvTransferResponderFileEvent>;
using KyvTransferInitiatorFileSyncEventAPI = KyvFilling<kyv::evt::transfer::KyvTransferInitiatorFileSyncEvent>;
using KyvTransferResponderFileSyncEventAPI = KyvFilling<kyv::evt::transfer::KyvTransferResponderFileSyncEvent>;
using KyvConnectionEventAPI = KyvFilling<kyv::evt::session::KyvConnectionEvent>;
using KyvSessionEventAPI = KyvFilling<kyv::evt::session::KyvSessionEvent>;
using KyvOperationEventAPI = KyvFilling<kyv::evt::session::KyvOperationEvent>;

class KyvAuthenticationEventAPI final : public kyv::evt::session::KyvAuthenticationEvent {
  public:
    // Copies host and user name, keeps its own copy of `secret` unless it is null, and stores `reason`.
    void set_values(const std::wstring& host, const std::wstring& user_name, const ivra::SecretText* secret,
                    std::uint16_t reason);
};

}  // namespace _mod::evt

namespace _mod::stat {

template <class Record>
class KyvStatisticsFilling final : public Record {
  public:
    auto& fields() noexcept { return this->t_; }
    auto& counters() noexcept { return this->c_; }
};

using KyvTcpStatisticsAPI = KyvStatisticsFilling<kyv::stat::KyvTcpStatistics>;
using KyvWsStatisticsAPI = KyvStatisticsFilling<kyv::stat::KyvWsStatistics>;
using KyvZulkStatisticsAPI = KyvStatisticsFilling<kyv::stat::KyvZulkStatistics>;

class KyvApplicationStatisticsAPI final : public kyv::stat::KyvApplicationStatistics {
  public:
    Fields& fields() noexcept { return f_; }
};

}  // namespace _mod::stat
}  // namespace kyv
