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
#include "driver/transfer/session/hook_session_view.h"
#include "proto/session/negotiation_port.h"

namespace kyv::driver::transfer::session {

class KyvdTransferSessionOperationHandler;

// Holds the view ahead of the generic base, which keeps a reference to it.
struct KyvdtHookSessionHolder {
    explicit KyvdtHookSessionHolder(KyvdTransferSessionOperationHandler& handler);
    KyvdHookSessionView view;
};

class KyvdtSessionNegotiationIntercepter : private KyvdtHookSessionHolder,
                                           public KyvdSessionNegotiationIntercepter,
                                           public proto::KyvpNegotiationHooks {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtSessionNegotiationIntercepter";
    static constexpr std::wstring_view override_tag = L"sess::intercepter::transfer";

    KyvdtSessionNegotiationIntercepter(KyvdTransferSessionOperationHandler& handler,
                                       const KyvnInitiatorTransferProperties& node, bool local_copy);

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
