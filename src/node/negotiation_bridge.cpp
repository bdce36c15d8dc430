#include "node/negotiation_bridge.h"

#include "base/terminal_logger.h"
#include "driver/transfer/session/transfer_negotiation.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/msg/message.h"
#include "runtime/exception.h"

namespace kyv {

namespace {

proto::BodyChain* bodies_of(proto::msg::KyvpMessage* message) {
    return message != nullptr ? message->bodies() : nullptr;
}

}  // namespace

KyvnNegotiationBridge::KyvnNegotiationBridge(proto::KyvpSessionProperties& properties,
                                             const KyvnInitiatorProperties& node,
                                             driver::transfer::session::KyvdTransferSessionOperationHandler& op_handler)
    : properties_(properties), app_attribute_1_(node.app_attribute_1), op_handler_(op_handler) {}

template <class Hook>
void KyvnNegotiationBridge::around(proto::msg::KyvpMessage& message, Hook&& hook) {
    message_ = &message;
    struct Reset {
        proto::msg::KyvpMessage*& m;
        ~Reset() { m = nullptr; }
    } reset{message_};
    if (target_ != nullptr) hook(*target_);
}

#define KYVN_FORWARD_HOOK(name)                                                                                      \
    void KyvnNegotiationBridge::name(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, \
                                     bool x) {                                                                       \
        around(m, [&](auto& target) { target.name(p, bit, m, x); });                                                 \
    }
KYVN_FORWARD_HOOK(on_next_msg)
KYVN_FORWARD_HOOK(on_complete)
KYVN_FORWARD_HOOK(on_completed)
KYVN_FORWARD_HOOK(on_fail)
KYVN_FORWARD_HOOK(on_failed)
KYVN_FORWARD_HOOK(on_notify)
KYVN_FORWARD_HOOK(on_notified)
#undef KYVN_FORWARD_HOOK

std::optional<ivra::Bytes> KyvnNegotiationBridge::user_name_transfer_form() const {
    if (!properties_.username_bytes || properties_.username_bytes->get_length() == 0) return std::nullopt;
    const auto view = properties_.username_bytes->view();
    return ivra::Bytes(view.begin(), view.end());
}

std::uint8_t KyvnNegotiationBridge::hello_version() const {
    return message_ != nullptr ? message_->header.version : 0;
}

void KyvnNegotiationBridge::rewrite_hello_version(std::uint8_t version) {
    if (message_ != nullptr) message_->header.version = version;
}

void KyvnNegotiationBridge::announce_version_in_hello_extension(std::uint8_t version) {
    if (auto* chain = bodies_of(message_)) proto::msg::body_of<proto::ProtocolVersionBody>(*chain).set_version(version);
}

std::vector<KyvdAppAttribute> KyvnNegotiationBridge::local_app_attributes() const {
    if (app_attribute_1_.empty()) return {};
    return {KyvdAppAttribute{.id = proto::attribute_application_name, .value = app_attribute_1_}};
}

void KyvnNegotiationBridge::add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) {
    auto* chain = bodies_of(message_);
    if (chain == nullptr) return;
    proto::ApplicationAttributeBody body;
    body.id = attribute.id;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ivra::Bytes>) {
                body.set_value_as_string(v);
            } else if constexpr (std::is_same_v<V, std::uint8_t>) {
                body.set_value_as_uint8(v);
            } else if constexpr (std::is_same_v<V, std::uint16_t>) {
                body.set_value_as_uint16(v);
            } else if constexpr (std::is_same_v<V, std::uint32_t>) {
                body.set_value_as_uint32(v);
            } else {
                body.set_value_as_uint64(v);
            }
        },
        attribute.value);
    chain->push_back(std::move(body));
}

std::vector<KyvdWireAppAttribute> KyvnNegotiationBridge::received_app_attributes() const {
    std::vector<KyvdWireAppAttribute> out;
    const auto* chain = bodies_of(message_);
    if (chain == nullptr) return out;
    for (const auto* body : proto::find_bodies<proto::ApplicationAttributeBody>(*chain)) {
        KyvdWireAppAttribute a{.id = body->id};
        switch (static_cast<proto::AttributeType>(body->value_type)) {
            case proto::AttributeType::string: {
                const auto v = body->get_string_value();
                a.value = ivra::Bytes(v.begin(), v.end());
                break;
            }
            case proto::AttributeType::uint8:
                a.value = body->get_value_as_uint8();
                break;
            case proto::AttributeType::uint16:
                a.value = body->get_value_as_uint16();
                break;
            case proto::AttributeType::uint32:
                a.value = body->get_value_as_uint32();
                break;
            case proto::AttributeType::uint64:
                a.value = body->get_value_as_uint64();
                break;
            default:
                continue;
        }
        out.push_back(std::move(a));
    }
    return out;
}

void KyvnNegotiationBridge::add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value,
                                                   bool replace) {
    for (auto& a : peer_attributes_) {
        if (a.id != id) continue;
        if (!replace || !std::holds_alternative<std::wstring>(value)) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The attribute is already given.");
        }
        a.value = value;
        return;
    }
    peer_attributes_.push_back({.id = id, .value = value});
}

std::optional<std::wstring> KyvnNegotiationBridge::ask_user_name(const std::wstring& host) {
    if (!properties_.username_handler) return std::nullopt;
    return properties_.username_handler(host);
}

void KyvnNegotiationBridge::set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) {
    properties_.username = name;
    properties_.username_bytes = proto::KyvpString(
        static_cast<std::uint16_t>(std::min<std::size_t>(transfer_form.size(), 0xFFFF)), transfer_form.data());
}

void KyvnNegotiationBridge::set_credentials(const ivra::SecretText& password, const std::wstring& /*search_dir*/,
                                            const std::vector<std::wstring>& /*identity_files*/,
                                            const std::wstring& /*ident_select*/) {
    // The identity files reach the login through its own settings; a password given in advance waits here.
    if (!password.empty()) properties_.passphrase = password;
}

void KyvnNegotiationBridge::attach_string_converter(const KyvdStringConverter& converter) {
    converter_ = &converter;
    op_handler_.set_string_converter(&converter);
}

void KyvnNegotiationBridge::print_error_notice(std::wstring_view text) {
    KyvTerminalLogger::print_text(true, text);
}

}  // namespace kyv
