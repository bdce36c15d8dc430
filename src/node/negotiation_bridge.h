// What the driver's negotiation steps need of the session, over the session's own objects: the bridge is the
// session's negotiation hooks, notes the message each hook is about, and forwards the hook to the transfer's
// interceptor, which in turn asks the bridge for the message's version and attributes, the user name and the
// negotiated code page. Every call runs on the negotiating thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/negotiation_interceptor.h"
#include "driver/node_properties.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/session_properties.h"

namespace kyv {

namespace driver::transfer::session {
class KyvdtSessionNegotiationIntercepter;
class KyvdTransferSessionOperationHandler;
}  // namespace driver::transfer::session

class KyvnNegotiationBridge final : public proto::KyvpNegotiationHooks, public KyvdNegotiationSession {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnNegotiationBridge";

    // `properties` are the session's, which outlive the bridge's use.
    KyvnNegotiationBridge(proto::KyvpSessionProperties& properties, const KyvnInitiatorProperties& node,
                          driver::transfer::session::KyvdTransferSessionOperationHandler& op_handler);
    void set_target(driver::transfer::session::KyvdtSessionNegotiationIntercepter* target) noexcept {
        target_ = target;
    }
    const KyvdStringConverter* string_converter() const noexcept { return converter_; }

    // ---- KyvpNegotiationHooks ------------------------------------------------------------------------------
    void on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_complete(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_completed(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_fail(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_failed(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_notify(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;
    void on_notified(proto::KyvpSessionProperties& p, std::uint32_t bit, proto::msg::KyvpMessage& m, bool x) override;

    // ---- KyvdNegotiationSession ----------------------------------------------------------------------------
    std::uint16_t transfer_code_page() const override { return properties_.transport_encoding; }
    bool has_env_modifiers() const override { return false; }
    std::optional<ivra::Bytes> user_name_transfer_form() const override;
    void set_user_name_from_peer(const std::wstring& name) override { properties_.username = name; }
    std::uint8_t peer_version() const override { return properties_.peer_proto_ver; }
    bool authentication_required() const override { return properties_.auth_required != 0; }
    std::wstring host() const override { return properties_.host; }
    std::uint8_t hello_version() const override;
    void rewrite_hello_version(std::uint8_t version) override;
    void announce_version_in_hello_extension(std::uint8_t version) override;
    std::vector<KyvdAppAttribute> local_app_attributes() const override;
    void add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) override;
    std::vector<KyvdWireAppAttribute> received_app_attributes() const override;
    void add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value, bool replace) override;
    void set_feature_27_supported(bool supported) override { feature_27_ = supported; }
    void set_key_agent_auth(bool on) override { key_agent_auth_ = on; }
    void set_ident_bound_agent(bool on) override { ident_bound_agent_ = on; }
    std::optional<std::wstring> ask_user_name(const std::wstring& host) override;
    void set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) override;
    void set_credentials(const ivra::SecretText& password, const std::wstring& identity_search_dir,
                         const std::vector<std::wstring>& identity_files, const std::wstring& ident_select) override;
    void attach_string_converter(const KyvdStringConverter& converter) override;
    void print_error_notice(std::wstring_view text) override;

    const std::vector<KyvdAppAttribute>& peer_app_attributes() const noexcept { return peer_attributes_; }

  private:
    template <class Hook>
    void around(proto::msg::KyvpMessage& message, Hook&& hook);

    proto::KyvpSessionProperties& properties_;
    std::wstring app_attribute_1_;
    driver::transfer::session::KyvdTransferSessionOperationHandler& op_handler_;
    driver::transfer::session::KyvdtSessionNegotiationIntercepter* target_ = nullptr;
    proto::msg::KyvpMessage* message_ = nullptr;  // the message of the running hook
    const KyvdStringConverter* converter_ = nullptr;
    std::vector<KyvdAppAttribute> peer_attributes_;
    bool feature_27_ = false;
    bool key_agent_auth_ = false;
    bool ident_bound_agent_ = false;
};

}  // namespace kyv
