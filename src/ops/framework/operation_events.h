// What the client driver of a remote operation tells the world about its run: events raised to an event listener,
// the result line of each item handed to an output listener, and the question about an item handed to a
// confirmation handler. The built-in listener logs the events, the built-in line writer writes the record, and the
// built-in handler asks on the console; a program of the library may put its own objects in their places (the
// service provider takes them and the end point wires them into the driver).
//
// Every operation uses these same classes; an operation's own names are aliases of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/events.h"
#include "ops/framework/remote_operation.h"
#include "runtime/interaction.h"

namespace kyv::_spi {
class KyvRecordContextImpl;
}

namespace kyv::_mod::evt {
class KyvRemoteEventAPI;
}

// What a program of the library hears of a remote operation: the run's events and each entry's, read through
// their accessors. A record lives for one call, on the driver's module threads or the session's receiving thread.
namespace kyv::evt::remote {

// The run began or completed (status 0), or failed (status: the failure's reason).
class KyvRemoteEvent : public KyvEvent {
  public:
    std::uint16_t get_status() const noexcept { return status_; }

  protected:
    std::uint16_t status_ = 0;
};

// One entry's way through the run.
class KyvRemoteFileEvent : public KyvEvent {
  public:
    std::uint32_t get_target_index() const noexcept { return f_.target_index; }  // its operand, from 0
    std::uint32_t get_file_number() const noexcept { return f_.file_number; }    // the server's sequence number
    const std::wstring& get_path() const noexcept { return f_.path; }
    // The entry was acted on: removed (krm), linked (kln), renamed, made ...; get_created reads the same flag.
    bool get_deleted() const noexcept { return f_.deleted != 0; }
    bool get_created() const noexcept { return f_.deleted != 0; }
    bool get_parent_deleted() const noexcept { return f_.parent_deleted != 0; }
    // Rejected and error events only, where the operation's events carry reasons; else 0.
    std::uint16_t get_reason() const noexcept { return f_.reason; }

  protected:
    struct Fields {
        std::uint32_t target_index = 0;
        std::uint32_t file_number = 0;
        std::wstring path;
        std::uint8_t deleted = 0;
        std::uint8_t parent_deleted = 0;
        std::uint16_t reason = 0;
    } f_;
};

// A program's listener of a remote operation. Called on the driver's module threads and on the session's
// receiving thread. The client never raises `file_on_waiting`: an entry reaches it already asked about.
class KyvRemoteEventListener : public KyvEventListener {
  public:
    virtual void on_begin(const _mod::evt::KyvRemoteEventAPI&) {}
    virtual void on_completed(const _mod::evt::KyvRemoteEventAPI&) {}
    virtual void on_failed(const _mod::evt::KyvRemoteEventAPI&) {}
    virtual void file_on_waiting(const KyvRemoteFileEvent&) {}
    virtual void file_on_confirming(const KyvRemoteFileEvent&) {}
    virtual void file_on_accepted(const KyvRemoteFileEvent&) {}
    virtual void file_on_notifying(const KyvRemoteFileEvent&) {}
    virtual void file_on_completed(const KyvRemoteFileEvent&) {}
    virtual void file_on_rejected(const KyvRemoteFileEvent&) {}
    virtual void file_on_error(const KyvRemoteFileEvent&) {}
};

}  // namespace kyv::evt::remote

// The records as the adapter fills them.
namespace kyv::_mod::evt {

class KyvRemoteEventAPI final : public kyv::evt::remote::KyvRemoteEvent {
  public:
    explicit KyvRemoteEventAPI(std::uint16_t status = 0) noexcept { status_ = status; }
};
using KyvRemoteFileEventAPI = KyvFilling<kyv::evt::remote::KyvRemoteFileEvent>;

// Each operation's names for them.
using KyvRemoveEventAPI = KyvRemoteEventAPI;
using KyvRemoveFileEventAPI = KyvRemoteFileEventAPI;
using KyvLinkEventAPI = KyvRemoteEventAPI;
using KyvLinkFileEventAPI = KyvRemoteFileEventAPI;
using KyvListRawEventAPI = KyvRemoteEventAPI;
using KyvPrintWorkingDirectoryEventAPI = KyvRemoteEventAPI;

}  // namespace kyv::_mod::evt

namespace kyv::evt::remove {
using KyvRemoveFileEvent = remote::KyvRemoteFileEvent;
using KyvRemoveEventListener = remote::KyvRemoteEventListener;
}  // namespace kyv::evt::remove
namespace kyv::evt::link {
using KyvLinkFileEvent = remote::KyvRemoteFileEvent;
using KyvLinkEventListener = remote::KyvRemoteEventListener;
}  // namespace kyv::evt::link
namespace kyv::evt::listraw {
using KyvListRawEvent = remote::KyvRemoteEvent;
using KyvListRawEventListener = remote::KyvRemoteEventListener;
}  // namespace kyv::evt::listraw
namespace kyv::evt::pwd {
using KyvPrintWorkingDirectoryEvent = remote::KyvRemoteEvent;
using KyvPrintWorkingDirectoryEventListener = remote::KyvRemoteEventListener;
}  // namespace kyv::evt::pwd

namespace kyv::ops {

// The driver's event of the operation: 0 for begin and completed, the failure's reason for failed.
struct KyvdrrEvent {
    std::uint16_t status = 0;
};

// The driver's event of one item. `reason` is given for rejected and error only, 0 for the others.
struct KyvdrrFileEvent {
    std::uint32_t target_index = 0;
    std::uint32_t file_number = 0;
    std::wstring path;
    std::uint8_t deleted = 0;  // the item was acted on: removed, made, linked ...
    std::uint8_t parent_deleted = 0;
    std::uint16_t reason = 0;
};

// Called on the driver's module threads and on the session's receiving thread; implementations take calls from
// any of them. The driver never fires `file_on_waiting`: an item enters the client already asked about.
class KyvdrrEventListener {
  public:
    virtual ~KyvdrrEventListener() = default;
    virtual void on_begin(const KyvdrrEvent&) {}
    virtual void on_completed(const KyvdrrEvent&) {}
    virtual void on_failed(const KyvdrrEvent&) {}
    virtual void file_on_waiting(const KyvdrrFileEvent&) {}
    virtual void file_on_confirming(const KyvdrrFileEvent&) {}
    virtual void file_on_accepted(const KyvdrrFileEvent&) {}
    virtual void file_on_notifying(const KyvdrrFileEvent&) {}
    virtual void file_on_completed(const KyvdrrFileEvent&) {}
    virtual void file_on_rejected(const KyvdrrFileEvent&) {}
    virtual void file_on_error(const KyvdrrFileEvent&) {}
};

// Puts a program's listener in the driver's: each event becomes the program's record on this adapter's stack.
// The file events carry the reason of rejected and error events, and only where the operation's events carry
// reasons; every other one carries 0.
class KyvdrrEventListenerAPI final : public KyvdrrEventListener {
  public:
    KyvdrrEventListenerAPI(evt::remote::KyvRemoteEventListener* program, bool carries_reasons)
        : program_(program), carries_reasons_(carries_reasons) {}
    void on_begin(const KyvdrrEvent& e) override;
    void on_completed(const KyvdrrEvent& e) override;
    void on_failed(const KyvdrrEvent& e) override;
    void file_on_waiting(const KyvdrrFileEvent& e) override;
    void file_on_confirming(const KyvdrrFileEvent& e) override;
    void file_on_accepted(const KyvdrrFileEvent& e) override;
    void file_on_notifying(const KyvdrrFileEvent& e) override;
    void file_on_completed(const KyvdrrFileEvent& e) override;
    void file_on_rejected(const KyvdrrFileEvent& e) override;
    void file_on_error(const KyvdrrFileEvent& e) override;

  private:
    void forward(void (evt::remote::KyvRemoteEventListener::*event)(const evt::remote::KyvRemoteFileEvent&),
                 const KyvdrrFileEvent& e, bool with_reason) const;

    evt::remote::KyvRemoteEventListener* program_;  // the program's, not owned; may be null
    bool carries_reasons_;
};

// The built-in event listener: every event as a DEBUG line under the operation's listener class.
class KyvdrrEventListenerImpl final : public KyvdrrEventListener {
  public:
    explicit KyvdrrEventListenerImpl(const ClientOperation& operation)
        : owner_(operation.responder_scope + operation.event_listener_class),
          failed_text_(operation.failed_event_text),
          completed_text_(operation.completed_event_text),
          word_(operation.item_event_word) {}
    void on_begin(const KyvdrrEvent& e) override;
    void on_completed(const KyvdrrEvent& e) override;
    void on_failed(const KyvdrrEvent& e) override;
    void file_on_waiting(const KyvdrrFileEvent& e) override;
    void file_on_confirming(const KyvdrrFileEvent& e) override;
    void file_on_accepted(const KyvdrrFileEvent& e) override;
    void file_on_notifying(const KyvdrrFileEvent& e) override;
    void file_on_completed(const KyvdrrFileEvent& e) override;
    void file_on_rejected(const KyvdrrFileEvent& e) override;
    void file_on_error(const KyvdrrFileEvent& e) override;

  private:
    // The line of one item event: its name after the item word, the item's number and path, and `reason`.
    void item_line(const wchar_t* event, const KyvdrrFileEvent& e, bool with_reason) const;

    std::wstring owner_;
    const wchar_t* failed_text_;
    const wchar_t* completed_text_;
    std::wstring word_;
};

// Where the record's lines go. `on_target` takes the place of one operand's header line; the three writers take an
// ended item (reason 0xAFFE never comes here: such an item has no line).
class KyvdrOutputListener {
  public:
    virtual ~KyvdrOutputListener() = default;
    virtual void on_target(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                           const std::wstring& /*path*/) {}
    // After the operands, the destination operand's header line in its place (kln's link name or directory).
    virtual void on_destination(const std::wstring& /*host*/, std::uint16_t /*port*/, const std::wstring& /*path*/) {}
    virtual void write_completed(const OpItem& item, std::uint16_t reason) = 0;
    virtual void write_rejected(const OpItem& item, std::uint16_t reason) = 0;
    virtual void write_failed(const OpItem& item, std::uint16_t reason) = 0;
};

// The built-in line writer: the operation's result line into the run's record file.
class KyvdrOutputListenerImpl final : public KyvdrOutputListener {
  public:
    // `operands`: the number of operands of the run (two or more name the operand in remove's lines). The lines
    // go to `context`'s record, or to the library's without one.
    KyvdrOutputListenerImpl(const ClientOperation& operation, std::uint32_t operands,
                            _spi::KyvRecordContextImpl* context = nullptr)
        : operation_(operation), operands_(operands), context_(context) {}
    void write_completed(const OpItem& item, std::uint16_t reason) override;
    void write_rejected(const OpItem& item, std::uint16_t reason) override;
    void write_failed(const OpItem& item, std::uint16_t reason) override;

  private:
    void write(const OpItem& item, ItemEnd end, std::uint16_t reason);
    const ClientOperation& operation_;
    std::uint32_t operands_;
    _spi::KyvRecordContextImpl* context_;
};

// A question about one item: the item as the server described it and the question the operation puts.
struct KyvdrConfirmationEvent {
    OpItem item;
    std::wstring question;
};

class KyvdrConfirmationEventHandler {
  public:
    virtual ~KyvdrConfirmationEventHandler() = default;
    // Yes or no; none when there is no answer, which counts as no.
    virtual std::optional<bool> answer(const KyvdrConfirmationEvent& event) = 0;
};

// The built-in handler: the question on the console and a line of answer (yes when it begins with "y" or "Y").
class KyvdrConfirmationEventDefaultHandler final : public KyvdrConfirmationEventHandler {
  public:
    std::optional<bool> answer(const KyvdrConfirmationEvent& event) override;
};

// A program's own answer to a question.
class KyvRemoteConfirmationHandler {
  public:
    virtual ~KyvRemoteConfirmationHandler() = default;
    virtual bool confirm(const KyvdrConfirmationEvent& event) = 0;
};

// Puts a program's handler in the driver's place: an exception it throws is logged and gives no answer.
class KyvdrConfirmationEventAPIHandler final : public KyvdrConfirmationEventHandler {
  public:
    // `activity` names the operation in the log line: "removing", "performing link".
    KyvdrConfirmationEventAPIHandler(KyvRemoteConfirmationHandler* handler, std::wstring activity)
        : handler_(handler), activity_(std::move(activity)) {}
    std::optional<bool> answer(const KyvdrConfirmationEvent& event) override;

  private:
    KyvRemoteConfirmationHandler* handler_;  // the program's; may be null
    std::wstring activity_;
};

// Puts an operation's typed question handler in the driver's place: each question becomes the operation's own
// event (made by `make`), the handler's response its answer (none: no answer).
class KyvdrInteractiveConfirmationBridge final : public KyvdrConfirmationEventHandler {
  public:
    using Make = std::function<std::unique_ptr<ivra::IvraInteractiveEvent>(const KyvdrConfirmationEvent& event)>;
    KyvdrInteractiveConfirmationBridge(std::unique_ptr<ivra::IvraInteractiveEventHandler> handler, Make make)
        : handler_(std::move(handler)), make_(std::move(make)) {}
    std::optional<bool> answer(const KyvdrConfirmationEvent& event) override;

  private:
    std::unique_ptr<ivra::IvraInteractiveEventHandler> handler_;
    Make make_;
};

// What the end point hands the driver: every pointer is set (the built-in ones where the program gave none).
struct KyvdrDriverListeners {
    KyvdrrEventListener* events = nullptr;
    KyvdrOutputListener* output = nullptr;
    KyvdrConfirmationEventHandler* confirmation = nullptr;
};

}  // namespace kyv::ops
