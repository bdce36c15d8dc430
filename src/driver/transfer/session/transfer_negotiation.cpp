#include "driver/transfer/session/transfer_negotiation.h"

#include "base/exception.h"
#include "base/terminal_logger.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

namespace {

constexpr std::wstring_view owner = KyvdtSessionNegotiationIntercepter::class_name;
constexpr std::wstring_view base_owner = KyvdSessionNegotiationIntercepter::class_name;

void log_step(const wchar_t* format, std::uint32_t step, const KyvpMessage& message, bool op) {
    ivra::log_debug(base_owner, format, static_cast<int>(step), unsigned{negotiation_kind_of(message)}, int{op});
}

// The handler's phase for a hook's step and message kind, or 0 when the hook does not reach the handler.
std::uint32_t phase_before(std::uint32_t step, std::uint8_t kind) {
    if (step == 1 && kind == 0x02) return 1;
    if ((step == 4 && kind == 0x03) || (step == 8 && kind == 0x21)) return 2;
    return 0;
}
std::uint32_t phase_after(std::uint32_t step, std::uint8_t kind) {
    if (step == 2 && kind == 0x02) return 1;
    if ((step == 8 && kind == 0x03) || (step == 16 && kind == 0x21)) return 2;
    return 0;
}
std::uint32_t phase_notified(std::uint32_t step, std::uint8_t kind) {
    if ((step == 1 && kind == 0x01) || (step == 2 && kind == 0x02)) return 1;
    if ((step == 8 && kind == 0x03) || (step == 16 && kind == 0x21)) return 2;
    return 0;
}

// Message exceptions of the two reading and writing hooks are logged and go no further.
template <class Body>
void swallowing_message_errors(Body&& body) {
    try {
        body();
    } catch (const KyvpMessageException& e) {
        if (ivra::log_enabled(ivra::LogLevel::debug))
            ivra::log_debug(owner, L"%hs", e.what());
        else
            ivra::log_info(owner, L"%ls", e.message().c_str());
    }
}

}  // namespace

// ---- the interceptor -----------------------------------------------------------------------------------------

KyvdtHookSessionHolder::KyvdtHookSessionHolder(KyvdTransferSessionOperationHandler& handler)
    : view(owner, [&handler](const KyvdStringConverter& converter) { handler.set_string_converter(&converter); }) {}

KyvdtSessionNegotiationIntercepter::KyvdtSessionNegotiationIntercepter(KyvdTransferSessionOperationHandler& handler,
                                                                       const KyvnInitiatorTransferProperties& node,
                                                                       bool local_copy)
    : KyvdtHookSessionHolder(handler), KyvdSessionNegotiationIntercepter(view, node, local_copy), handler_(handler) {
    varsk_compat_ = node.transfer.varsk_compatible;
    requested_connections_ = node.mcd > 0 ? static_cast<std::uint32_t>(node.mcd) : 0;
    const NoAppIo& io = node.no_app_io;
    app_io_ext_droppable_ =
        io.num_files == 0 && io.file_size == 0 && io.max_transfer_time == 0 && !io.flag2 && !io.flag3 && !io.enabled;
    no_content_tx_droppable_ = !node.no_content_tx;
    ahead_listing_droppable_ = !node.transfer.ahead_listing;
    cp_deref_src_droppable_ = !node.transfer.selection.dereference_source;
    no_dead_symlink_droppable_ = !node.transfer.selection.no_dead_symlink;
}

FeatureSet KyvdtSessionNegotiationIntercepter::features_to_drop(
    std::uint8_t server_ver, bool& single_connection, const std::function<void(const std::wstring&)>& notice) const {
    FeatureSet drop;
    const auto offer = [&](Feature feature) { return add_feature_unsupported(drop, feature, server_ver); };
    for (Feature f : {Feature::modified_protocol_version, Feature::user_name_protection, Feature::application_isolation,
                      Feature::authentication_retry, Feature::file_responder, Feature::destination_list,
                      Feature::symlink_keep_target_relative})
        offer(f);
    single_connection = false;
    if (requested_connections_ == 1) {
        if (offer(Feature::bonding)) ivra::log_debug(owner, L"on_next_msg_after_welcom_override_proto_ver no_mcd");
        single_connection = true;
    } else if (requested_connections_ == 0) {
        if (offer(Feature::bonding))
            ivra::log_info(owner, L"A bonding of connections will be disabled since the server doesn't support it.");
    } else if (!is_feature_supported(Feature::bonding, server_ver)) {
        const std::wstring text =
            L"The server doesn't support a bonding of connections. Please use --mcd=1 or remove the option to "
            L"continue.";
        if (notice) notice(text);
        ivra::log_info(owner, L"%ls", text.c_str());
    }
    const struct {
        bool droppable;
        Feature feature;
        const wchar_t* text;
    } optional[] = {
        {app_io_ext_droppable_, Feature::application_io, L"on_next_msg_after_welcom_override_proto_ver no_app_io_ext"},
        {no_content_tx_droppable_, Feature::transfer_without_content,
         L"on_next_msg_after_welcom_override_proto_ver no_no_content_tx"},
        {ahead_listing_droppable_, Feature::ahead_listing,
         L"on_next_msg_after_welcom_override_proto_ver no_ahead_listing"},
        {cp_deref_src_droppable_, Feature::dereferenced_source,
         L"on_next_msg_after_welcom_override_proto_ver no_cp_deref_src"},
        {no_dead_symlink_droppable_, Feature::no_dead_symlinks,
         L"on_next_msg_after_welcom_override_proto_ver no_no_dead_symlink"},
    };
    for (const auto& o : optional) {
        if (o.droppable && offer(o.feature)) ivra::log_debug(owner, L"%ls", o.text);
    }
    return drop;
}

void KyvdtSessionNegotiationIntercepter::on_next_msg_after_welcome_override_proto_ver(
    const KyvdNegotiationMessage& message) {
    ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_ver ...");
    proto::KyvpSessionProperties* props = view.properties();
    if (props == nullptr) throw ivra::IvraIllegalStateException(std::wstring(base_owner), L"No session properties.");
    const std::uint8_t server_ver = props->peer_proto_ver;
    bool single = false;
    FeatureSet drop = features_to_drop(server_ver, single,
                                       [](const std::wstring& text) { KyvTerminalLogger::print(false, L"%ls", text); });
    if (single && message.kind == KyvdNegotiationMessage::Kind::hello) {
        props->single_connection = 1;
        if (view.message() != nullptr) {
            if (auto* hello = view.message()->get<proto::msg::KyvpHelloMessage>())
                hello->properties.flags |= proto::SessionProperties::flag_single_connection;
        }
    }
    if (keeps_version(server_ver)) {
        ivra::log_debug(owner, L"on_next_msg_after_welcom_override_proto_ver varsk_compat_but_server_proto_ver_2_0");
        return;
    }
    KyvdSessionNegotiationIntercepter::on_next_msg_after_welcome_override_proto_ver(override_tag, drop);
    ivra::log_debug(owner,
                    L"on_next_msg_after_welcome_override_proto_ver done (serv_proto_ver=%u.%u, num_to_remove=%zu).",
                    unsigned{server_ver} >> 3, unsigned{server_ver} & 7u, drop.size());
}

void KyvdtSessionNegotiationIntercepter::on_next_msg(proto::KyvpSessionProperties& props, std::uint32_t step,
                                                     KyvpMessage& message, bool op) {
    view.bind(&props, &message);
    swallowing_message_errors([&] {
        const KyvdNegotiationMessage view = negotiation_view_of(message);
        KyvdSessionNegotiationIntercepter::on_next_msg(step, &view, op);
        if (const std::uint32_t phase = phase_before(step, negotiation_kind_of(message)); op && phase != 0)
            handler_.on_next_msg(message, phase);
    });
}

void KyvdtSessionNegotiationIntercepter::on_complete(proto::KyvpSessionProperties&, std::uint32_t step,
                                                     KyvpMessage& message, bool op) {
    log_step(L"on_complete %d, msg=%u, op_param_exchange=%d.", step, message, op);
    if (const std::uint32_t phase = phase_before(step, negotiation_kind_of(message)); op && phase != 0)
        handler_.on_msg_complete(message, phase);
}

void KyvdtSessionNegotiationIntercepter::on_completed(proto::KyvpSessionProperties&, std::uint32_t step,
                                                      KyvpMessage& message, bool op) {
    log_step(L"on_completed %d, msg=%u, op_param_exchange=%d.", step, message, op);
    if (const std::uint32_t phase = phase_after(step, negotiation_kind_of(message)); op && phase != 0)
        handler_.on_msg_completed(message, phase);
}

void KyvdtSessionNegotiationIntercepter::on_fail(proto::KyvpSessionProperties&, std::uint32_t step,
                                                 KyvpMessage& message, bool op) {
    log_step(L"on_fail %d, msg=%u, op_param_exchange=%d.", step, message, op);
    if (const std::uint32_t phase = phase_before(step, negotiation_kind_of(message)); op && phase != 0)
        handler_.on_msg_fail(message, phase);
}

void KyvdtSessionNegotiationIntercepter::on_failed(proto::KyvpSessionProperties&, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    log_step(L"on_failed %d, msg=%u, op_param_exchange=%d.", step, message, op);
    if (const std::uint32_t phase = phase_after(step, negotiation_kind_of(message)); op && phase != 0)
        handler_.on_msg_failed(message, phase);
}

void KyvdtSessionNegotiationIntercepter::on_notify(proto::KyvpSessionProperties&, std::uint32_t step,
                                                   KyvpMessage& message, bool op) {
    log_step(L"on_notify %d, msg=%u, op_param_exchange=%d.", step, message, op);
}

void KyvdtSessionNegotiationIntercepter::on_notified(proto::KyvpSessionProperties& props, std::uint32_t step,
                                                     KyvpMessage& message, bool op) {
    view.bind(&props, &message);
    swallowing_message_errors([&] {
        const KyvdNegotiationMessage view = negotiation_view_of(message);
        KyvdSessionNegotiationIntercepter::on_notified(step, &view, op);
        if (string_converter() != nullptr) handler_.set_string_converter(string_converter());
        if (const std::uint32_t phase = phase_notified(step, negotiation_kind_of(message)); op && phase != 0)
            handler_.on_msg_notified(message, phase);
    });
}

}  // namespace kyv::driver::transfer::session
