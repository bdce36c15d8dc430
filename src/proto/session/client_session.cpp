#include "proto/session/client_session.h"

#include "base/exception.h"
#include "proto/msg/filter_utility.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/secondary_channel.h"
#include "proto/struct/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/tcp_util.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

#include <thread>
#include <typeinfo>

namespace kyv::proto {

using msg::KyvpMessage;

namespace {

constexpr std::wstring_view client_owner = KyvpSession::class_name;
constexpr std::wstring_view server_owner = KyvpServerSession::class_name;
constexpr std::uint16_t reason_no_welcome = 0xB001;
constexpr std::uint16_t reason_auth_failed = 0x9008;
constexpr std::uint16_t reason_negotiation_failed = 0x9009;
constexpr std::uint16_t reason_no_session = 0xBFFE;
constexpr std::uint16_t reason_no_session_id = 0xBFF6;
constexpr std::uint16_t reason_bind_unacquired = 0xBFF3;
constexpr std::uint16_t reason_bind_failed = 0xBFF5;

// The end of the stream while negotiating.
[[noreturn]] void closed(std::wstring_view owner) {
    throw KyvtIOException(std::wstring(owner), L"The transport was closed while negotiating.");
}

// A negotiation read takes one kind only; another kind has no holder to go to.
[[noreturn]] void no_holder(std::wstring_view owner, const KyvpMessage& m) {
    const wchar_t* text = m.kind() == msg::kind::secure ? L"A holder for a secure message is null."
                          : m.kind() == msg::kind::nop  ? L"A holder for a NOP message is null."
                                                        : L"A holder for a message is null.";
    throw ivra::IvraNullPointerException(std::wstring(owner), text);
}

Msg receive_from(KyvpNegotiationPort& port, std::wstring_view owner) {
    for (;;) {
        bool end_of_stream = false;
        Msg m = port.receive(end_of_stream);
        if (m) return m;
        if (end_of_stream) closed(owner);
    }
}

// Opens a secure negotiation message; a plain one on a protected session is taken only when it reports an error
// (an Abort body), which a peer sends in clear. Anything else in clear could have been put there on the path.
Msg open(const Msg& m, KyvpSessionHandler& handler, std::uint8_t kind, std::wstring_view owner) {
    auto* decryption = handler.decryption_filter();
    if (m->kind() == msg::kind::secure) {
        if (decryption == nullptr) throw KyvpException(std::wstring(owner), Reason::none);
        Msg plain;
        try {
            plain = std::make_shared<KyvpMessage>(decryption->unwrap(*m));
        } catch (const KyvpException&) {
            throw;
        } catch (const IvraException& e) {
            throw KyvpException(std::wstring(owner), e);
        }
        if (plain->kind() != kind) throw KyvpException(std::wstring(owner), Reason::none);
        return plain;
    }
    if (m->kind() != kind) no_holder(owner, *m);
    if (decryption != nullptr) {
        const auto reason = m->get_abort_reason();
        if (!reason || (*reason & 0x8000) == 0) {
            throw KyvpException(std::wstring(owner), L"A plain message was refused on a protected session.",
                                Reason{reason_negotiation_failed});
        }
    }
    return m;
}

}  // namespace

// ---- client --------------------------------------------------------------------------------------------------------

KyvpSession::KyvpSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                         KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener)
    : handler_(std::move(handler)), port_(port), hooks_(hooks), listener_(listener) {
    if (!handler_) throw ivra::IvraNullPointerException(std::wstring(client_owner), L"No session handler.");
    handler_->attach_port(&port_);
}

KyvpSession::~KyvpSession() {
    KyvpSessionSecondaryChannelCluster* cluster = handler_ ? handler_->sch_cluster() : nullptr;
    if (cluster == nullptr || cluster->primary_channel() == nullptr) return;
    try {
        handler_->stop_sch_cluster();
        handler_->join_sch_cluster();
    } catch (const ivra::IvraException& e) {
        ivra::log_debug(client_owner, L"%hs", e.what());
    }
    cluster->set_primary_channel(nullptr);
}

std::unique_ptr<KyvpSession> KyvpSession::create_server_side(std::unique_ptr<KyvpSessionHandler> handler,
                                                             KyvpNegotiationPort& port) {
    auto session = std::make_unique<KyvpSession>(std::move(handler), port, nullptr, nullptr);
    session->server_side_ = true;
    return session;
}

std::unique_ptr<KyvpSession> KyvpSession::over(std::unique_ptr<KyvtEndPoint> endpoint,
                                               std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationHooks* hooks,
                                               KyvpSessionEventListener* listener) {
    auto port = std::make_unique<KyvpEndPointPort>(*endpoint, false);
    auto session = std::make_unique<KyvpSession>(std::move(handler), *port, hooks, listener);
    session->owned_port_ = std::move(port);
    session->owned_endpoint_ = std::move(endpoint);
    return session;
}

std::unique_ptr<KyvpSession> KyvpSession::create_tcp(ivra::platform::Socket socket,
                                                     std::unique_ptr<KyvpSessionProperties> properties,
                                                     std::unique_ptr<KyvpSessionSecurity> security,
                                                     KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener) {
    auto endpoint = KyvtTxCtrlEndPoint::create_tcp(std::move(socket));
    return over(std::move(endpoint), KyvpSessionHandler::create_client(std::move(properties), std::move(security)),
                hooks, listener);
}

std::unique_ptr<KyvpSession> KyvpSession::create_zulk(std::int32_t handle, void* zulk_context,
                                                      std::unique_ptr<KyvpSessionProperties> properties,
                                                      std::unique_ptr<KyvpSessionSecurity> security,
                                                      KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener) {
    auto endpoint = KyvtTxCtrlEndPoint::create_zulk(handle, zulk_context);
    return over(std::move(endpoint), KyvpSessionHandler::create_client(std::move(properties), std::move(security)),
                hooks, listener);
}

std::unique_ptr<KyvpSession> KyvpSession::create_websocket(std::int32_t ws_session, bool secure,
                                                           std::unique_ptr<KyvpSessionProperties> properties,
                                                           std::unique_ptr<KyvpSessionSecurity> security,
                                                           KyvpNegotiationHooks* hooks,
                                                           KyvpSessionEventListener* listener) {
    auto endpoint = KyvtTxCtrlEndPoint::create_websocket(ws_session, secure);
    return over(std::move(endpoint), KyvpSessionHandler::create_client(std::move(properties), std::move(security)),
                hooks, listener);
}

std::unique_ptr<KyvpSession> KyvpSession::create_local(KyvtEndPoint& loopback,
                                                       std::unique_ptr<KyvpSessionProperties> properties,
                                                       KyvpNegotiationHooks* hooks) {
    auto port = std::make_unique<KyvpEndPointPort>(loopback, false);
    auto session = std::make_unique<KyvpSession>(KyvpSessionHandler::create_local_client(std::move(properties)), *port,
                                                 hooks, nullptr);
    session->owned_port_ = std::move(port);
    return session;
}

void KyvpSession::finish_negotiating_op(KyvpSessionOperationHandler& op) {
    if (!op.is_negotiated()) {
        throw ivra::IvraIllegalStateException(std::wstring(client_owner),
                                              L"The negotiating operation has not finished its negotiation.");
    }
    if (op.get_result()) {
        handler_->reg_op(op);
        return;
    }
    handler_->unload_driver(op);
    const std::uint16_t reason = op.get_abort_reason() != 0 ? op.get_abort_reason() : reason_negotiation_failed;
    throw KyvpException(std::wstring(client_owner), Reason{reason});
}

void KyvpSession::wait_for_op_idle(KyvpSessionOperationHandler& op) {
    auto& manager = handler_->operation_manager();
    for (;;) {
        const std::uint64_t seen = manager.wake_count();
        if (!(op.is_closed() || op.has_driver())) return;
        if (op.is_fin_done() || handler_->is_aborted()) return;
        manager.wait_for_wake(seen, std::chrono::milliseconds(64));
    }
}

KyvpSessionEvent KyvpSession::get_security_description() {
    KyvpSessionEvent event;
    try {
        if (auto* encryption = handler_->encryption_filter()) {
            std::wstring text =
                msg::filter::KyvpMessageFilterUtility::get_transformation(handler_->properties().cipher);
            if (encryption->has_integrity_check()) text += L"/" + encryption->get_mac_algorithm_name();
            event.cipher_text = std::move(text);
        }
    } catch (const IvraException&) {
        event.cipher_text.clear();  // a description is worth no failure
    }
    return event;
}

bool KyvpSession::has_integrity_check() {
    auto* encryption = handler_->encryption_filter();
    auto* decryption = handler_->decryption_filter();
    return encryption != nullptr && decryption != nullptr && encryption->has_integrity_check() &&
           decryption->has_integrity_check();
}

Msg KyvpSession::receive_one() {
    return receive_from(port_, client_owner);
}

void KyvpSession::step(std::uint32_t phase) {
    if (hooks_ == nullptr) return;
    hooks_->on_step(handler_->properties(), phase);
    hooks_->on_stepped(handler_->properties(), phase);
}

void KyvpSession::negotiate() {
    if (server_side_) throw KyvpException(std::wstring(client_owner), L"The session is in server side.", Reason::none);
    if (listener_ != nullptr) {
        KyvpSessionEvent event = get_security_description();
        listener_->on_session_negotiating(&event);
    }
    auto& h = *handler_;
    port_.set_signal_handling(true);
    try {
        receive_welcome();
        step(1);
        const bool app_iso = h.is_app_iso_required();
        ivra::log_debug(client_owner, L"negotiate app_iso_on_sess_nego_required %d", int(app_iso));
        send_hello(!app_iso);
        receive_first_response(!app_iso);
        step(4);
        const bool retry = h.properties().auth_retry_support != 0;
        if (!app_iso) {
            if (retry) throw ivra::IvraIllegalStateException(std::wstring(client_owner), L"Internal error.");
            if (!h.is_finished()) round(true);
        } else {
            if (retry) {
                while (!h.is_finished() && !h.is_auth_finished()) round(false);
            } else if (!h.is_finished()) {
                round(false);
            }
            if (!h.is_finished()) {
                if (h.is_auth_finished() && h.get_auth_result()) round(true);
                h.complete_neg_on_isolation();
            }
        }
    } catch (...) {
        port_.set_signal_handling(false);
        throw;
    }
    port_.set_signal_handling(false);
    // Only this thread can finish the negotiation: a server that left it open (a Response without the
    // negotiation flag) has failed it.
    if (!h.is_finished()) {
        h.set_abort_reason_on_nego(reason_negotiation_failed);
        h.finish_neg(false);
    }
    if (h.is_established()) {
        if (listener_ != nullptr) {
            KyvpSessionEvent event = get_security_description();
            listener_->on_session_established(&event);
        }
        hooks_ = nullptr;
        return;
    }
    std::uint16_t reason = reason_negotiation_failed;
    if (h.is_auth_failed()) {
        reason = reason_auth_failed;
    } else if (h.get_abort_reason_on_nego() != 0) {
        reason = h.get_abort_reason_on_nego();
    }
    if (listener_ != nullptr) {
        KyvpSessionEvent event = get_security_description();
        event.set_state(reason);
        listener_->on_session_failed(&event);
    }
    throw KyvpException(std::wstring(client_owner), Reason{reason});
}

void KyvpSession::receive_welcome() {
    bool end_of_stream = false;
    Msg welcome;
    while (!welcome) {
        welcome = port_.receive_opening(0x81, end_of_stream);
        if (!welcome && end_of_stream) {
            throw KyvpException(std::wstring(client_owner),
                                L"No welcome message from the server was received. The server might refuse your "
                                L"request to connect subject to its admission control or access control list.",
                                Reason{reason_no_welcome});
        }
    }
    if (welcome->kind() != msg::kind::welcome)
        throw KyvpMessageException(std::wstring(client_owner), L"The receive message is not a welcome message.");
    if (hooks_ != nullptr) hooks_->on_notify(handler_->properties(), 0, *welcome, false);
    handler_->notify_welcome_msg(welcome);
    if (hooks_ != nullptr) hooks_->on_notified(handler_->properties(), 1, *welcome, !handler_->is_app_iso_required());
}

void KyvpSession::send_hello(bool op) {
    Msg hello = handler_->next_hello_msg();
    if (!hello) throw KyvpException(std::wstring(client_owner), Reason::none);
    auto& props = handler_->properties();
    try {
        if (hooks_ != nullptr) hooks_->on_next_msg(props, 1, *hello, op);
        hello->prepare();
        port_.send(hello);
        if (hooks_ != nullptr) hooks_->on_complete(props, 1, *hello, op);
        handler_->count_negotiation_msg();
        if (hooks_ != nullptr) hooks_->on_completed(props, 2, *hello, op);
    } catch (...) {
        if (hooks_ != nullptr) hooks_->on_fail(props, 1, *hello, op);
        handler_->fail_hello(*hello);
        if (hooks_ != nullptr) hooks_->on_failed(props, 2, *hello, op);
        throw;
    }
}

void KyvpSession::receive_first_response(bool op) {
    if (handler_->is_finished()) return;
    Msg response = receive_one();
    if (response->kind() != msg::kind::response) no_holder(client_owner, *response);
    auto& props = handler_->properties();
    if (hooks_ != nullptr) hooks_->on_notify(props, 2, *response, op);
    handler_->notify_resp_msg(response);
    if (hooks_ != nullptr) hooks_->on_notified(props, 4, *response, op);
    if (handler_->encryption_filter() == nullptr || handler_->decryption_filter() == nullptr)
        handler_->setup_secure_msg_filter();
}

void KyvpSession::send_request(bool op) {
    if (handler_->is_finished()) return;
    Msg request = handler_->next_negotiation_request();
    if (!request) throw KyvpException(std::wstring(client_owner), Reason::none);
    auto& props = handler_->properties();
    try {
        if (hooks_ != nullptr) hooks_->on_next_msg(props, 4, *request, op);
        request->prepare();
        auto* encryption = handler_->encryption_filter();
        if (encryption != nullptr && !port_.is_loopback()) {
            Msg secure;
            try {
                secure = encryption->send(request);
            } catch (const KyvpMessageException& e) {
                throw KyvpException(std::wstring(client_owner), e);
            }
            if (!secure) throw KyvpException(std::wstring(client_owner), Reason::none);
            port_.send(secure);
        } else {
            port_.send(request);
        }
        if (hooks_ != nullptr) hooks_->on_complete(props, 4, *request, op);
        handler_->complete_req(*request);
        if (hooks_ != nullptr) hooks_->on_completed(props, 8, *request, op);
    } catch (...) {
        if (hooks_ != nullptr) hooks_->on_fail(props, 4, *request, op);
        if (hooks_ != nullptr) hooks_->on_failed(props, 8, *request, op);
        throw;
    }
}

void KyvpSession::receive_response(bool op) {
    if (handler_->is_finished()) return;
    Msg response = open(receive_one(), *handler_, msg::kind::response, client_owner);
    auto& props = handler_->properties();
    if (hooks_ != nullptr) hooks_->on_notify(props, 8, *response, op);
    handler_->notify_resp_msg(response);
    if (hooks_ != nullptr) hooks_->on_notified(props, 16, *response, op);
}

void KyvpSession::round(bool op) {
    send_request(op);
    receive_response(op);
    step(16);
}

// ---- server --------------------------------------------------------------------------------------------------------

KyvpServerSession::KyvpServerSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                                     KyvpNegotiationHooks* hooks)
    : handler_(std::move(handler)), port_(port), hooks_(hooks) {
    if (!handler_) throw ivra::IvraNullPointerException(std::wstring(server_owner), L"No session handler.");
    if (!handler_->is_server_role())
        throw ivra::IvraIllegalStateException(std::wstring(server_owner), L"Not a server-role handler.");
    handler_->attach_port(&port_);
}

Msg KyvpServerSession::receive_one() {
    return receive_from(port_, server_owner);
}

std::unique_ptr<KyvpSession> KyvpServerSession::negotiate() {
    if (!handler_) throw ivra::IvraIllegalStateException(std::wstring(server_owner), L"No session handler.");
    auto& h = *handler_;
    auto& props = h.properties();
    send_welcome();
    receive_hello();
    if (hooks_ != nullptr) {
        hooks_->on_step(props, 2);
        hooks_->on_stepped(props, 2);
    }
    const bool app_iso = h.is_app_iso_required();
    ivra::log_debug(server_owner, L"negotiate app_iso_on_sess_nego_required %d", int(app_iso));
    send_response(2, !app_iso);
    const bool retry = props.auth_retry_support != 0;
    if (!app_iso) {
        if (retry) throw ivra::IvraIllegalStateException(std::wstring(server_owner), L"Internal error.");
        if (!h.is_finished()) round(true);
    } else {
        if (retry) {
            while (!h.is_auth_finished() && !h.is_finished()) round(false);
        } else if (!h.is_finished()) {
            round(false);
        }
        if (!h.is_finished()) {
            if (h.is_auth_finished() && h.get_auth_result()) round(true);
            h.complete_neg_on_isolation();
        }
    }
    // Every step ran on this thread: a negotiation still open now will not finish.
    if (!h.is_finished()) {
        h.set_abort_reason_on_nego(reason_negotiation_failed);
        h.finish_neg(false);
    }
    if (!h.is_established()) {
        throw KyvpException(std::wstring(server_owner), L"Unexpected state of the session negotiated, not established.",
                            Reason{h.get_abort_reason_on_nego()});
    }
    h.release_sch_key();
    return KyvpSession::create_server_side(std::move(handler_), port_);
}

void KyvpServerSession::send_welcome() {
    Msg welcome = handler_->next_welcome_msg();
    if (!welcome) throw KyvpException(std::wstring(server_owner), Reason::none);
    auto& props = handler_->properties();
    try {
        if (hooks_ != nullptr) hooks_->on_next_msg(props, 0, *welcome, false);
        welcome->prepare();
        port_.send(welcome);
        if (hooks_ != nullptr) hooks_->on_complete(props, 0, *welcome, false);
        handler_->count_negotiation_msg();
        if (hooks_ != nullptr) hooks_->on_completed(props, 1, *welcome, false);
    } catch (...) {
        if (hooks_ != nullptr) hooks_->on_fail(props, 0, *welcome, false);
        handler_->fail_welcome(*welcome);
        if (hooks_ != nullptr) hooks_->on_failed(props, 1, *welcome, false);
        throw;
    }
}

void KyvpServerSession::receive_hello() {
    bool end_of_stream = false;
    Msg hello;
    while (!hello) {
        hello = port_.receive_opening(0x82, end_of_stream);
        if (!hello && end_of_stream)
            throw KyvpException(std::wstring(server_owner), L"Hello message was not received.", Reason::none);
    }
    const auto* body = hello->kind() == msg::kind::hello ? hello->get<msg::KyvpHelloMessage>() : nullptr;
    if (body == nullptr)
        throw KyvpMessageException(std::wstring(server_owner), L"The receive message is not a hello message.");
    // A secondary connection names the session it joins: bound to it, or refused with the reason.
    if (const auto* sch = find_body<SecondaryChannelRequestBody>(body->bodies)) {
        const std::uint16_t result = bind_secondary_channel(*sch);
        throw KyvpSecondaryChannelBoundException(std::wstring(server_owner), result);
    }
    auto& props = handler_->properties();
    if (hooks_ != nullptr) hooks_->on_notify(props, 1, *hello, false);
    handler_->notify_hello_msg(hello);
    if (hooks_ != nullptr) hooks_->on_notified(props, 2, *hello, !handler_->is_app_iso_required());
}

void KyvpServerSession::send_response_with_reason(std::uint16_t reason) {
    try {
        auto response = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpResponseMessage{}, true));
        if (reason != 0) response->set_abort_reason(reason);
        response->prepare();
        port_.send(response);
    } catch (const IvraException&) {
    } catch (const std::exception& e) {
        ivra::log_info_always(server_owner, L"Unexpected std::exception was caught.%hs", e.what());
    }
}

std::uint16_t KyvpServerSession::bind_secondary_channel(const SecondaryChannelRequestBody& request) {
    if (request.session_id.empty()) {
        send_response_with_reason(reason_no_session_id);
        return reason_no_session_id;
    }
    std::uint16_t result = 0;
    try {
        if (endpoint_ == nullptr || !*endpoint_) {
            throw ivra::IvraIllegalStateException(std::wstring(server_owner), L"No transport to hand over.");
        }
        // A connection may come while its session still finishes negotiating: it waits, with a back-off, until
        // the session's proof can be checked, at most 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::chrono::milliseconds pause{1};
        for (;;) {
            bool ready = false;
            const bool found = KyvpSessionSecondaryChannelCluster::with_registered(
                request.session_id, [&](KyvpSessionSecondaryChannelCluster& cluster) {
                    if (!cluster.auth().is_ready()) return;
                    ready = true;
                    // The serving session's handler binds the connection to one of its channels and starts it.
                    auto* serving = dynamic_cast<KyvpSessionHandler*>(&cluster.session());
                    if (serving == nullptr) {
                        throw ivra::IvraIllegalStateException(std::wstring(server_owner),
                                                              L"The session takes no secondary connections.");
                    }
                    const KyvpSessionSecondaryChannel& channel = serving->bind_sch_transport(
                        *endpoint_, port_.binding_port(), request.channel, request.token, request.mac);
                    send_response_with_reason(0);
                    serving->setup_sch_bound_transport(channel.get_channel_no());
                });
            if (!found) {
                result = reason_no_session;
                break;
            }
            if (ready) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result = reason_no_session;
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(64));
        }
    } catch (const KyvpSecondaryChannelBindException& e) {
        ivra::log_info(server_owner, L"%ls", e.message());
        result = e.bind_code() != 0 ? reason_bind_unacquired : reason_bind_failed;
    } catch (const IvraException& e) {
        ivra::log_info(server_owner, L"%ls", e.message());
        result = 0xFFFE;
    } catch (const std::exception& e) {
        ivra::log_info(server_owner, L"%hs", e.what());
        result = 0xFFFF;
    }
    if (result != 0) send_response_with_reason(result);
    return result;
}

void KyvpServerSession::send_response(std::uint32_t bit, bool op) {
    const bool first = bit == 2;
    Msg response = handler_->next_negotiation_response();
    if (!response) return;
    auto& props = handler_->properties();
    try {
        if (hooks_ != nullptr) hooks_->on_next_msg(props, bit, *response, op);
        response->prepare();
        auto* encryption = handler_->encryption_filter();
        if (!first && encryption != nullptr && !port_.is_loopback()) {
            Msg secure = encryption->send(response);
            if (!secure) throw KyvpException(std::wstring(server_owner), Reason::none);
            port_.send(secure);
        } else {
            port_.send(response);
        }
        if (hooks_ != nullptr) hooks_->on_complete(props, bit, *response, op);
        handler_->complete_resp(*response);
        if (hooks_ != nullptr) hooks_->on_completed(props, bit * 2, *response, op);
    } catch (...) {
        if (hooks_ != nullptr) hooks_->on_fail(props, bit, *response, op);
        if (hooks_ != nullptr) hooks_->on_failed(props, bit * 2, *response, op);
        throw;
    }
    if (first && (handler_->encryption_filter() == nullptr || handler_->decryption_filter() == nullptr))
        handler_->setup_secure_msg_filter();
}

void KyvpServerSession::receive_request(bool op) {
    if (handler_->is_finished()) return;
    Msg request = open(receive_one(), *handler_, msg::kind::request, server_owner);
    auto& props = handler_->properties();
    if (hooks_ != nullptr) hooks_->on_notify(props, 4, *request, op);
    handler_->notify_req_msg(request);
    if (hooks_ != nullptr) hooks_->on_notified(props, 8, *request, op);
}

void KyvpServerSession::round(bool op) {
    receive_request(op);
    if (hooks_ != nullptr) {
        hooks_->on_step(handler_->properties(), 8);
        hooks_->on_stepped(handler_->properties(), 8);
    }
    send_response(8, op);
}

}  // namespace kyv::proto

namespace kyv::proto {

KyvpEndPointPort::KyvpEndPointPort(KyvtEndPoint& endpoint, bool server_role) : endpoint_(endpoint) {
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(&endpoint);
    if (network == nullptr) return;
    KyvtTransportUtil* util = network->holder().util();
    if (auto* ws = dynamic_cast<KyvtWebSocketUtil*>(util)) {
        kind_ = BindingKind::websocket;
        port_ = server_role ? ws->get_local_port() : ws->get_peer_port();
    } else if (auto* zulk = dynamic_cast<KyvtZulkUtil*>(util)) {
        kind_ = BindingKind::zulk;
        port_ = zulk->virtual_port();
    } else if (auto* tcp = dynamic_cast<KyvtSocketUtil*>(util)) {
        kind_ = BindingKind::tcp;
        port_ = server_role ? get_local_port(tcp->socket()) : get_peer_port(tcp->socket());
    }
}

Msg KyvpEndPointPort::receive(bool& end_of_stream) {
    Msg m = endpoint_.receive_message(end_of_stream, KyvtMessageKinds::received());
    if (!m && !end_of_stream) endpoint_.wait_for_message();
    return m;
}

Msg KyvpEndPointPort::receive_opening(std::uint8_t type, bool& end_of_stream) {
    Msg m = type == 0x81 ? endpoint_.receive_welcome() : endpoint_.receive_hello();
    end_of_stream = m == nullptr;
    return m;
}

void KyvpSession::start() {
    if (!owned_endpoint_)
        throw ivra::IvraIllegalStateException(std::wstring(client_owner), L"The session has no end point of its own.");
    start(*owned_endpoint_);
}

void KyvpSession::start(KyvtEndPoint& endpoint) {
    if (channel_) throw ivra::IvraIllegalStateException(std::wstring(client_owner), L"The session has started.");
    if (!handler_->is_established())
        throw ivra::IvraIllegalStateException(std::wstring(client_owner), L"The session is not established.");
    if (!endpoint.is_loopback()) handler_->pause_handler().set_transport(&endpoint);
    if (endpoint.is_loopback()) handler_->operation_manager().set_inbound_endpoint(&endpoint);
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(&endpoint); network != nullptr && server_side_) {
        network->set_close_on_destroy();  // the server's end closes its connection with the session
    }
    channel_ = KyvpSessionPrimaryChannel::create_loopback(endpoint, *handler_, &handler_->channel_handler(),
                                                          handler_->is_server_role());
    if (bandwidth_) {
        const Bandwidth& b = *bandwidth_;
        channel_->setup_bwmgt(b.send, b.receive, b.session_send, b.session_receive, b.load_management, b.disable);
    }
    if (const KyvuStatisticsRecorderParameters* p = recording_ ? recording_.get() : borrowed_recording_) {
        channel_->start_recording(recording_interval_, *p);
    }
    KyvpSessionChannelBondingFilter* bonding = handler_->bonding_filter();
    if (bonding != nullptr) bonding->set_buffer_total(handler_->properties().sess_buffer_size);
    channel_->setup_channel();
    channel_->start_channel();
    handler_->set_primary_endpoint(&endpoint);
    event_handler_ = std::make_unique<KyvpSessionEventHandler>(*handler_);
    if (bonding != nullptr) event_handler_->set_bonding_filter(bonding);
    event_handler_->start();
    if (bonding != nullptr) {
        // The secondaries connect on their own threads while data already moves over the primary, whose settings
        // they take.
        handler_->sch_cluster()->set_primary_channel(channel_.get());
        handler_->start_sch_cluster();
        bonding->start_thread();
    }
}

void KyvpSession::setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit, std::int64_t session_send_limit,
                              std::int64_t session_receive_limit, bool load_management, bool disable) {
    bandwidth_ =
        Bandwidth{send_limit, receive_limit, session_send_limit, session_receive_limit, load_management, disable};
    if (channel_) {
        channel_->setup_bwmgt(send_limit, receive_limit, session_send_limit, session_receive_limit, load_management,
                              disable);
    }
}

void KyvpSession::start_recording(std::uint32_t interval_sec, const KyvuStatisticsRecorderParameters& parameters) {
    recording_interval_ = interval_sec;
    if (typeid(parameters) == typeid(KyvuStatisticsRecorderDefaultParameters)) {
        recording_ = static_cast<const KyvuStatisticsRecorderDefaultParameters&>(parameters).clone();
    } else {
        borrowed_recording_ = &parameters;  // the caller's own kind of parameters, which must outlive the session
    }
    if (channel_) channel_->start_recording(interval_sec, recording_ ? *recording_ : parameters);
}

std::uint32_t KyvpSession::get_interval_sec() const {
    return channel_ ? channel_->get_interval_sec() : recording_interval_;
}

bool KyvpSession::record_if_due(std::chrono::microseconds* wait, bool forced) {
    if (!channel_) return false;
    const bool recorded = channel_->record_if_due(wait, forced);
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) cluster->record_statistics(wait, forced);
    if (recorded) log_progress();
    return recorded;
}

void KyvpSession::log_progress() {
    try {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress_ < std::chrono::seconds(5)) return;
        const KyvpTransportStatistics t = get_transport_statistics();
        ivra::log_debug(client_owner, L"progress (tx=%llu bytes, rx=%llu bytes).",
                        static_cast<unsigned long long>(t.tx_bytes), static_cast<unsigned long long>(t.rx_bytes));
        last_progress_ = now;
    } catch (const ivra::IvraException&) {
        // a progress line is worth no failure
    } catch (const std::exception& e) {
        ivra::log_info_always(client_owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(client_owner, L"Unexpected something as exception was caught.");
    }
}

KyvpTransportStatistics KyvpSession::get_transport_statistics() const {
    KyvpTransportStatistics record;
    if (channel_) channel_->get_transport_settings(record);
    // A bonded session adds what its secondary connections moved.
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            if (cluster->channel(i).is_started()) cluster->channel(i).get_transport_settings(record);
        }
    }
    return record;
}

std::array<KyvpProtocolChannelsEstablishedInfo, 3> KyvpSession::get_channels_established_info() const {
    std::array<KyvpProtocolChannelsEstablishedInfo, 3> info;
    auto* network = channel_ ? dynamic_cast<KyvtTxCtrlEndPoint*>(channel_->get_endpoint()) : nullptr;
    if (network == nullptr) return info;
    KyvpProtocolChannelsEstablishedInfo& used = info[network->is_zulk() ? 1 : network->is_websocket() ? 2 : 0];
    used.used_by_primary = true;
    ++used.channels;
    const TransportDescriptions d = channel_->describe_transport();
    used.description = d.kind + L" " + d.local + L" " + d.peer;
    used.kind = d.kind;
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            auto* e = cluster->channel(i).is_started()
                          ? dynamic_cast<KyvtTxCtrlEndPoint*>(cluster->channel(i).get_endpoint())
                          : nullptr;
            if (e == nullptr) continue;
            KyvpProtocolChannelsEstablishedInfo& record = info[e->is_zulk() ? 1 : e->is_websocket() ? 2 : 0];
            ++record.channels;
            if (record.kind.empty()) record.kind = cluster->channel(i).describe_transport().kind;
        }
    }
    return info;
}

void KyvpSession::share_transport_with_separated_proc() {
    if (!channel_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No primary channel.");
    channel_->share_transport_with_separated_proc();
}

void KyvpSession::abort(std::uint16_t reason) {
    if (!channel_ || channel_->get_endpoint() == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(client_owner), L"No primary channel.");
    // The drivers stop before the signal leaves: a message they refuse meanwhile is the abort's, not a failure.
    handler_->note_abort_coming();
    Msg signal = channel_->get_endpoint()->send_signal(reason);
    if (signal) handler_->on_msg_sent(Slot::signal, signal, facts_of(*signal));
    handler_->abort(reason);
    handler_->operation_manager().wake();
}

void KyvpSession::discard_unsent() {
    if (!channel_) return;
    if (KyvpFilterStage* sender = channel_->sender()) sender->discard_unsent();
    KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster();
    // A bond is one ordered stream: the peer takes the signal only after what every connection carried before it,
    // and the end of any one connection before then would fail its session. The primary connection waits for the
    // answer, which may come on any of them, before it ends; every connection reads on until it closes.
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(channel_->get_endpoint())) {
        network->lift_budget(cluster == nullptr ? KyvtAbortClose::answer_after_end : KyvtAbortClose::answer_before_end);
    }
    if (cluster == nullptr) return;
    for (std::size_t i = 0; i < cluster->size(); ++i) {
        KyvpSessionSecondaryChannel& secondary = cluster->channel(i);
        if (!secondary.is_started()) continue;
        if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(secondary.get_endpoint())) {
            network->lift_budget(KyvtAbortClose::no_wait);
        }
    }
}

void KyvpSession::no_further_op(bool close) {
    handler_->mark_no_further_op();
    if (channel_) channel_->shutdown(close && !channel_->has_loopback_endpoint());
    if (handler_->sch_cluster() != nullptr) handler_->stop_sch_cluster();
}

void KyvpSession::shutdown_channels() {
    if (channel_) channel_->join();
    if (event_handler_) {
        event_handler_->stop();
        event_handler_->join();
    }
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        handler_->stop_sch_cluster();
        handler_->join_sch_cluster();
        cluster->set_primary_channel(nullptr);
    }
    if (KyvpSessionChannelBondingFilter* bonding = handler_->bonding_filter()) bonding->stop_thread();
    handler_->operation_manager().set_inbound_endpoint(nullptr);
    handler_->set_primary_endpoint(nullptr);
}

}  // namespace kyv::proto
