#include "driver/transfer/session/hook_session_view.h"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "base/interaction_events.h"
#include "proto/msg/message.h"
#include "proto/session/session_properties.h"
#include "proto/struct/application_attribute.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer::session {

std::uint8_t negotiation_kind_of(const proto::msg::KyvpMessage& message) {
    return message.header.type & 0x7F;
}

KyvdNegotiationMessage negotiation_view_of(const proto::msg::KyvpMessage& message) {
    namespace kind = proto::msg::kind;
    KyvdNegotiationMessage view{.type_word = static_cast<std::uint32_t>(message.header.type) << 24};
    switch (negotiation_kind_of(message)) {
        case kind::welcome:
            view.kind = KyvdNegotiationMessage::Kind::welcome;
            break;
        case kind::hello:
            view.kind = KyvdNegotiationMessage::Kind::hello;
            break;
        case kind::request:
            view.kind = KyvdNegotiationMessage::Kind::request;
            break;
        case kind::response:
            view.kind = KyvdNegotiationMessage::Kind::response;
            break;
        default:
            break;
    }
    return view;
}

proto::KyvpSessionProperties& KyvdHookSessionView::props() const {
    if (props_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner_), L"No session properties.");
    return *props_;
}

std::uint16_t KyvdHookSessionView::transfer_code_page() const {
    return props().transport_encoding;
}

std::optional<ivra::Bytes> KyvdHookSessionView::user_name_transfer_form() const {
    const auto& bytes = props().username_bytes;
    if (!bytes || bytes->get_length() == 0) return std::nullopt;
    const ivra::ByteView view = bytes->view();
    return ivra::Bytes(view.begin(), view.end());
}

void KyvdHookSessionView::set_user_name_from_peer(const std::wstring& name) {
    props().username = name;
}
std::uint8_t KyvdHookSessionView::peer_version() const {
    return props().peer_proto_ver;
}
bool KyvdHookSessionView::authentication_required() const {
    return props().auth_required != 0;
}
std::wstring KyvdHookSessionView::host() const {
    return props().host;
}

std::uint8_t KyvdHookSessionView::hello_version() const {
    return message_ != nullptr ? message_->header.version : proto::protocol_version_current;
}

void KyvdHookSessionView::rewrite_hello_version(std::uint8_t version) {
    if (message_ != nullptr) message_->header.version = version;
}

void KyvdHookSessionView::announce_version_in_hello_extension(std::uint8_t version) {
    if (message_ == nullptr) return;
    if (auto* hello = message_->get<proto::msg::KyvpHelloMessage>()) hello->override_proto_ver(version);
}

void KyvdHookSessionView::add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) {
    if (message_ == nullptr || message_->bodies() == nullptr) return;
    if (std::holds_alternative<std::monostate>(attribute.value)) return;
    proto::ApplicationAttributeBody body{.id = attribute.id};
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return;
            else if constexpr (std::is_same_v<T, ivra::Bytes>)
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

std::vector<KyvdAppAttribute> KyvdHookSessionView::local_app_attributes() const {
    std::vector<KyvdAppAttribute> out;
    for (const proto::ApplicationAttribute& a : props().local_attrs.attributes()) {
        KyvdAppAttribute attribute{.id = a.id};
        const auto* number = std::get_if<std::uint64_t>(&a.value);
        switch (a.type) {
            case proto::AttributeType::string:
                attribute.value = std::get<std::wstring>(a.value);
                break;
            case proto::AttributeType::uint8:
                attribute.value = static_cast<std::uint8_t>(*number);
                break;
            case proto::AttributeType::uint16:
                attribute.value = static_cast<std::uint16_t>(*number);
                break;
            case proto::AttributeType::uint32:
                attribute.value = static_cast<std::uint32_t>(*number);
                break;
            case proto::AttributeType::uint64:
                attribute.value = *number;
                break;
        }
        out.push_back(std::move(attribute));
    }
    return out;
}

// By the body's value type; an integer whose length is not its width is refused by its getter.
std::vector<KyvdWireAppAttribute> KyvdHookSessionView::received_app_attributes() const {
    std::vector<KyvdWireAppAttribute> out;
    if (message_ == nullptr || message_->bodies() == nullptr) return out;
    for (const proto::Body& b : *message_->bodies()) {
        const auto* body = std::get_if<proto::ApplicationAttributeBody>(&b);
        if (body == nullptr) continue;
        KyvdWireAppAttribute attribute{.id = body->id};
        switch (static_cast<proto::AttributeType>(body->value_type)) {
            case proto::AttributeType::string: {
                const ivra::ByteView text = body->get_string_value();
                attribute.value = ivra::Bytes(text.begin(), text.end());
                break;
            }
            case proto::AttributeType::uint8:
                attribute.value = body->get_value_as_uint8();
                break;
            case proto::AttributeType::uint16:
                attribute.value = body->get_value_as_uint16();
                break;
            case proto::AttributeType::uint32:
                attribute.value = body->get_value_as_uint32();
                break;
            case proto::AttributeType::uint64:
                attribute.value = body->get_value_as_uint64();
                break;
            default:
                break;  // of no known type: the walk ends there
        }
        out.push_back(std::move(attribute));
    }
    return out;
}

void KyvdHookSessionView::add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value, bool replace) {
    proto::ApplicationAttributes& peer = props().peer_attrs;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::wstring>)
                peer.add_attr_as_string(id, v, replace);
            else if constexpr (std::is_same_v<T, std::uint8_t>)
                peer.add_attr_as_uint8(id, v);
            else if constexpr (std::is_same_v<T, std::uint16_t>)
                peer.add_attr_as_uint16(id, v);
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                peer.add_attr_as_uint32(id, v);
            else
                peer.add_attr_as_uint64(id, v);
        },
        value);
}

bool KyvdHookSessionView::has_env_modifiers() const {
    const auto& set = props().env_modifiers;
    return set.initialised() && set.fixed();
}

std::vector<proto::EnvironmentVariableModifier> KyvdHookSessionView::env_modifiers() {
    auto& set = props().env_modifiers;
    std::vector<proto::EnvironmentVariableModifier> out;
    set.rewind();
    while (set.has_next()) out.push_back(set.next());
    return out;
}

bool KyvdHookSessionView::env_modifiers_response_requested() const {
    return props().env_modifiers.response_flag();
}

void KyvdHookSessionView::add_env_modifier_to_message(const proto::EnvironmentModifierRecord& record) {
    if (message_ == nullptr) return;
    if (auto* hello = message_->get<proto::msg::KyvpHelloMessage>()) hello->properties.modifiers.push_back(record);
}

std::vector<proto::EnvironmentModifierRecord> KyvdHookSessionView::received_env_modifiers() const {
    if (message_ == nullptr) return {};
    const auto* hello = message_->get<proto::msg::KyvpHelloMessage>();
    return hello != nullptr ? hello->properties.modifiers : std::vector<proto::EnvironmentModifierRecord>{};
}

void KyvdHookSessionView::load_env_modifiers(const std::vector<proto::EnvironmentVariableModifier>& modifiers) {
    auto& set = props().env_modifiers;
    set.init();
    for (const auto& m : modifiers) set.add(m);
    set.fix();
}

void KyvdHookSessionView::notify_auth_started(const std::wstring& host) {
    KyvpAuthenticationEventListener* listener = props().auth_listener;
    if (listener == nullptr) return;
    KyvpAuthenticationEvent event;
    event.host = host;
    listener->on_auth_started(&event);
}

std::optional<std::wstring> KyvdHookSessionView::ask_user_name(const std::wstring& host) {
    const auto& ask = props().username_handler;
    return ask ? ask(host) : std::nullopt;
}

void KyvdHookSessionView::set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) {
    props().username = name;
    props().username_bytes = proto::KyvpString(static_cast<std::uint16_t>(transfer_form.size()), transfer_form.data());
}

void KyvdHookSessionView::set_credentials(const ivra::SecretText& password, const std::wstring&,
                                          const std::vector<std::wstring>& identity_files, const std::wstring&) {
    props().passphrase = password;
    if (!identity_files.empty()) props().key_file = identity_files.front();
}

void KyvdHookSessionView::set_key_agent_auth(bool on) {
    props().key_agent_auth = on ? 1 : 0;
}

void KyvdHookSessionView::set_ident_bound_agent(bool on) {
    props().ident_bound_agent = on ? 1 : 0;
}

void KyvdHookSessionView::print_error_notice(std::wstring_view text) {
    std::fwprintf(stderr, L"%ls\n", std::wstring(text).c_str());
    std::fflush(stderr);
}

}  // namespace kyv::driver::transfer::session
