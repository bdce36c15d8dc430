#include "node/session_creation.h"

#include "auth/prompt_handlers.h"
#include "base/exception.h"
#include "base/interaction_events.h"
#include "driver/negotiation_tables.h"
#include "node/transfer_listeners.h"
#include "proto/session/session_handler.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/connect.h"
#include "transport/tcp_util.h"
#include "transport/ws_connect.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

namespace kyv {

namespace {

constexpr std::wstring_view utility_owner = KyvnEndPointSessionFactory::class_name;

// Runs one conversion of a node setting; its refusal leaves as a node exception.
template <class Convert>
auto converted(Convert&& convert) {
    try {
        return convert();
    } catch (const ivra::IvraIllegalArgumentException& e) {
        throw KyvnException(std::wstring(utility_owner), e);
    }
}

std::uint8_t deflate_level_byte(std::int32_t level) {
    return level < 0 ? std::uint8_t{255} : static_cast<std::uint8_t>(level > 255 ? 254 : level);
}

}  // namespace

KyvnNodeSession& KyvnNodeSession::operator=(KyvnNodeSession&& other) noexcept {
    session.reset();
    port.reset();
    endpoint.reset();
    endpoint = std::move(other.endpoint);
    port = std::move(other.port);
    session = std::move(other.session);
    return *this;
}

KyvnNodeSession::~KyvnNodeSession() {
    session.reset();
    port.reset();
}

std::uint8_t KyvnInitiatorSessionProperties::congestion_code(std::wstring_view name) noexcept {
    struct Entry {
        std::wstring_view name;
        std::uint8_t code;
    };
    static constexpr Entry table[] = {
        {L"MODEST", 8}, {L"FAIR", 1}, {L"FAIR_FAST_START", 2}, {L"AGGRESSIVE", 4}, {L"TARGET", 16}};
    for (const auto& e : table) {
        if (ivra::text::iequals_ascii(e.name, name)) return e.code;
    }
    return 0;
}

std::unique_ptr<proto::KyvpSessionProperties> KyvnInitiatorSessionProperties::create(
    const KyvnInitiatorProperties& node, const KyvnTransferHandlers* handlers) {
    auto p = std::make_unique<proto::KyvpSessionProperties>();
    // The caller's answerers, else the console's.
    KyvpUsernameInputEventHandler* username = handlers != nullptr ? handlers->username_handler : nullptr;
    if (username == nullptr) username = &auth::KyvpUsernameInputEventDefaultHandler::instance();
    p->username_handler = [username](const std::wstring& host) -> std::optional<std::wstring> {
        KyvpUsernameInputEvent event;
        event.host = host;
        auto response = username->respond(event);
        if (!response) return std::nullopt;
        return response->get_value();
    };
    KyvpPassphraseInputEventHandler* passphrase = handlers != nullptr ? handlers->passphrase_handler : nullptr;
    if (passphrase == nullptr) passphrase = &auth::KyvpPassphraseInputEventDefaultHandler::instance();
    p->passphrase_handler = [passphrase](const std::wstring& host, const std::wstring& user, const std::wstring& prompt,
                                         const std::wstring& message) -> std::optional<ivra::SecretText> {
        KyvpPassphraseInputEvent event;
        event.host = host;
        event.user = user;
        event.prompt = prompt;
        event.message = message;
        auto response = passphrase->respond(event);
        if (!response) return std::nullopt;
        return response->get_value();
    };
    p->app_type = 1;
    if (node.session_value != 0) {
        p->requested_buffer_size =
            node.session_value < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(node.session_value);
    }
    p->require_server_cert_security = node.auth.require_server_cert_security ? 1 : 0;
    p->require_server_keys = node.auth.reject_fallback_server_cert_security ? 1 : 0;
    p->num_pw_prompts = node.credentials.password_prompts;
    p->username = node.credentials.user_name;
    p->host = node.host;
    if (!node.local_working_dir.empty()) p->curdir = node.local_working_dir;
    if (!node.local_home_dir.empty()) p->home_dir = node.local_home_dir;
    p->single_connection = node.mcd == 1 ? 1 : 0;
    p->session_flag = node.app_stat_security_ex ? 1 : 0;
    p->cluster_start_interval_ms = node.secondary_channel_start_interval;
    if (!node.app_attribute_1.empty())
        p->local_attrs.add_attr_as_string(proto::attribute_application_name, node.app_attribute_1, true);
    p->env_modifiers.init();
    for (const auto& m : node.env_modifiers)
        p->env_modifiers.add({.command = m.command, .overwrite = m.overwrite, .name = m.name, .value = m.value});
    p->env_modifiers.fix();

    for (const auto& name : node.transport_encodings) {
        p->encodings.push_back(converted([&] { return negotiation::parse_encoding(name); }));
    }
    for (const auto& name : node.digest_methods) {
        p->digest_algs.push_back(converted([&] { return negotiation::parse_digest_method(name); }));
    }
    if (node.compression.enabled) {
        p->compress_alg = 0x80;
        p->compress_level |= converted(
            [&] { return negotiation::deflate_flag_from_level(deflate_level_byte(node.compression.deflate_level)); });
        if (node.compression.header) p->compress_flags |= 0x80;
        if (node.compression.content) p->compress_flags |= 0x40;
    }
    for (const auto& name : node.crypt_methods) {
        p->ciphers.push_back(converted([&] { return negotiation::parse_crypt_method(name); }));
        if (p->ciphers.size() == 1) {
            p->cipher_flags = 0xC0;
            if (node.disable_integrity_check) p->cipher_flags2 = 0x80;
            p->accept_integrity_rejection = node.accept_integrity_check_on_rejection ? 1 : 0;
        }
    }
    return p;
}

namespace {

struct Connected {
    std::unique_ptr<KyvtTransportUtil> util;
    proto::BindingKind kind = proto::BindingKind::tcp;
};

// One connection of the transport `kind` with the node's transport settings.
Connected connect_transport(TransportKind kind, const std::wstring& host, std::uint16_t port,
                            const KyvnInitiatorProperties& node, const KyvnTransferListeners::Callers& callers,
                            const KyvnTransferHandlers* handlers, bool secure_websocket) {
    Connected c;
    if (kind == TransportKind::tcp) {
        c.util = std::make_unique<KyvtSocketUtil>(
            KyvnEndPointUtility::connect_tcp(host, port, node.transport_timeout, node.tcp_send_buffer,
                                             callers.connection_listener_2, callers.connection_listener));
    } else if (kind == TransportKind::zulk) {
        const std::int32_t handle = KyvnEndPointUtility::connect_zulk(
            host, port, node.transport_timeout, static_cast<std::uint16_t>(node.zulk.port), node.zulk.congestion_mode,
            static_cast<std::int64_t>(node.zulk.send_buffer), static_cast<std::int64_t>(node.zulk.receive_buffer),
            static_cast<std::int32_t>(node.zulk.mss), node.zulk.pace_control, node.zulk.extension_buffer,
            callers.connection_listener_2, callers.connection_listener);
        auto zulk = std::make_unique<KyvtZulkUtil>(handle, nullptr);
        // The mode the socket was given; without one it keeps its default, FAIR.
        zulk->set_congestion_name(node.zulk.congestion_mode.empty() ? L"FAIR" : node.zulk.congestion_mode);
        c.util = std::move(zulk);
        c.kind = proto::BindingKind::zulk;
    } else {
        WebSocketConnectOptions options{.secure = secure_websocket,
                                        .ignore_name = node.websocket.ignore_cert_cn_invalid,
                                        .ignore_date = node.websocket.ignore_cert_date_invalid,
                                        .ignore_chain = node.websocket.ignore_unknown_ca,
                                        .openssl_options = node.websocket.options,
                                        .cipher_list = node.websocket.cipher_list,
                                        .cipher_suites = node.websocket.cipher_suites,
                                        .ca_file = node.websocket.ca_cert_file,
                                        .direct = node.websocket.proxy_direct,
                                        .proxy = node.websocket.proxy_text_1,
                                        .no_proxy = node.websocket.proxy_text_2};
        // The caller's answerer of a proxy's demand for credentials, else the console's, made for this connect.
        auto* proxy_handler = handlers != nullptr ? handlers->ws_proxy_auth_handler : nullptr;
        std::unique_ptr<KyvpWebSocketProxyAuthenticationEventHandler> console_handler;
        if (proxy_handler == nullptr) {
            console_handler = auth::KyvpWebSocketProxyAuthenticationEventDefaultHandler::create();
            proxy_handler = console_handler.get();
        }
        const std::int32_t session = KyvnEndPointWebSocketUtility::connect(host, port, options, node.transport_timeout,
                                                                           callers.connection_listener, proxy_handler);
        c.util = std::make_unique<KyvtWebSocketUtil>(session, options.secure);
        c.kind = proto::BindingKind::websocket;
    }

    return c;
}

}  // namespace

KyvnNodeSession KyvnEndPointSessionFactory::create(const std::wstring& host, std::uint16_t port,
                                                   const KyvnInitiatorProperties& node,
                                                   const KyvnTransferListeners* listeners,
                                                   const KyvnTransferHandlers* handlers,
                                                   std::unique_ptr<proto::KyvpSessionProperties> properties,
                                                   std::unique_ptr<proto::KyvpSessionSecurity> security,
                                                   proto::KyvpNegotiationHooks* hooks) {
    const KyvnTransferListeners::Callers none;
    const auto& callers = listeners != nullptr ? listeners->callers() : none;

    Connected connected = connect_transport(node.transport, host, port, node, callers, handlers, !node.websocket.plain);
    std::unique_ptr<KyvtTransportUtil> util = std::move(connected.util);
    const proto::BindingKind kind = connected.kind;
    // The Hello asks the server for this congestion mode; its answer decides the mode of the session.
    if (kind == proto::BindingKind::zulk && properties)
        properties->transport_conf = KyvnInitiatorSessionProperties::congestion_code(node.zulk.congestion_mode);
    // Secondary connections of a bonded session use the same settings, each of the kind the server offers.
    properties->secondary_connector = [node, callers, handlers](const proto::KyvpSecondaryChannelOption& option,
                                                                const std::wstring& to, std::uint32_t) {
        const TransportKind kind = option.zulk                                   ? TransportKind::zulk
                                   : option.websocket || option.secure_websocket ? TransportKind::websocket
                                                                                 : TransportKind::tcp;
        KyvnInitiatorProperties settings = node;
        if (option.zulk) settings.zulk.port = option.zulk_port;
        Connected c = connect_transport(kind, to, option.port, settings, callers, handlers, !option.websocket);
        return std::make_unique<KyvtTxCtrlEndPoint>(std::move(c.util));
    };
    if (node.mcd > 0) properties->cluster_start_value = node.mcd;

    KyvnNodeSession result;
    result.endpoint = std::make_unique<KyvtTxCtrlEndPoint>(std::move(util));
    result.port = std::make_unique<proto::KyvpEndPointPort>(*result.endpoint, kind, port);
    try {
        properties->host = host;
        auto handler = proto::KyvpSessionHandler::create_client(std::move(properties), std::move(security));
        handler->set_authentication_listener(callers.authentication_listener);
        // The operation listener of the library hears the operations and their messages.
        handler->set_operation_listener(callers.operation_listener);
        handler->set_message_listener(dynamic_cast<KyvpMessageEventListener*>(callers.operation_listener));
        result.session =
            std::make_unique<proto::KyvpSession>(std::move(handler), *result.port, hooks, callers.session_listener);
        const RateLimits& rates = node.rates;  // bit/s, -1 unlimited
        result.session->setup_bwmgt(rates.conn_send, rates.conn_recv, rates.send, rates.recv, false, rates.disabled);
    } catch (const KyvpException& e) {
        throw KyvnException(std::wstring(utility_owner), e);
    }
    return result;
}

}  // namespace kyv
