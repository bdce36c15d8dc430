// The client side of one session, and the port that either side negotiates over an end point: the session made
// over a connected transport (or one side of a loopback pair), its negotiation on the connecting thread and the
// first operation's registration. What the session does once it runs is in session_run.cpp.
#include "proto/session/client_session.h"

#include <exception>

#include "base/exception.h"
#include "proto/session/negotiation_exchange.h"
#include "proto/session/secondary_channel.h"
#include "proto/struct/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/tcp_util.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

namespace kyv::proto {

using negotiation::reason_auth_failed;
using negotiation::reason_negotiation_failed;

namespace {
constexpr std::wstring_view owner = KyvpSession::class_name;
}  // namespace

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

KyvpSession::KyvpSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                         KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener)
    : handler_(std::move(handler)), port_(port), hooks_(hooks), listener_(listener) {
    if (!handler_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session handler.");
    handler_->attach_port(&port_);
}

KyvpSession::~KyvpSession() {
    // A session dropped while it runs (an exception between start and close, say) ends as an abort does: its
    // transport closes at once, which ends the receiver's read, and every thread is joined while what it uses is
    // still there.
    if (channel_ && !channel_->is_finished()) {
        try {
            handler_->note_abort_coming();
            if (KyvtEndPoint* e = channel_->get_endpoint(); e != nullptr && !e->is_loopback()) {
                e->close_if(true, true, false);
            }
            channel_->abort_threads();
            shutdown_channels();
        } catch (const std::exception& e) {  // a destructor lets nothing out
            ivra::log_debug(owner, L"%hs", e.what());
        }
    }
    KyvpSessionSecondaryChannelCluster* cluster = handler_ ? handler_->sch_cluster() : nullptr;
    if (cluster == nullptr || cluster->primary_channel() == nullptr) return;
    try {
        handler_->stop_sch_cluster();
        handler_->join_sch_cluster();
    } catch (const ivra::IvraException& e) {
        ivra::log_debug(owner, L"%hs", e.what());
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
        throw ivra::IvraIllegalStateException(std::wstring(owner),
                                              L"The negotiating operation has not finished its negotiation.");
    }
    if (op.get_result()) {
        handler_->reg_op(op);
        return;
    }
    handler_->unload_driver(op);
    const std::uint16_t reason = op.get_abort_reason() != 0 ? op.get_abort_reason() : reason_negotiation_failed;
    throw KyvpException(std::wstring(owner), Reason{reason});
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
    handler_->get_security_description(event);
    return event;
}

bool KyvpSession::has_integrity_check() {
    auto* encryption = handler_->encryption_filter();
    auto* decryption = handler_->decryption_filter();
    return encryption != nullptr && decryption != nullptr && encryption->has_integrity_check() &&
           decryption->has_integrity_check();
}

Msg KyvpSession::receive_one() {
    return negotiation::receive_from(port_, owner);
}

void KyvpSession::step(std::uint32_t phase) {
    if (hooks_ == nullptr) return;
    hooks_->on_step(handler_->properties(), phase);
    hooks_->on_stepped(handler_->properties(), phase);
}

void KyvpSession::negotiate() {
    if (server_side_) throw KyvpException(std::wstring(owner), L"The session is in server side.", Reason::none);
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
        ivra::log_debug(owner, L"negotiate app_iso_on_sess_nego_required %d", int(app_iso));
        send_hello(!app_iso);
        receive_first_response(!app_iso);
        step(4);
        negotiation::run_rounds(h, app_iso, owner, [this](bool op) { round(op); });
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
    throw KyvpException(std::wstring(owner), Reason{reason});
}

void KyvpSession::receive_welcome() {
    bool end_of_stream = false;
    Msg welcome;
    while (!welcome) {
        welcome = port_.receive_opening(0x81, end_of_stream);
        if (!welcome && end_of_stream) {
            throw KyvpException(std::wstring(owner),
                                L"No welcome message from the server was received. The server might refuse your "
                                L"request to connect subject to its admission control or access control list.",
                                Reason::server_busy);
        }
    }
    if (welcome->kind() != msg::kind::welcome)
        throw KyvpMessageException(std::wstring(owner), L"The receive message is not a welcome message.");
    if (hooks_ != nullptr) hooks_->on_notify(handler_->properties(), 0, *welcome, false);
    handler_->notify_welcome_msg(welcome);
    if (hooks_ != nullptr) hooks_->on_notified(handler_->properties(), 1, *welcome, !handler_->is_app_iso_required());
}

void KyvpSession::send_hello(bool op) {
    Msg hello = handler_->next_hello_msg();
    if (!hello) throw KyvpException(std::wstring(owner), Reason::none);
    negotiation::send_between_hooks(
        hooks_, handler_->properties(), *hello, 1, 2, op, [&] { port_.send(hello); },
        [&] { handler_->count_negotiation_msg(); }, [&] { handler_->fail_hello(*hello); });
}

void KyvpSession::receive_first_response(bool op) {
    if (handler_->is_finished()) return;
    Msg response = receive_one();
    if (response->kind() != msg::kind::response) negotiation::no_holder(owner, *response);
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
    if (!request) throw KyvpException(std::wstring(owner), Reason::none);
    const auto send = [&] {
        auto* encryption = handler_->encryption_filter();
        if (encryption == nullptr || port_.is_loopback()) {
            port_.send(request);
            return;
        }
        Msg secure;
        try {
            secure = encryption->send(request);
        } catch (const KyvpMessageException& e) {
            throw KyvpException(std::wstring(owner), e);
        }
        if (!secure) throw KyvpException(std::wstring(owner), Reason::none);
        port_.send(secure);
    };
    negotiation::send_between_hooks(
        hooks_, handler_->properties(), *request, 4, 8, op, send, [&] { handler_->complete_req(*request); }, [] {});
}

void KyvpSession::receive_response(bool op) {
    if (handler_->is_finished()) return;
    Msg response = negotiation::open(receive_one(), *handler_, msg::kind::response, owner);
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

}  // namespace kyv::proto
