// The session as the driver's generic negotiation steps see it (KyvdNegotiationSession), read from the properties
// and the message that each negotiation hook receives: a hook binds both before it runs a step. The transfer and
// the remote operations share it; each hands the string converter to its own operation handler.
//
// Threads: the negotiating thread alone calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/negotiation_interceptor.h"

namespace kyv::proto {
class KyvpSessionProperties;
}
namespace kyv::proto::msg {
class KyvpMessage;
}

namespace kyv::driver::transfer::session {

class KyvdHookSessionView final : public KyvdNegotiationSession {
  public:
    // `owner` names the class in the exception of a step that runs before any hook bound the properties;
    // `attach` receives the negotiated string converter.
    KyvdHookSessionView(std::wstring_view owner, std::function<void(const KyvdStringConverter&)> attach)
        : owner_(owner), attach_(std::move(attach)) {}

    void bind(proto::KyvpSessionProperties* props, proto::msg::KyvpMessage* message) noexcept {
        props_ = props;
        message_ = message;
    }
    proto::KyvpSessionProperties* properties() const noexcept { return props_; }
    proto::msg::KyvpMessage* message() const noexcept { return message_; }

    std::uint16_t transfer_code_page() const override;
    bool has_env_modifiers() const override;
    std::vector<proto::EnvironmentVariableModifier> env_modifiers() override;
    bool env_modifiers_response_requested() const override;
    void add_env_modifier_to_message(const proto::EnvironmentModifierRecord& record) override;
    std::vector<proto::EnvironmentModifierRecord> received_env_modifiers() const override;
    void load_env_modifiers(const std::vector<proto::EnvironmentVariableModifier>& modifiers) override;
    std::optional<ivra::Bytes> user_name_transfer_form() const override;
    void set_user_name_from_peer(const std::wstring& name) override;
    std::uint8_t peer_version() const override;
    bool authentication_required() const override;
    std::wstring host() const override;
    std::uint8_t hello_version() const override;
    void rewrite_hello_version(std::uint8_t version) override;
    void announce_version_in_hello_extension(std::uint8_t version) override;
    std::vector<KyvdAppAttribute> local_app_attributes() const override;
    void add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) override;
    std::vector<KyvdWireAppAttribute> received_app_attributes() const override;
    void add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value, bool replace) override;
    // The authentication handler reads the server's version itself when it signs with an elliptic-curve key.
    void set_feature_27_supported(bool) override {}
    void set_key_agent_auth(bool on) override;
    void set_ident_bound_agent(bool on) override;
    void notify_auth_started(const std::wstring& host) override;
    std::optional<std::wstring> ask_user_name(const std::wstring& host) override;
    void set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) override;
    void set_credentials(const ivra::SecretText& password, const std::wstring& identity_search_dir,
                         const std::vector<std::wstring>& identity_files, const std::wstring& ident_select) override;
    void attach_string_converter(const KyvdStringConverter& converter) override { attach_(converter); }
    void print_error_notice(std::wstring_view text) override;

  private:
    proto::KyvpSessionProperties& props() const;

    std::wstring_view owner_;
    std::function<void(const KyvdStringConverter&)> attach_;
    proto::KyvpSessionProperties* props_ = nullptr;
    proto::msg::KyvpMessage* message_ = nullptr;
};

// The kind of a negotiation message (its type less the reply bit), and the form the generic steps read.
std::uint8_t negotiation_kind_of(const proto::msg::KyvpMessage& message);
KyvdNegotiationMessage negotiation_view_of(const proto::msg::KyvpMessage& message);

}  // namespace kyv::driver::transfer::session
