// The server's side of a remote operation: what one operation says (its check of an operand, the entries it finds
// under it, the request flags of an entry, and its action on an accepted entry), and the one pipeline that runs
// any of them over a negotiated session.
//
//   finder    (module 1): operands in order -> check -> entries, at most 10000 in flight
//   requester (module 3): confirmation request per entry; the answer accepts or rejects it; result notification
//                         per performed entry; the acknowledgement completes it
//   performer (module 2): the action on each accepted entry
//
// The requester finishes last; the pipeline then closes, and the FIN exchange ends the operation. A failure that
// ends the whole operation reaches the client as a signal carrying its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ops/framework/op_messages.h"

namespace kyv {
class KyvdStringConverter;
}
namespace kyv::proto::msg {
struct KyvpRequestMessage;
}

namespace kyv::ops::server {

// One entry found on the server. The pipeline owns it through shared pointers; its state changes under the
// pipeline's item lock.
struct ServerItem {
    std::uint32_t target_index = 0;
    std::uint32_t file_number = 0;
    std::wstring path;  // as the client sees it, "/" separated, relative to the operand's walk
    std::filesystem::path absolute;
    std::filesystem::path operand;  // the operand it was found under
    bool operand_is_dir = false;
    bool is_dir = false;
    bool dir_enter = false;
    bool dir_exit = false;
    bool walked = false;
    bool deleted = false;
    bool parent_deleted = false;
    std::uint8_t result_flags = 0;  // what the operation's result notification reports (made, existed ...)
    std::uint16_t reason = 0;       // set by the finder: the entry goes with this reason and is rejected at once
    std::vector<std::filesystem::path> ancestors;  // enclosing directories left empty by the walk, nearest first
    // An operation with a destination: the operands' destination, whether there are two or more operands, and
    // the option bytes of the confirmation request as the finder chose them.
    std::filesystem::path destination;
    bool several_operands = false;
    std::uint8_t request_option = 0;
    std::uint8_t request_option2 = 0;
    std::uint8_t state = 0;
    // An operation that makes an entry: what it made and what that refers to, for the server log.
    std::filesystem::path made;
    std::filesystem::path made_from;
    bool made_symbolic = false;
};
using ServerItemPtr = std::shared_ptr<ServerItem>;

struct Operand {
    std::uint32_t index = 0;
    std::wstring text;  // as the client sent it, "/" separated
    std::filesystem::path absolute;
    bool no_disk_io = false;        // act on nothing
    std::uint32_t dummy_count = 0;  // no-disk-I/O: generated files in place of a directory's entries
    std::uint64_t dummy_size = 0;
    // An operation with a destination: the destination as sent and resolved under the current directory, the
    // current directory, and whether there are two or more operands (known, or still to come).
    std::wstring destination_text;
    std::filesystem::path destination;
    std::filesystem::path current_dir;
    bool several_operands = false;
};

// The steps that the serving driver's event listener hears of: the operation's begin and end, and each entry's.
enum class ServingEvent : std::uint8_t {
    begin,
    completed,
    failed,
    accepted,
    notifying,
    item_completed,
    item_rejected,
    item_failed
};

// The entries of one operand, one at a time.
class EntrySource {
  public:
    virtual ~EntrySource() = default;
    // The next entry, or null at the end.
    virtual ServerItemPtr next() = 0;
};

class ServerOperation {
  public:
    virtual ~ServerOperation() = default;
    virtual std::uint8_t code() const = 0;
    // The application its statistics row names ("remove").
    virtual std::wstring statistics_name() const = 0;
    // The operation as one run's negotiation Request sets it up (the request's own bodies), or null for this one.
    virtual std::unique_ptr<ServerOperation> bind(const proto::msg::KyvpRequestMessage&,
                                                  const KyvdStringConverter&) const {
        return nullptr;
    }
    // False: no confirmation; every entry found is acted on, and its result notification carries its path.
    virtual bool confirms() const { return true; }
    // The module numbers of the finder, the performer and the requester.
    struct ModuleNumbers {
        std::uint8_t finder = 1;
        std::uint8_t performer = 2;
        std::uint8_t requester = 3;
    };
    virtual ModuleNumbers module_numbers() const { return {}; }
    // True: the operands come in the Source list and the Destination body names the destination (a link name or
    // a directory).
    virtual bool takes_destination() const { return false; }
    // Whether the client's refusal `reason` of a confirmation (or of a result notification) ends the operation.
    virtual bool ends_operation(std::uint16_t reason, bool /*notification*/) const { return (reason & 0x8000) != 0; }
    // The kind in the server's own result lines ("FR").
    virtual std::wstring record_kind() const { return L"FR"; }
    virtual std::uint8_t request_body() const = 0;
    // The owner of the log lines of its outgoing request queues.
    virtual std::wstring request_queue_class() const = 0;
    // The class name of module 1 (finder), 2 (performer) or 3 (requester); its thread is named after it.
    virtual std::wstring module_class(std::uint8_t module) const = 0;
    // 0, or the reason the server's Response refuses the operation with, before anything is found: `first` is the
    // first operand as the finder would take it.
    virtual std::uint16_t check_request(const Operand& /*first*/, std::uint32_t /*option_word*/) const { return 0; }
    // 0, or the reason that ends the whole operation before the operand is walked.
    virtual std::uint16_t check(const Operand& operand, std::uint32_t option_word) const = 0;
    virtual std::unique_ptr<EntrySource> entries(const Operand& operand, std::uint32_t option_word) const = 0;
    // The request body's fields for an entry, for a confirmation or a result notification.
    virtual void fill(const ServerItem& item, bool notification, WireItem& wire) const = 0;
    // The action on an accepted entry: 0, or the reason it failed with.
    virtual std::uint16_t act(ServerItem& item, std::uint32_t option_word, bool no_disk_io) const = 0;

    // The event listener's DEBUG line of a step; `item` is null for the operation's own, `reason` is the entry's
    // or the operation's. None by default.
    virtual void log_event(ServingEvent /*event*/, const ServerItem* /*item*/, std::uint16_t /*reason*/) const {}
    // The log lines of the driver's set-up, as it is loaded with the run's option word.
    virtual void log_setup(std::uint32_t /*option_word*/) const {}
    // The serving side's record header: the option lines, written before anything is found.
    virtual std::vector<std::wstring> option_lines(std::uint32_t /*option_word*/) const { return {}; }
    // The header line that names the destination, after the option lines; empty for none.
    virtual std::wstring destination_line(const std::wstring& /*destination*/) const { return {}; }
    // The label of the header line of each operand as the finder takes it ("TARGET": "TARGET PATH", or "TARGET0
    // PATH" and on with two or more operands); empty for none. The line names the operand as `label_path` gives it:
    // by default as it was sent.
    virtual std::wstring target_label() const { return {}; }
    virtual std::wstring label_path(const Operand& operand, std::uint32_t /*option_word*/) const {
        return operand.text;
    }
    // The path that this side's result line of an entry names: by default the path the client sees.
    virtual std::wstring line_path(const ServerItem& item) const { return item.path; }
    // True: with two or more operands a result line names the entry's operand before its path ("TARGET1 PATH").
    virtual bool lines_name_operand() const { return false; }
    // The text of the server log's dated line for an entry after a successful action (`completed` false) or at
    // its completion, following the date, the peer and the user; empty for no line.
    virtual std::wstring log_text(const ServerItem& /*item*/, bool /*completed*/) const { return {}; }
};

}  // namespace kyv::ops::server
