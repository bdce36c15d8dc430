// The provider behind every command, and the provider's stateless helpers: reason texts, exit statuses, the
// "EXIT" line, point labels and the recording settings.
//
// Calling order: create the provider (KyvSpiUtility::create_transfer_spi), wrap it in a command, register the
// command, set the listeners, `run` (or `start`, `poll` until false, `finish`), read `get_exit_status` and
// `get_reason`, delete the command. `abort` and `request_abort` may come from another thread while `run` is inside.
// Listeners and handlers stay the caller's and must outlive the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/events.h"
#include "api/library.h"
#include "api/properties.h"
#include "base/reason.h"
#include "base/reason_table.h"

namespace ivra {
class IvraException;
}

namespace kyv::command {
class KyvListRawCommandProperties;
class KyvPrintWorkingDirectoryCommandProperties;
class KyvRemoveCommandProperties;
class KyvLinkCommandProperties;
}  // namespace kyv::command

namespace kyv::_spi {

class KyvListRawSpiImpl;
class KyvPrintWorkingDirectorySpiImpl;
class KyvRemoveSpiImpl;
class KyvLinkSpiImpl;

struct KyvAbortOptionsSpi {
    bool tell_peer = false;
};

namespace exit_status = kyv::exit_status;

class KyvOperationSpi {
  public:
    virtual ~KyvOperationSpi() = default;
    // The node's operation status; no node: IvraIllegalStateException.
    virtual std::uint16_t get_op_status() const = 0;
    // Builds the node and runs it to the end; no IvraException escapes: failures end as a reason.
    virtual void run() = 0;
    // Builds and starts the node; failures are recorded, then thrown again.
    virtual bool start() = 0;
    // Completes a started transfer; not started: IvraIllegalStateException "Transfer is not prepared yet.".
    virtual void finish() = 0;
    // True while the transfer still runs; waits at most `timeout`.
    virtual bool poll(std::chrono::milliseconds timeout) = 0;
    virtual bool is_finished() const = 0;
    virtual std::uint8_t get_exit_status() const = 0;
    virtual std::uint16_t get_reason() const = 0;
    // Asks the drivers to stop (request_abort) or stops them, waits and closes the session (abort). No node: nothing.
    virtual void request_abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) = 0;
    virtual void abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) = 0;

    // Setters: some refuse once the node is built (IvraIllegalStateException "Already session is connected. ..."),
    // some accept null to drop the listener.
    virtual void set_security_handler(evt::session::KyvSecurityHandler* handler) = 0;
    virtual void set_authentication_listener(evt::session::KyvAuthenticationEventListener* listener) = 0;
    virtual void set_connection_listener(evt::session::KyvConnectionEventListener* listener) = 0;
    virtual void set_session_listener(evt::session::KyvSessionEventListener* listener) = 0;
    virtual void set_operation_listener(evt::session::KyvOperationEventListener* listener) = 0;
    virtual void set_tcp_statistics_listener(stat::KyvTcpStatisticsListener* listener) = 0;
    virtual void set_zulk_statistics_listener(stat::KyvZulkStatisticsListener* listener) = 0;
    virtual void set_ws_statistics_listener(stat::KyvWsStatisticsListener* listener) = 0;
    virtual void set_application_statistics_listener(stat::KyvApplicationStatisticsListener* listener) = 0;
};

class KyvTransferSpi : public KyvOperationSpi {
  public:
    // One more source for a running sending side; otherwise IvraIllegalStateException.
    virtual void add_source(const std::wstring& path) = 0;
    virtual void close_sources() = 0;
    virtual void set_initiator_event_listener(evt::transfer::KyvTransferInitiatorEventListener* listener) = 0;
    virtual void set_responder_event_listener(evt::transfer::KyvTransferResponderEventListener* listener) = 0;
    virtual void set_initiator_output_listener(evt::transfer::KyvTransferInitiatorOutputListener* listener) = 0;
    virtual void set_responder_output_listener(evt::transfer::KyvTransferResponderOutputListener* listener) = 0;
    virtual void set_initiator_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) = 0;
    virtual void set_responder_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) = 0;
};

class KyvSpiUtility {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvSpiUtility";

    // A provider for the properties. `context` (a KyvRecordContextImpl, else IvraIllegalArgumentException) is used,
    // not owned; without one the provider makes a single-run context of its own. Bad properties: the conversion's
    // IvraIllegalArgumentException, no provider.
    static std::unique_ptr<KyvTransferSpi> create_transfer_spi(const command::KyvTransferCommandProperties& properties,
                                                               KyvRecordContext* context = nullptr);

    // The providers of the remote operations, each defined with its operation. The properties are converted (their
    // refusal: IvraIllegalArgumentException, no provider); the records go to `context`, which must be a
    // KyvRecordContextImpl (else IvraIllegalArgumentException); without one to the library's, and without that to
    // a context of the provider's own, made from the properties' record settings.
    static std::unique_ptr<KyvListRawSpiImpl> create_list_raw_spi(
        const command::KyvListRawCommandProperties& properties, KyvRecordContext* context = nullptr);
    static std::unique_ptr<KyvPrintWorkingDirectorySpiImpl> create_print_working_directory_spi(
        const command::KyvPrintWorkingDirectoryCommandProperties& properties, KyvRecordContext* context = nullptr);
    static std::unique_ptr<KyvRemoveSpiImpl> create_remove_spi(const command::KyvRemoveCommandProperties& properties,
                                                               KyvRecordContext* context = nullptr);
    static std::unique_ptr<KyvLinkSpiImpl> create_link_spi(const command::KyvLinkCommandProperties& properties,
                                                           KyvRecordContext* context = nullptr);
    // kln's exit status of a reason: a declined confirmation 0; "File already exists.", "File is directory.",
    // "File is not directory." and "Files are the same file." 1; any other as exit_status_of gives it.
    static std::uint8_t exit_status_of_link(std::uint16_t reason) noexcept;

    // The reason's text at INFO; codes without a text log nothing.
    static std::wstring_view reason_text(std::uint16_t reason) noexcept;
    static void log_reason(std::uint16_t reason);
    static void log_reason_with_detail(std::uint16_t reason, const ivra::IvraException& detail);
    // "Building a point was failed." with the exception: its message at INFO, or its full text at DEBUG when the
    // log lets DEBUG through.
    static void log_build_failure(std::wstring_view who, const ivra::IvraException& e);
    static std::uint8_t exit_status_of(std::uint16_t reason, bool sync) noexcept;
    // The reason that a run ends with: once a stop signal was caught, 0x9FFD unless the reason already says the
    // run was aborted. The interrupt may itself break the transfer first; a user's interrupt is still answered as
    // such, never with a success or with the failure it caused.
    static std::uint16_t end_reason(std::uint16_t reason) noexcept;
    // "EXIT <status> REASON <reason as four hex digits>" into the context's sink.
    static void record_exit(KyvRecordContext* context, std::uint16_t reason, std::uint8_t exit_status);
    // "host:port[:path]", or the path alone without a host.
    static std::wstring make_point_label(const std::wstring& host, std::uint16_t port, const std::wstring& path);
    // The output record file of the context: "_kyv.out", "<run id>.out" in multi-run mode, or empty when the
    // records do not go to the default file.
    static std::wstring make_output_path(KyvRecordContext* context);
    // The recording settings into the node, and the opening of the record file.
    static void setup_record_context(KyvRecordContext* context, KyvnInitiatorTransferProperties& node);
    // Cipher code to name; unknown: IvraIllegalArgumentException.
    static std::wstring cipher_name(std::uint32_t cipher);
};

}  // namespace kyv::_spi
