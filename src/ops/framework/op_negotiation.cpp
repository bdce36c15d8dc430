#include "ops/framework/op_negotiation.h"

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/wire_path.h"
#include "proto/session/session_properties.h"
#include "proto/struct/exception.h"
#include "proto/struct/operation_bodies.h"
#include "runtime/log.h"

namespace kyv::ops {

using proto::msg::KyvpMessage;
namespace wire = driver::transfer::session;

namespace {

constexpr std::wstring_view base_owner = KyvdSessionNegotiationIntercepter::class_name;
constexpr std::uint8_t role_responder = 2;

void log_step(const wchar_t* format, std::uint32_t step, const KyvpMessage& message, bool op) {
    ivra::log_debug(base_owner, format, static_cast<int>(step), unsigned{wire::negotiation_kind_of(message)}, int{op});
}

}  // namespace

// ---- the operation handler -----------------------------------------------------------------------------------

KyvdRemoteSessionOperationHandler::KyvdRemoteSessionOperationHandler(proto::KyvpSessionProperties& properties,
                                                                     std::vector<std::wstring> operands,
                                                                     std::uint32_t option_word, std::uint16_t opseq)
    : KyvpSessionOperationHandler(role_responder, properties, opseq),
      session_(properties),
      operands_(std::move(operands)),
      option_word_(option_word) {}

std::uint8_t KyvdRemoteSessionOperationHandler::server_version() const noexcept {
    return session_.peer_proto_ver;
}

void KyvdRemoteSessionOperationHandler::fill_request(KyvpMessage& message) {
    auto* request = message.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr) throw KyvpException(owner_, L"Not a request message.", Reason::none);
    if (request_filled_) throw ivra::IvraIllegalStateException(owner_, L"The request is completed.");
    if (logs_request_steps_) ivra::log_debug(owner_, L"on_next_req_msg ...");
    // Before the session allows operation content the Request carries none; a later Request takes the operands.
    if (!is_session_established()) return;
    if (has_opseq()) name_in_request(message, option_word_);
    fill_operands(*request);
    // An operation that already holds a reason of its own tells it, unless the Request carries one.
    if (get_abort_reason() != 0 && message.get_abort_reason().value_or(0) == 0) {
        message.set_abort_reason(get_abort_reason());
    }
    if (logs_request_steps_) ivra::log_debug(owner_, L"on_next_req_msg done.");
}

void KyvdRemoteSessionOperationHandler::request_sent() {
    {
        std::lock_guard lock(mutex_);
        if (request_sent_) throw ivra::IvraIllegalStateException(owner_, L"The request was already sent.");
        request_sent_ = true;
    }
    ivra::log_debug(owner_, L"on_req_msg_completed ...");
    settle();
}

void KyvdRemoteSessionOperationHandler::fill_operands(proto::msg::KyvpRequestMessage& request) {
    if (converter_ == nullptr) throw ivra::IvraIllegalStateException(owner_, L"No string converter.");
    if (form_ == RequestForm::none) {
        request_filled_ = true;
        return;
    }
    if (operands_.empty() && form_ != RequestForm::list) throw ivra::IvraIllegalStateException(owner_, L"No target.");
    request_filled_ = true;
    if (bodies_) bodies_(request, *converter_);
    if (form_ == RequestForm::destination_and_sources) {
        // The sequence number is 0: the indicator carries the operation code alone.
        if (names_operation_) request.set_op_type(session_.app_type);
        const wire::WirePath destination = wire::to_wire_path(destination_, *converter_);
        // The length travels in 16 bits: a longer destination would name another path.
        if (destination.bytes.size() > 0xFFFF)
            throw KyvpException(owner_, L"The destination path is too long.", Reason::none);
        request.set_destination_path(destination.bytes);
        fill_list(request, &proto::msg::KyvpRequestMessage::add_source_path,
                  &proto::msg::KyvpRequestMessage::set_sources_supplied);
        const auto* sources = proto::find_body<proto::SourceBody>(request.bodies);
        has_input_ = sources != nullptr && !sources->paths.empty() && !destination_.empty();
        return;
    }
    if (operands_.size() == 1 && form_ == RequestForm::destination_or_list) {
        const wire::WirePath path = wire::to_wire_path(operands_.front(), *converter_);
        request.set_destination_path(path.bytes);
        return;
    }
    // Several operands in one DestinationList need the feature where a single one would take a Destination body.
    if (operands_.size() > 1 && form_ == RequestForm::destination_or_list &&
        !is_feature_supported(Feature::destination_list, get_peer_proto_ver()))
        throw KyvpException(owner_, L"Feature is incompatible with the server.", Reason::feature_incompatible);
    fill_list(request, &proto::msg::KyvpRequestMessage::add_destination_path,
              &proto::msg::KyvpRequestMessage::set_destination_complete);
}

// As many operands as the list takes, flagged complete when all did; the rest wait for trailing Requests.
void KyvdRemoteSessionOperationHandler::fill_list(proto::msg::KyvpRequestMessage& request, AddPath add,
                                                  SetComplete complete) {
    std::size_t i = 0;
    for (; i < operands_.size(); ++i) {
        if (logs_each_target_) ivra::log_debug(owner_, L"on_next_req_msg target %ls", operands_[i].c_str());
        if (operands_[i].empty()) throw ivra::IvraIllegalStateException(owner_, L"An empty target.");
        const wire::WirePath path = wire::to_wire_path(operands_[i], *converter_);
        try {
            (request.*add)(path.bytes);
        } catch (const KyvpMessageException&) {
            // An operand list that overflows into trailing Requests needs a server that reads them.
            if (form_ == RequestForm::list && !is_feature_supported(Feature::trailing_requests, get_peer_proto_ver()))
                throw KyvpException(owner_, L"Feature is incompatible with the server.", Reason::feature_incompatible);
            if (operand_word_.empty()) {
                ivra::log_info(owner_,
                               L"A size of paths might be over limitation each message. Remaining paths will be sent "
                               L"on other trailing messages during operation.");
            } else {
                ivra::log_info(owner_,
                               L"A size of %ls paths might be over limitation each message. Remaining paths will be "
                               L"sent on other trailing messages during operation.",
                               operand_word_);
            }
            break;
        }
    }
    // An empty operand left for a trailing Request fails this one just the same: no operand leaves before it.
    for (std::size_t j = i; j < operands_.size(); ++j) {
        if (operands_[j].empty()) throw ivra::IvraIllegalStateException(owner_, L"An empty target.");
    }
    for (std::size_t j = i; j < operands_.size(); ++j) pending_.push_back(operands_[j]);
    if (pending_.empty()) (request.*complete)();
}

void KyvdRemoteSessionOperationHandler::response_received(const KyvpMessage& response) {
    if (logs_request_steps_) ivra::log_debug(owner_, L"resp_msg_on_nogified ...");
    {
        std::lock_guard lock(mutex_);
        if (response_reason_) throw ivra::IvraIllegalStateException(owner_, L"The response was already received.");
        response_reason_ = response.get_abort_reason().value_or(0);
    }
    settle();
}

void KyvdRemoteSessionOperationHandler::settle() {
    std::uint16_t reason = 0;
    {
        std::lock_guard lock(mutex_);
        if (!request_sent_ || !response_reason_ || settled_) return;
        settled_ = true;
        reason = *response_reason_;
    }
    if (reason == 0 && form_ == RequestForm::destination_and_sources && !has_input_) {
        ivra::log_info(owner_, L"No available input was set for %ls.", operation_label_.c_str());
        on_negotiated(false, 0);
        return;
    }
    if (reason != 0) {
        ivra::log_debug(L"_kyv::proto::KyvpSessionOperationHandler",
                        L"on_negotiated op_info_exchange failed (reason=%04X).", unsigned{reason});
    }
    on_negotiated(reason == 0, reason);
}

void KyvdRemoteSessionOperationHandler::on_next_msg(KyvpMessage& message, std::uint32_t msg_class) {
    if (msg_class == 2) fill_request(message);
}

void KyvdRemoteSessionOperationHandler::on_msg_completed(const KyvpMessage& message, std::uint32_t msg_class) {
    if (msg_class == 2 && message.get<proto::msg::KyvpRequestMessage>() != nullptr) request_sent();
}

void KyvdRemoteSessionOperationHandler::on_msg_notified(const KyvpMessage& message, std::uint32_t msg_class) {
    if (msg_class == 2 && message.get<proto::msg::KyvpResponseMessage>() != nullptr) response_received(message);
}

std::optional<std::wstring> KyvdRemoteSessionOperationHandler::next_operand() {
    if (pending_.empty()) return std::nullopt;
    std::wstring next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

// ---- the intercepter -----------------------------------------------------------------------------------------

KyvdRemoteHookSessionHolder::KyvdRemoteHookSessionHolder(KyvdRemoteSessionOperationHandler& handler)
    : view(base_owner, [&handler](const KyvdStringConverter& converter) { handler.set_string_converter(&converter); }) {
}

KyvdRemoteNegotiationIntercepter::KyvdRemoteNegotiationIntercepter(KyvdRemoteSessionOperationHandler& handler,
                                                                   const KyvnInitiatorProperties& node,
                                                                   std::wstring label)
    : KyvdRemoteHookSessionHolder(handler),
      KyvdSessionNegotiationIntercepter(view, node, false),
      handler_(handler),
      label_(std::move(label)),
      single_target_(handler.operand_count() < 2) {}

void KyvdRemoteNegotiationIntercepter::on_next_msg_after_welcome_override_proto_ver(const KyvdNegotiationMessage&) {
    ivra::log_debug(base_owner, L"on_next_msg_after_welcome_override_proto_ver ...");
    proto::KyvpSessionProperties* props = view.properties();
    if (props == nullptr) throw ivra::IvraIllegalStateException(std::wstring(base_owner), L"No session properties.");
    const std::uint8_t server_ver = props->peer_proto_ver;
    FeatureSet drop;
    if (after_welcome_) {
        const WelcomeAdjustment adjusted = after_welcome_(handler_.option_word(), handler_.operands(), server_ver);
        for (Feature f : adjusted.features) add_feature_unsupported(drop, f, server_ver);
        if (adjusted.option_word != handler_.option_word()) {
            // The word travels in the Hello, which is built already.
            const std::uint32_t sent = adjusted.option_word & ~local_bits_;
            props->sess_opts = (props->sess_opts & ~(handler_.option_word() & ~local_bits_)) | sent;
            if (auto* hello = view.message() != nullptr ? view.message()->get<proto::msg::KyvpHelloMessage>() : nullptr)
                hello->options = (hello->options & ~(handler_.option_word() & ~local_bits_)) | sent;
            handler_.set_option_word(adjusted.option_word);
        }
    } else {
        for (Feature f : common_droppable_features) add_feature_unsupported(drop, f, server_ver);
        if (single_target_ || !lists_need_feature_)
            add_feature_unsupported(drop, Feature::destination_list, server_ver);
        for (Feature f :
             {Feature::transfer_without_content, Feature::ahead_listing, Feature::symlink_keep_target_relative,
              Feature::dereferenced_source, Feature::no_dead_symlinks})
            add_feature_unsupported(drop, f, server_ver);
    }
    KyvdSessionNegotiationIntercepter::on_next_msg_after_welcome_override_proto_ver(label_, drop);
    ivra::log_debug(base_owner,
                    L"on_next_msg_after_welcome_override_proto_ver done (serv_proto_ver=%u.%u, num_to_remove=%zu).",
                    unsigned{server_ver} >> 3, unsigned{server_ver} & 7u, drop.size());
}

void KyvdRemoteNegotiationIntercepter::on_next_msg(proto::KyvpSessionProperties& props, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    view.bind(&props, &message);
    const KyvdNegotiationMessage v = wire::negotiation_view_of(message);
    KyvdSessionNegotiationIntercepter::on_next_msg(step, &v, op);
    if (string_converter() != nullptr) handler_.set_string_converter(string_converter());
    if (op && step == 4 && wire::negotiation_kind_of(message) == 0x03) handler_.on_next_msg(message, 2);
}

void KyvdRemoteNegotiationIntercepter::on_complete(proto::KyvpSessionProperties&, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    log_step(L"on_complete %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdRemoteNegotiationIntercepter::on_completed(proto::KyvpSessionProperties&, std::uint32_t step,
                                                    KyvpMessage& message, bool op) {
    log_step(L"on_completed %d, msg=%u, op_param_exchange=%d.", step, message, op);
    if (op && step == 8 && wire::negotiation_kind_of(message) == 0x03) handler_.on_msg_completed(message, 2);
}

void KyvdRemoteNegotiationIntercepter::on_notify(proto::KyvpSessionProperties&, std::uint32_t step,
                                                 KyvpMessage& message, bool op) {
    log_step(L"on_notify %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdRemoteNegotiationIntercepter::on_notified(proto::KyvpSessionProperties& props, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    view.bind(&props, &message);
    const KyvdNegotiationMessage v = wire::negotiation_view_of(message);
    KyvdSessionNegotiationIntercepter::on_notified(step, &v, op);
    if (string_converter() != nullptr) handler_.set_string_converter(string_converter());
    if (op && step == 16 && wire::negotiation_kind_of(message) == 0x21) handler_.on_msg_notified(message, 2);
}

}  // namespace kyv::ops
