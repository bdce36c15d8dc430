#include "ops/framework/op_negotiation.h"

#include <cstdio>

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

constexpr std::wstring_view owner = KyvdRemoteSessionOperationHandler::class_name;
constexpr std::wstring_view base_owner = KyvdSessionNegotiationIntercepter::class_name;
constexpr std::uint8_t role_responder = 2;

std::uint8_t kind_of(const KyvpMessage& message) {
    return message.header.type & 0x7F;
}

KyvdNegotiationMessage view_of(const KyvpMessage& message) {
    KyvdNegotiationMessage view{.type_word = static_cast<std::uint32_t>(message.header.type) << 24};
    switch (kind_of(message)) {
        case 0x01:
            view.kind = KyvdNegotiationMessage::Kind::welcome;
            break;
        case 0x02:
            view.kind = KyvdNegotiationMessage::Kind::hello;
            break;
        case 0x03:
            view.kind = KyvdNegotiationMessage::Kind::request;
            break;
        case 0x21:
            view.kind = KyvdNegotiationMessage::Kind::response;
            break;
        default:
            break;
    }
    return view;
}

void log_step(const wchar_t* format, std::uint32_t step, const KyvpMessage& message, bool op) {
    ivra::log_debug(base_owner, format, static_cast<int>(step), unsigned{kind_of(message)}, int{op});
}

}  // namespace

// ---- the operation handler -----------------------------------------------------------------------------------

KyvdRemoteSessionOperationHandler::KyvdRemoteSessionOperationHandler(proto::KyvpSessionProperties& properties,
                                                                     std::vector<std::wstring> operands,
                                                                     std::uint32_t option_word)
    : KyvpSessionOperationHandler(role_responder, properties),
      session_(properties),
      operands_(std::move(operands)),
      option_word_(option_word) {}

std::uint8_t KyvdRemoteSessionOperationHandler::server_version() const noexcept {
    return session_.peer_proto_ver;
}

void KyvdRemoteSessionOperationHandler::fill_request(KyvpMessage& message) {
    auto* request = message.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr) throw KyvpException(std::wstring(owner), L"Not a request message.", Reason::none);
    if (request_filled_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The request is completed.");
    if (converter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter.");
    if (form_ == RequestForm::none) {
        request_filled_ = true;
        return;
    }
    if (operands_.empty() && form_ != RequestForm::list)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No target.");
    request_filled_ = true;
    if (bodies_) bodies_(*request, *converter_);
    if (form_ == RequestForm::destination_and_sources) {
        // The sequence number is 0: the indicator carries the operation code alone.
        if (names_operation_) request->set_op_type(session_.app_type);
        const wire::WirePath destination = wire::to_wire_path(destination_, *converter_);
        // The length travels in 16 bits: a longer destination would name another path.
        if (destination.bytes.size() > 0xFFFF)
            throw KyvpException(std::wstring(owner), L"The destination path is too long.", Reason::none);
        request->set_destination_path(destination.bytes);
        auto& sources = proto::msg::body_of<proto::SourceBody>(request->bodies);
        fill_list(sources);
        has_input_ = !sources.paths.empty() && !destination_.empty();
        return;
    }
    if (operands_.size() == 1 && form_ == RequestForm::destination_or_list) {
        const wire::WirePath path = wire::to_wire_path(operands_.front(), *converter_);
        request->set_destination_path(path.bytes);
        return;
    }
    // Several operands in one DestinationList need the feature where a single one would take a Destination body.
    if (operands_.size() > 1 && form_ == RequestForm::destination_or_list &&
        !is_feature_supported(Feature::destination_list, server_version()))
        throw KyvpException(std::wstring(owner), L"Feature is incompatible with the server.",
                            Reason::feature_incompatible);
    fill_list(proto::msg::body_of<proto::DestinationListBody>(request->bodies));
}

// As many operands as the list takes, flagged complete when all did; the rest wait for trailing Requests.
template <class List>
void KyvdRemoteSessionOperationHandler::fill_list(List& list) {
    std::size_t i = 0;
    for (; i < operands_.size(); ++i) {
        ivra::log_debug(owner, L"on_next_req_msg target %ls", operands_[i].c_str());
        if (operands_[i].empty()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"An empty target.");
        const wire::WirePath path = wire::to_wire_path(operands_[i], *converter_);
        try {
            list.add_path(path.bytes);
        } catch (const KyvpStructException&) {
            // An operand list that overflows into trailing Requests needs a server that reads them.
            if (form_ == RequestForm::list && !is_feature_supported(Feature::trailing_requests, server_version()))
                throw KyvpException(std::wstring(owner), L"Feature is incompatible with the server.",
                                    Reason::feature_incompatible);
            ivra::log_info(owner,
                           L"A size of %ls paths might be over limitation each message. Remaining paths will be sent "
                           L"on other trailing messages during operation.",
                           form_ == RequestForm::destination_and_sources ? L"source" : L"target");
            break;
        }
    }
    for (std::size_t j = i; j < operands_.size(); ++j) pending_.push_back(operands_[j]);
    if (pending_.empty()) list.flags |= List::flag_complete;
}

void KyvdRemoteSessionOperationHandler::response_received(const KyvpMessage& response) {
    const std::uint16_t reason = response.get_abort_reason().value_or(0);
    if (reason == 0 && form_ == RequestForm::destination_and_sources && !has_input_) {
        ivra::log_info(owner, L"No available input was set for %ls.", operation_label_.c_str());
        on_negotiated(false, 0);
        return;
    }
    if (reason != 0) {
        ivra::log_debug(L"_kyv::proto::KyvpSessionOperationHandler",
                        L"on_negotiated op_info_exchange failed (reason=%04X).", unsigned{reason});
    }
    on_negotiated(reason == 0, reason);
}

std::optional<std::wstring> KyvdRemoteSessionOperationHandler::next_operand() {
    if (pending_.empty()) return std::nullopt;
    std::wstring next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

// ---- the session view ----------------------------------------------------------------------------------------

proto::KyvpSessionProperties& KyvdRemoteHookSessionView::props() const {
    if (props_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(base_owner), L"No session properties.");
    return *props_;
}

std::uint16_t KyvdRemoteHookSessionView::transfer_code_page() const {
    return props().transport_encoding;
}

std::optional<ivra::Bytes> KyvdRemoteHookSessionView::user_name_transfer_form() const {
    const auto& bytes = props().username_bytes;
    if (!bytes || bytes->get_length() == 0) return std::nullopt;
    const ivra::ByteView view = bytes->view();
    return ivra::Bytes(view.begin(), view.end());
}

void KyvdRemoteHookSessionView::set_user_name_from_peer(const std::wstring& name) {
    props().username = name;
}
std::uint8_t KyvdRemoteHookSessionView::peer_version() const {
    return props().peer_proto_ver;
}
bool KyvdRemoteHookSessionView::authentication_required() const {
    return props().auth_required != 0;
}
std::wstring KyvdRemoteHookSessionView::host() const {
    return props().host;
}
std::uint8_t KyvdRemoteHookSessionView::hello_version() const {
    return message_ != nullptr ? message_->header.version : proto::protocol_version_current;
}
void KyvdRemoteHookSessionView::rewrite_hello_version(std::uint8_t version) {
    if (message_ != nullptr) message_->header.version = version;
}
void KyvdRemoteHookSessionView::announce_version_in_hello_extension(std::uint8_t version) {
    if (message_ == nullptr) return;
    if (auto* hello = message_->get<proto::msg::KyvpHelloMessage>()) hello->override_proto_ver(version);
}

void KyvdRemoteHookSessionView::add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) {
    if (message_ == nullptr || message_->bodies() == nullptr) return;
    proto::ApplicationAttributeBody body{.id = attribute.id};
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ivra::Bytes>)
                body.set_value_as_string(value);
            else if constexpr (std::is_same_v<T, std::uint8_t>)
                body.set_value_as_uint8(value);
            else if constexpr (std::is_same_v<T, std::uint16_t>)
                body.set_value_as_uint16(value);
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                body.set_value_as_uint32(value);
            else
                body.set_value_as_uint64(value);
        },
        attribute.value);
    message_->bodies()->emplace_back(std::move(body));
}

std::vector<KyvdWireAppAttribute> KyvdRemoteHookSessionView::received_app_attributes() const {
    std::vector<KyvdWireAppAttribute> out;
    if (message_ == nullptr || message_->bodies() == nullptr) return out;
    for (const proto::Body& b : *message_->bodies()) {
        const auto* body = std::get_if<proto::ApplicationAttributeBody>(&b);
        if (body == nullptr) continue;
        KyvdWireAppAttribute attribute{.id = body->id};
        const ivra::Bytes& v = body->value;
        std::uint64_t n = 0;
        for (std::uint8_t byte : v) n = n << 8 | byte;
        switch (v.size()) {
            case 1:
                attribute.value = static_cast<std::uint8_t>(n);
                break;
            case 2:
                attribute.value = static_cast<std::uint16_t>(n);
                break;
            case 4:
                attribute.value = static_cast<std::uint32_t>(n);
                break;
            case 8:
                attribute.value = n;
                break;
            default:
                attribute.value = v;
                break;
        }
        if (body->value_type == 1) attribute.value = v;
        out.push_back(std::move(attribute));
    }
    return out;
}

void KyvdRemoteHookSessionView::add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value,
                                                       bool replace) {
    for (auto& [known, v] : peer_) {
        if (known != id) continue;
        if (!replace && std::holds_alternative<std::wstring>(value))
            throw ivra::IvraIllegalStateException(L"_kyv::proto::KyvpApplicationAttributes",
                                                  L"The attribute is set already.");
        v = value;
        return;
    }
    peer_.emplace_back(id, value);
}

std::optional<std::wstring> KyvdRemoteHookSessionView::ask_user_name(const std::wstring& host) {
    const auto& ask = props().username_handler;
    return ask ? ask(host) : std::nullopt;
}

void KyvdRemoteHookSessionView::set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) {
    props().username = name;
    props().username_bytes = proto::KyvpString(static_cast<std::uint16_t>(transfer_form.size()), transfer_form.data());
}

void KyvdRemoteHookSessionView::set_credentials(const ivra::SecretText& password, const std::wstring&,
                                                const std::vector<std::wstring>& identity_files, const std::wstring&) {
    props().passphrase = password;
    if (!identity_files.empty()) props().key_file = identity_files.front();
}

void KyvdRemoteHookSessionView::attach_string_converter(const KyvdStringConverter& converter) {
    handler_.set_string_converter(&converter);
}

void KyvdRemoteHookSessionView::print_error_notice(std::wstring_view text) {
    std::fwprintf(stderr, L"%ls\n", std::wstring(text).c_str());
    std::fflush(stderr);
}

// ---- the intercepter -----------------------------------------------------------------------------------------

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
        if (single_target_) add_feature_unsupported(drop, Feature::destination_list, server_ver);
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
    const KyvdNegotiationMessage v = view_of(message);
    KyvdSessionNegotiationIntercepter::on_next_msg(step, &v, op);
    if (string_converter() != nullptr) handler_.set_string_converter(string_converter());
    if (op && step == 4 && kind_of(message) == 0x03) handler_.fill_request(message);
}

void KyvdRemoteNegotiationIntercepter::on_complete(proto::KyvpSessionProperties&, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    log_step(L"on_complete %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdRemoteNegotiationIntercepter::on_completed(proto::KyvpSessionProperties&, std::uint32_t step,
                                                    KyvpMessage& message, bool op) {
    log_step(L"on_completed %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdRemoteNegotiationIntercepter::on_notify(proto::KyvpSessionProperties&, std::uint32_t step,
                                                 KyvpMessage& message, bool op) {
    log_step(L"on_notify %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdRemoteNegotiationIntercepter::on_notified(proto::KyvpSessionProperties& props, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    view.bind(&props, &message);
    const KyvdNegotiationMessage v = view_of(message);
    KyvdSessionNegotiationIntercepter::on_notified(step, &v, op);
    if (string_converter() != nullptr) handler_.set_string_converter(string_converter());
    if (op && step == 16 && kind_of(message) == 0x21) handler_.response_received(message);
}

}  // namespace kyv::ops
