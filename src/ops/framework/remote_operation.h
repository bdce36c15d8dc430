// The description of one remote file operation on the client: its names, code, options and usage texts, the bits of
// its option word, what each item the server sends means, the question and the answer for it, its result line, the
// rule that keeps the run's reason, and its extra exit codes. The framework (program skeleton, end point, session
// operation handler, adapter and modules) is written once; each operation hands it one of these.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/protocol_version.h"

namespace kyv {
class KyvdStringConverter;
}
namespace kyv::proto::msg {
struct KyvpRequestMessage;
}

namespace kyv::ops {

// How the client exchanges per-item messages with the server.
enum class Exchange : std::uint8_t {
    confirm_then_notify,  // a confirmation request, answered; then a result notification, acknowledged
    notify_only,          // result notifications only, acknowledged
    text_stream,          // text blocks, printed as they come
};

// One item of a server's file request, as the client reads it.
struct OpItem {
    std::uint32_t target_index = 0;  // the operand it belongs to (the request's source indicator)
    std::uint32_t file_number = 0;   // the server's sequence number
    std::uint8_t request_type = 0;   // 1 confirmation request, 2 result notification
    std::uint8_t option = 0;         // first option byte of the operation's request body
    std::uint8_t option2 = 0;        // second option byte (remove, rename and link)
    std::wstring path;               // "/" separated; empty in a notification
    std::uint16_t reason = 0;        // the request's abort reason, 0 when none
};

// How an item ended on the client.
enum class ItemEnd : std::uint8_t { completed, rejected, failed };

// Whether an ended item failed (its result line says NG): it was acknowledged but not done, or the server refused
// it with an error reason.
constexpr bool item_failed(ItemEnd end, std::uint16_t reason) noexcept {
    return end == ItemEnd::failed || (end == ItemEnd::rejected && (reason & 0x8000) != 0);
}

// The items a client driver ended, by how they ended; the directories are counted among the completed too.
struct ItemCounts {
    std::uint64_t completed = 0;
    std::uint64_t directories = 0;
    std::uint64_t rejected = 0;
    std::uint64_t failed = 0;
};

// The per-item answer of a confirmation request, made on the responder's thread. `ask` puts one question on the
// console and answers yes or no. Returns 0 for yes, else the reason of the refusal (0x2C03 declined).
class ItemDecider {
  public:
    virtual ~ItemDecider() = default;
    virtual std::uint16_t decide(const OpItem& item, const std::function<bool(const std::wstring&)>& ask) = 0;
};

// A switch of the operation's own: long name (may be null), letter (0 for none), bit of the option word. Several
// letters may share one name. A switch clears the bits `clears` as it sets its own, so the later of two rivals wins.
struct OperationSwitch {
    const wchar_t* name = nullptr;
    wchar_t letter = 0;
    std::uint32_t bit = 0;
    const wchar_t* print_label = nullptr;  // its line in --config-test, up to the value: " force          : "
    std::uint32_t clears = 0;
    // --config-test shows the line only when given at least this many times.
    std::int32_t config_test_level = 1;
};

// An option of the operation's own that takes a value: long names (the second may be null) and letter.
struct OperationValue {
    const wchar_t* name = nullptr;
    const wchar_t* alias = nullptr;
    wchar_t letter = 0;
    const wchar_t* print_label = nullptr;
};

// Where a text operation's output goes, on the receiver's thread, in arrival order: the operation's printer on
// standard output, or a program's listener. Nothing follows a failure of the operation.
class TextPrinter {
  public:
    virtual ~TextPrinter() = default;
    // Whether it takes the operands' header lines in the record's place, through `target` (the index from 0).
    virtual bool takes_targets() const { return false; }
    virtual void target(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                        const std::wstring& /*path*/) {}
    // Before the first text.
    virtual void begin() {}
    // One text block; `ends_line` when the block carries both line-end marks.
    virtual void text(const std::wstring& text, bool ends_line) = 0;
    // The server's input ended and every text is printed; `exit_code` when the server sent one.
    virtual void end(std::optional<std::uint16_t> exit_code) = 0;
};

// An operand before the targets (an owner, a mode), kept in the program's values under `name`.
struct LeadingOperand {
    std::wstring name;
    std::wstring missing;  // no operand at all: "missing UID operand"
    std::wstring invalid;  // the usage error (181) of a refused one: "invalid UID/GID description"
    // Refuses a bad operand with IvraIllegalArgumentException; empty: taken as it stands.
    std::function<void(std::wstring_view text)> check;
    // Short letters that each append "-" and the letter to the operand's text; once one is given, every operand
    // is a target.
    std::wstring letters;
    // Its --config-test line; `value` is null when none was given.
    std::function<std::wstring(const std::wstring* value)> print;
};

// What the operands are: remote paths, or the one host (and port) of the session.
enum class OperandForm : std::uint8_t { paths, host };
// How the negotiation's Request carries the operands: one Destination body or a list, always a list, or nothing;
// or the destination operand in the Destination body and the others in a Source list.
enum class RequestForm : std::uint8_t { destination_or_list, list, none, destination_and_sources };

// The features that no remote operation needs, in the order in which they are dropped for an older server.
inline constexpr std::array common_droppable_features = {Feature::modified_protocol_version,
                                                         Feature::user_name_protection,
                                                         Feature::application_isolation,
                                                         Feature::authentication_retry,
                                                         Feature::file_responder,
                                                         Feature::bonding,
                                                         Feature::application_io};

// What the operation makes of the server after its Welcome, before the Hello leaves.
struct WelcomeAdjustment {
    std::vector<Feature> features;  // features it can do without, in order: an older server is offered less
    std::uint32_t option_word = 0;  // the option word for this server
};

struct ClientOperation {
    // ---- names ---------------------------------------------------------------------------------------------
    std::wstring program;  // "krm": configuration file, log owner
    std::wstring label;    // "krm client (krm)"
    std::wstring version = L"1.5.5_28";
    std::wstring operation_name;  // "remove": the negotiation's log label
    // The tag of the log lines of the features dropped for an older server; empty: "sess::intercepter::" and the
    // operation's name.
    std::wstring override_tag;
    // What the operands are called where they overflow into trailing Requests ("target"; empty: "paths" alone).
    std::wstring operand_word = L"target";
    // The session operation handler's class, which owns its log lines and exceptions.
    std::wstring handler_class = L"_kyv::driver::_session::KyvdRemoteSessionOperationHandler";
    // The handler logs building the Request ("on_next_req_msg ...", "on_next_req_msg done.") and the Response that
    // answers it ("resp_msg_on_nogified ...", spelt as it always was).
    bool logs_request_steps = false;
    // The handler logs each operand as it goes into the Request ("on_next_req_msg target %ls").
    bool logs_each_target = false;
    // A second driver for the operation: IvraIllegalStateException with this text, owned by this class.
    std::wstring second_driver_owner = L"_kyv::node::KyvnEndPointRemoteOperation";
    std::wstring second_driver_text = L"The driver is already loaded.";
    std::wstring responder_scope;  // "_kyv::driver::remove::responder::" for module and thread names
    std::wstring monitor_class;    // "KyvdrrFileMonitor"
    std::wstring responder_class;  // "KyvdrrFileResponder"
    std::wstring supplier_class;   // "KyvdrRemoveTargetSupplier"
    // The driver's class, which logs the server's module-finished notices ("_kyv::driver::remove::KyvdrResponder").
    std::wstring driver_class = L"_kyv::driver::_session::KyvdRemoteSessionResponder";
    // The built-in event listener's class, and its log texts of a failed run (the status) and of a completed item
    // (number, path, the flag that it was acted on).
    std::wstring event_listener_class = L"KyvdrrEventListenerImpl";
    const wchar_t* failed_event_text = L"on_failed %u ...";
    const wchar_t* completed_event_text = L"file_on_completed %u, %ls, deleted=%d.";
    // The word that opens the names of the item events in its log lines: "file" (file_on_accepted ...) or "dir".
    std::wstring item_event_word = L"file";
    // The class of the trailing operands' Request queue in the supplier's log lines, and the word of its lines
    // ("offer_target %ls", "offer_target_finished ...").
    std::wstring request_queue_class = L"_kyv::driver::remove::session::mq::KyvdRemoveRequestMessageQueue";
    std::wstring supplier_offer = L"offer_target";
    std::uint8_t code = 0;  // the operation code, the Hello's application type
    // The numbers of the client's modules in module-finished notices; the responder, which answers confirmations,
    // does not run in an exchange of result notifications only.
    // The manager's DEBUG line when one of these modules ends and its notice goes to the server ("responder", or
    // "initiator" where the manager says so in the rename and make-directory clients).
    const wchar_t* module_finished_text = L"on_module_finished responder mod_num=%u";
    std::uint8_t monitor_module = 1;
    std::uint8_t responder_module = 2;
    std::uint8_t supplier_module = 3;
    // The server's module whose end ends its requests.
    std::uint8_t server_last_module = 3;
    Exchange exchange = Exchange::confirm_then_notify;
    // The session's notices of a new header block size bound the bytes of one bundled answer message (kln).
    bool follows_block_size = false;
    // The responder tells the session, after its next answer, the header block size the session last notified, as
    // the size in use; follows_block_size implies it (kmv, kln).
    bool echoes_block_size = false;
    // The answers are bundled under the run's limits (items and bytes per message); else every file response
    // message carries one answer.
    bool bundles_answers = true;
    // The statistics that --investigation prints end with the drivers' conversion lines.
    bool prints_driver_statistics = true;

    // ---- command line --------------------------------------------------------------------------------------
    const wchar_t* short_options = L"";
    std::vector<OperationSwitch> switches;  // option-word switches
    bool takes_no_diskio = true;            // -n/--no-diskio/--nodiskio
    std::wstring usage_short;
    std::wstring usage_long;
    std::wstring missing_operand = L"missing file operand";
    std::wstring bad_operand = L"invalid destination path";
    std::wstring operand_failure = L"loading target path failed";  // any other failure to read an operand (189)
    // Record header line of one operand: "TARGET" gives "TARGET %ls" or "TARGET%u %ls".
    std::wstring operand_header = L"TARGET";
    std::wstring operand_print_title =  // the operands' --config-test section
        L"-- [Targets] ---------------------------------------------------------------\n";
    // The set-up refusals (181) of operands that give no path, or whose first is not remote.
    std::wstring no_operand_found = L"No valid target path is found.";
    std::wstring operand_not_remote = L"The target path is not remote.";
    OperandForm operand_form = OperandForm::paths;
    // An operand with an empty path is kept (the Request then refuses it) instead of being left out.
    bool keeps_empty_operands = false;
    // No operand, when --host names the server: the operation runs on no path.
    bool operands_optional = false;
    // --port takes digits only, 0 to 65535.
    bool strict_port = false;
    bool takes_host_option = true;  // --host, --port, --remotehost, --remoteport
    bool takes_kyv_out = true;
    bool host_aliases = true;    // --remotehost, --remoteport as well
    bool marks_implicit = true;  // --config-test shows a switch on by default as "enable (implicit)"
    std::uint32_t default_word = 0;
    std::vector<OperationValue> values;
    std::optional<LeadingOperand> leading_operand;
    // Checks the operation's values as the run's properties are set up: IvraIllegalArgumentException is a usage
    // error (181), another IvraException a set-up failure (setup_failure_status).
    std::function<void(const std::map<std::wstring, std::wstring>& values)> check_values;
    std::uint8_t setup_failure_status = 189;
    // The record's header: "HOST host:port" once when this is "HOST", else one operand_header line per operand.
    std::wstring host_header;
    // The message when more operands are given than the operation takes (host form: one).
    std::wstring extra_operand = L"Unnecessary further parameter found.";
    // The last operand names the destination (a link name or a directory); the others are the operands. Its
    // record header line: "LINK_NAME/DIR" gives "LINK_NAME/DIR %ls".
    bool destination_operand = false;
    std::wstring destination_header;
    std::wstring bad_destination = L"invalid destination path";
    std::wstring destination_failure = L"loading destination path failed";
    std::wstring destination_print_title;  // its --config-test section
    // Bits of the option word that steer the client only and never travel.
    std::uint32_t local_bits = 0;

    // ---- the Request ---------------------------------------------------------------------------------------
    RequestForm request_form = RequestForm::destination_or_list;
    // The Request's operation indicator carries the operation code even without a sequence number.
    bool request_names_operation = false;
    // Bodies of the operation's own for the Request, from the values of its options (name to value).
    std::function<void(proto::msg::KyvpRequestMessage& request, const std::map<std::wstring, std::wstring>& values,
                       const KyvdStringConverter& converter)>
        request_bodies;

    // ---- items ---------------------------------------------------------------------------------------------
    // The body type of the operation's per-file request (77 remove, 85 link ...).
    std::uint8_t request_body = 0;
    // With result notifications only: the request kind a result carries (0 for any); another kind is refused.
    std::uint8_t result_kind = 0;
    // A new decider for one run.
    std::function<std::unique_ptr<ItemDecider>(std::uint32_t option_word)> make_decider;
    // In its place, for an operation with a destination operand: a decider that also knows the destination.
    std::function<std::unique_ptr<ItemDecider>(std::uint32_t option_word, const std::wstring& destination)>
        make_destination_decider;
    // The result line of an ended item, or none for no line. `operands` is the number of operands.
    std::function<std::optional<std::wstring>(const OpItem& item, ItemEnd end, std::uint16_t reason,
                                              std::uint32_t operands)>
        result_line;
    // Whether a completed item is a directory, for the run's statistics; none: no item is.
    std::function<bool(const OpItem& item)> item_is_directory;
    // What an item's events say it did: {deleted, parent deleted}; none: neither.
    std::function<std::pair<bool, bool>(const OpItem& item)> item_deleted;
    // A program's event listener hears the reason of a rejected or failed item; else every item event carries 0.
    bool events_carry_reasons = true;
    // The operation in the log line of a program's confirmation handler that threw: "removing".
    std::wstring confirmation_activity = L"removing";
    // The reason an acknowledged notification ends with: 0, or a failure that the notification implies.
    std::function<std::uint16_t(const OpItem& item)> notified_reason = [](const OpItem&) { return 0; };
    // An implied reason that still ends the item as completed, with that reason on its line (kmkdir: a directory
    // that existed); none: every non-zero one fails the item.
    std::function<bool(std::uint16_t reason)> completes_with;

    // The driver's log lines as it is loaded, from the option word as negotiated and the values (kchown, kchmod).
    std::function<void(std::uint32_t option_word, const std::map<std::wstring, std::wstring>& values)> log_driver_setup;

    // ---- text operations ----------------------------------------------------------------------------------
    std::function<std::unique_ptr<TextPrinter>(std::uint32_t option_word)> make_printer;
    // The server's module whose finish notice ends the input.
    std::uint8_t server_input_module = 3;
    // The INFO line of a security error while the receiver hands a text on, and while the supplier sends operands
    // (none: no line); the error aborts the operation with 0xA003.
    const wchar_t* receiver_security_text = nullptr;
    const wchar_t* supplier_security_text =
        L"You have a security error during sending sources of files to transport (%hs).";

    // ---- the negotiation -----------------------------------------------------------------------------------
    // The common rule offers an older server less without the DestinationList (feature 18) only for fewer than two
    // operands, which then need no list (krm); otherwise it is dropped like every other feature of the rule.
    bool lists_need_feature = false;
    // None: the features of the common rule. `operands` as typed; `server_version` major * 8 + minor.
    std::function<WelcomeAdjustment(std::uint32_t option_word, const std::vector<std::wstring>& operands,
                                    std::uint8_t server_version)>
        after_welcome;

    // ---- the run -------------------------------------------------------------------------------------------
    // Keeps the run's reason across the items' reasons (the first non-zero unless a later one has bit 15).
    std::function<std::uint16_t(std::uint16_t kept, std::uint16_t next)> keep_reason;
    // Exit statuses of this operation beyond the common map.
    std::function<std::optional<std::uint8_t>(std::uint16_t reason)> extra_exit_status = [](std::uint16_t) {
        return std::nullopt;
    };
    // The log line of the run's reason where the operation has its own; else the shared reason text is logged.
    std::function<std::optional<std::wstring>(std::uint16_t reason)> reason_log = [](std::uint16_t) {
        return std::nullopt;
    };
    // A line for standard output when the operation fails with this reason.
    std::function<std::optional<std::wstring>(std::uint16_t reason)> failure_notice = [](std::uint16_t) {
        return std::nullopt;
    };
};

// The largest operand, in encoded bytes, that one Request can carry: the destination list's limit less its own
// eight bytes and one path record's four.
inline constexpr std::size_t max_operand_bytes = 65522;
// The client keeps at most this many items in flight; more are answered 0x9FFF.
inline constexpr std::size_t max_client_items = 100000;

}  // namespace kyv::ops
