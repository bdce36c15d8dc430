// A remote operation rides on the session's negotiation: the Hello carries the operation code as its application
// type and the option word, the final Request carries the operands (one Destination body, or a DestinationList
// when there are several), and the server's Response accepts them. The session operation handler builds and reads
// these; the negotiation intercepter runs the driver's generic steps around every message, drops the features an
// older server lacks, and hands the operation's own messages to the handler.
//
// An operation loaded on a session that already runs negotiates in a Request and a Response of its own instead: the
// session's dispatch asks the handler for the Request and hands it the send and the Response.
//
// Threads: within the session's negotiation everything runs on the negotiating thread. On a running session the
// outbound stage builds the Request, and the sender and the receiver report its send and its Response in either
// order. The supplier reads the pending operands afterwards, once the operation counts as negotiated.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/negotiation_interceptor.h"
#include "driver/transfer/session/hook_session_view.h"
#include "ops/framework/remote_operation.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/operation_handler.h"
#include "runtime/bytes.h"

namespace kyv::ops {

class KyvdRemoteSessionOperationHandler : public proto::KyvpSessionOperationHandler {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdRemoteSessionOperationHandler";

    // The client's handler. `properties.app_type` already holds the operation code. An operand longer than one
    // Request can carry is refused before (max_operand_bytes). An operation with a sequence number (`opseq`) runs
    // beside others on a session that is already established, and its Request names it.
    KyvdRemoteSessionOperationHandler(proto::KyvpSessionProperties& properties, std::vector<std::wstring> operands,
                                      std::uint32_t option_word, std::uint16_t opseq = 0);

    void set_string_converter(const KyvdStringConverter* converter) noexcept { converter_ = converter; }
    // How the Request carries the operands, and the operation's own bodies that it adds.
    void set_request_form(RequestForm form,
                          std::function<void(proto::msg::KyvpRequestMessage&, const KyvdStringConverter&)> bodies) {
        form_ = form;
        bodies_ = std::move(bodies);
    }
    const KyvdStringConverter* string_converter() const noexcept { return converter_; }
    // The destination operand of an operation that has one (RequestForm::destination_and_sources).
    void set_destination(std::wstring destination) { destination_ = std::move(destination); }
    const std::wstring& destination() const noexcept { return destination_; }
    // The operation's name in the log ("rename").
    void set_operation_name(std::wstring name) { operation_label_ = std::move(name); }
    // The class that owns the handler's log lines and exceptions; `request_steps`: the lines that open and close
    // building the Request and the one of its Response are written too.
    void set_log_owner(std::wstring owner, bool request_steps) {
        owner_ = std::move(owner);
        logs_request_steps_ = request_steps;
    }
    // Each operand is logged as it goes into the Request.
    void set_logs_each_target(bool on) noexcept { logs_each_target_ = on; }
    // What the operands are called in the notice that the rest of them follow in trailing Requests ("target",
    // "source"; empty: plain "paths").
    void set_operand_word(std::wstring word) { operand_word_ = std::move(word); }
    // The Request's operation indicator carries the operation code (sequence number 0).
    void set_names_operation(bool names) noexcept { names_operation_ = names; }
    const std::vector<std::wstring>& operands() const noexcept { return operands_; }
    RequestForm request_form() const noexcept { return form_; }
    // The word as the server is to see it, once the Welcome told which server it is.
    void set_option_word(std::uint32_t word) noexcept { option_word_ = word; }

    // The operation's Request: with a sequence number, its header and an OperationIndicator name the operation
    // and, where the server reads it, an OperationOptions body carries the option word. One operand as the
    // Destination body; several in a DestinationList, as many as fit, the list flagged complete when all did. Several
    // operands against a server without lists: KyvpException with 0xBFF8. With a destination operand: the destination
    // in the Destination body (one past 16 bits of length is a KyvpException, never cut) and as many operands as fit in
    // a Source list. The server's features are those of the peer version that the session handler holds; while the
    // session does not yet allow operation content the Request is left as it is. No session handler:
    // IvraIllegalStateException.
    void fill_request(proto::msg::KyvpMessage& request);
    // The Request went out. A second one: IvraIllegalStateException.
    void request_sent();
    // The server's Response to it, with its abort reason; a second one: IvraIllegalStateException. Once the Request
    // went out and its Response is in, whichever comes last, the operation counts as negotiated. With a destination
    // operand, a Request that carried no operand or an empty destination fails the operation.
    void response_received(const proto::msg::KyvpMessage& response);

    // The operation's own negotiation (class 2): its Request until it is filled, the Request sent, then the
    // server's Response to it.
    bool has_next_msg(std::uint32_t msg_class) const override { return msg_class == 2 && !request_filled_; }
    void on_next_msg(proto::msg::KyvpMessage& message, std::uint32_t msg_class) override;
    void on_msg_completed(const proto::msg::KyvpMessage& message, std::uint32_t msg_class) override;
    void on_msg_notified(const proto::msg::KyvpMessage& message, std::uint32_t msg_class) override;

    std::uint32_t option_word() const noexcept { return option_word_; }
    std::size_t operand_count() const noexcept { return operands_.size(); }
    bool targets_complete() const noexcept { return pending_.empty(); }
    // The operands that did not fit into the Request, in order; none at the end.
    std::optional<std::wstring> next_operand();
    bool has_next_operand() const noexcept { return !pending_.empty(); }
    std::uint8_t server_version() const noexcept;

  private:
    void fill_operands(proto::msg::KyvpRequestMessage& request);
    using AddPath = void (proto::msg::KyvpRequestMessage::*)(ivra::ByteView);
    using SetComplete = void (proto::msg::KyvpRequestMessage::*)();
    // The operands into the Request's list through `add`, `complete` once all are in.
    void fill_list(proto::msg::KyvpRequestMessage& request, AddPath add, SetComplete complete);
    // The outcome, once the Request went out and its Response is in.
    void settle();

    proto::KyvpSessionProperties& session_;
    std::vector<std::wstring> operands_;
    std::deque<std::wstring> pending_;
    std::uint32_t option_word_;
    const KyvdStringConverter* converter_ = nullptr;
    bool request_filled_ = false;
    // Guards the three below: on a running session the send is reported on the sender's thread, the Response on
    // the receiver's.
    std::mutex mutex_;
    bool request_sent_ = false;
    std::optional<std::uint16_t> response_reason_;
    bool settled_ = false;
    std::wstring owner_ = std::wstring(class_name);
    bool logs_request_steps_ = false;
    bool logs_each_target_ = false;
    RequestForm form_ = RequestForm::destination_or_list;
    std::function<void(proto::msg::KyvpRequestMessage&, const KyvdStringConverter&)> bodies_;
    std::wstring destination_;
    std::wstring operation_label_;
    std::wstring operand_word_ = L"target";
    bool names_operation_ = false;
    bool has_input_ = false;  // a source went into the Request (RequestForm::destination_and_sources)
};

// Holds the view ahead of the generic base, which keeps a reference to it.
struct KyvdRemoteHookSessionHolder {
    explicit KyvdRemoteHookSessionHolder(KyvdRemoteSessionOperationHandler& handler);
    driver::transfer::session::KyvdHookSessionView view;
};

class KyvdRemoteNegotiationIntercepter : private KyvdRemoteHookSessionHolder,
                                         public KyvdSessionNegotiationIntercepter,
                                         public proto::KyvpNegotiationHooks {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter";

    // `label` names the operation in the version override's log ("sess::intercepter::remove").
    KyvdRemoteNegotiationIntercepter(KyvdRemoteSessionOperationHandler& handler, const KyvnInitiatorProperties& node,
                                     std::wstring label);
    // The operation's own reading of the server after the Welcome, in place of the common feature rule. The
    // word it returns goes into the Hello, less `local_bits`.
    void set_after_welcome(decltype(ClientOperation::after_welcome) adjust, std::uint32_t local_bits) {
        after_welcome_ = std::move(adjust);
        local_bits_ = local_bits;
    }
    // Under the common rule, whether two operands or more keep the DestinationList (ClientOperation).
    void set_lists_need_feature(bool needed) noexcept { lists_need_feature_ = needed; }

    void on_next_msg(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                     bool op_param_exchange) override;
    void on_complete(proto::KyvpSessionProperties&, std::uint32_t, proto::msg::KyvpMessage&, bool) override;
    void on_completed(proto::KyvpSessionProperties&, std::uint32_t, proto::msg::KyvpMessage&, bool) override;
    void on_notify(proto::KyvpSessionProperties&, std::uint32_t, proto::msg::KyvpMessage&, bool) override;
    void on_notified(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                     bool op_param_exchange) override;

  protected:
    void on_next_msg_after_welcome_override_proto_ver(const KyvdNegotiationMessage& message) override;

  private:
    KyvdRemoteSessionOperationHandler& handler_;
    std::wstring label_;
    bool single_target_;
    bool lists_need_feature_ = false;
    decltype(ClientOperation::after_welcome) after_welcome_;
    std::uint32_t local_bits_ = 0;
};

}  // namespace kyv::ops
