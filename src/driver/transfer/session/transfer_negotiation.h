// The transfer's hook into the session negotiation. The session calls it around every negotiation message; it runs
// the driver's generic steps (application attributes, user name, string converter, protocol-version override),
// hands the Hello, Request and Response of the operation to the transfer operation handler, and before the Hello
// leaves decides which transfer features the server's version lacks and this transfer can do without.
//
// It is the one object that is both the session's KyvpNegotiationHooks and the driver's generic interceptor: the
// session view that the generic steps need (KyvdNegotiationSession) is read from the properties and the message
// that each hook receives, so the session implements nothing beyond its hooks. Every hook runs on the negotiating
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/protocol_version.h"
#include "driver/negotiation_interceptor.h"
#include "driver/transfer/common/transfer_settings.h"
#include "proto/session/negotiation_port.h"

namespace kyv::driver::transfer::session {

class KyvdTransferSessionOperationHandler;

// The session as the generic steps see it: the properties and the message of the hook that is running.
class KyvdtHookSessionView final : public KyvdNegotiationSession {
  public:
    explicit KyvdtHookSessionView(KyvdTransferSessionOperationHandler& handler) : handler_(handler) {}
    void bind(proto::KyvpSessionProperties* props, proto::msg::KyvpMessage* message) noexcept {
        props_ = props;
        message_ = message;
    }
    proto::KyvpSessionProperties* properties() const noexcept { return props_; }
    proto::msg::KyvpMessage* message() const noexcept { return message_; }
    void set_local_app_attributes(std::vector<KyvdAppAttribute> attributes) { local_ = std::move(attributes); }
    const std::vector<std::pair<std::uint8_t, KyvdAppAttribute::Value>>& peer_attributes() const noexcept {
        return peer_;
    }

    std::uint16_t transfer_code_page() const override;
    bool has_env_modifiers() const override { return false; }
    std::optional<ivra::Bytes> user_name_transfer_form() const override;
    void set_user_name_from_peer(const std::wstring& name) override;
    std::uint8_t peer_version() const override;
    bool authentication_required() const override;
    std::wstring host() const override;
    std::uint8_t hello_version() const override;
    void rewrite_hello_version(std::uint8_t version) override;
    void announce_version_in_hello_extension(std::uint8_t version) override;
    std::vector<KyvdAppAttribute> local_app_attributes() const override { return local_; }
    void add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) override;
    std::vector<KyvdWireAppAttribute> received_app_attributes() const override;
    void add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value, bool replace) override;
    void set_feature_27_supported(bool) override {}
    void set_key_agent_auth(bool on) override { key_agent_auth_ = on; }
    void set_ident_bound_agent(bool on) override { ident_bound_agent_ = on; }
    std::optional<std::wstring> ask_user_name(const std::wstring& host) override;
    void set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) override;
    void set_credentials(const ivra::SecretText& password, const std::wstring& identity_search_dir,
                         const std::vector<std::wstring>& identity_files, const std::wstring& ident_select) override;
    void attach_string_converter(const KyvdStringConverter& converter) override;
    void print_error_notice(std::wstring_view text) override;

    bool key_agent_auth() const noexcept { return key_agent_auth_; }
    bool ident_bound_agent() const noexcept { return ident_bound_agent_; }

  private:
    proto::KyvpSessionProperties& props() const;

    KyvdTransferSessionOperationHandler& handler_;
    proto::KyvpSessionProperties* props_ = nullptr;
    proto::msg::KyvpMessage* message_ = nullptr;
    std::vector<KyvdAppAttribute> local_;
    std::vector<std::pair<std::uint8_t, KyvdAppAttribute::Value>> peer_;
    bool key_agent_auth_ = false;
    bool ident_bound_agent_ = false;
};

// Holds the view ahead of the generic base, which keeps a reference to it.
struct KyvdtHookSessionHolder {
    explicit KyvdtHookSessionHolder(KyvdTransferSessionOperationHandler& handler) : view(handler) {}
    KyvdtHookSessionView view;
};

class KyvdtSessionNegotiationIntercepter : private KyvdtHookSessionHolder,
                                           public KyvdSessionNegotiationIntercepter,
                                           public proto::KyvpNegotiationHooks {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtSessionNegotiationIntercepter";
    static constexpr std::wstring_view override_tag = L"sess::intercepter::transfer";

    KyvdtSessionNegotiationIntercepter(KyvdTransferSessionOperationHandler& handler,
                                       const KyvnInitiatorTransferProperties& node, bool local_copy);
    KyvdtHookSessionView& session_view() noexcept { return view; }

    // ---- KyvpNegotiationHooks --------------------------------------------------------------------------------
    void on_next_msg(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                     bool op_param_exchange) override;
    void on_complete(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                     bool op_param_exchange) override;
    void on_completed(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                      bool op_param_exchange) override;
    void on_fail(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                 bool op_param_exchange) override;
    void on_failed(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                   bool op_param_exchange) override;
    void on_notify(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                   bool op_param_exchange) override;
    void on_notified(proto::KyvpSessionProperties& props, std::uint32_t step, proto::msg::KyvpMessage& message,
                     bool op_param_exchange) override;

    // The features a server of `server_ver` lacks that this transfer offers to drop, in the order they are
    // offered. `single_connection` is set for --mcd=1; `notice` receives the bonding text for standard output.
    FeatureSet features_to_drop(std::uint8_t server_ver, bool& single_connection,
                                const std::function<void(const std::wstring&)>& notice) const;
    // Version 2.0 in the compatible mode keeps its version: no feature is dropped, no override tried.
    bool keeps_version(std::uint8_t server_ver) const noexcept { return varsk_compat_ && server_ver == 0x10; }

  protected:
    void on_next_msg_after_welcome_override_proto_ver(const KyvdNegotiationMessage& message) override;

  private:
    KyvdTransferSessionOperationHandler& handler_;
    bool varsk_compat_ = false;
    std::uint32_t requested_connections_ = 0;
    bool app_io_ext_droppable_ = false;
    bool no_content_tx_droppable_ = false;
    bool ahead_listing_droppable_ = false;
    bool cp_deref_src_droppable_ = false;
    bool no_dead_symlink_droppable_ = false;
};

}  // namespace kyv::driver::transfer::session
