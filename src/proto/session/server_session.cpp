// The server side of one session's negotiation, run on the calling thread before any stage thread exists: Welcome
// sent, Hello read (a secondary connection's Hello binds it to the session it names instead), the first Response,
// then the rounds of Request and Response. The handler's steps that fill and judge each message are in
// server_negotiation.cpp.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/exception.h"
#include "proto/session/client_session.h"
#include "proto/session/negotiation_exchange.h"
#include "proto/session/secondary_channel.h"
#include "proto/struct/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

using msg::KyvpMessage;
using negotiation::reason_negotiation_failed;

namespace {

constexpr std::wstring_view owner = KyvpServerSession::class_name;
// Answers two cases: no session is registered under the id, or one is but its proof was still not
// ready when the wait ran out.
constexpr std::uint16_t reason_no_session = 0xBFFE;
constexpr std::uint16_t reason_no_session_id = 0xBFF6;
constexpr std::uint16_t reason_bind_unacquired = 0xBFF3;
constexpr std::uint16_t reason_bind_failed = 0xBFF5;

}  // namespace

// The checks come before attach_port(), so a handler that is missing or of the wrong role is never
// tied to the port. hooks may be null; each use tests it.
KyvpServerSession::KyvpServerSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                                     KyvpNegotiationHooks* hooks)
    : handler_(std::move(handler)), port_(port), hooks_(hooks) {
    if (!handler_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session handler.");
    if (!handler_->is_server_role())
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"Not a server-role handler.");
    handler_->attach_port(&port_);
}

Msg KyvpServerSession::receive_one() {
    return negotiation::receive_from(port_, owner);
}

// The hook numbers double along the exchange: Welcome passes 0 and 1, Hello 1 and 2, the first
// Response 2 and 4, a Request 4 and 8, and a round's Response 8 and 16. Each round starts again at
// 4. On success the handler is handed over to the new session, so this object negotiates once.
std::unique_ptr<KyvpSession> KyvpServerSession::negotiate() {
    if (!handler_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session handler.");
    auto& h = *handler_;
    auto& props = h.properties();
    send_welcome();
    receive_hello();
    if (hooks_ != nullptr) {
        hooks_->on_step(props, 2);
        hooks_->on_stepped(props, 2);
    }
    // Read after the Hello has been handled, and the same value then serves the first Response and
    // the rounds. The op flag is its inverse: when application isolation is required, the first
    // Response goes out with op false.
    const bool app_iso = h.is_app_iso_required();
    ivra::log_debug(owner, L"negotiate app_iso_on_sess_nego_required %d", int(app_iso));
    send_response(2, !app_iso);
    negotiation::run_rounds(h, app_iso, owner, [this](bool op) { round(op); });
    // Every step ran on this thread: a negotiation still open now will not finish.
    if (!h.is_finished()) {
        // The reason is set before finish_neg(), because the exception thrown below for a session
        // that is not established reads it back from the handler.
        h.set_abort_reason_on_nego(reason_negotiation_failed);
        h.finish_neg(false);
    }
    if (!h.is_established()) {
        throw KyvpException(std::wstring(owner), L"Unexpected state of the session negotiated, not established.",
                            Reason{h.get_abort_reason_on_nego()});
    }
    // Must come before the return, which gives the handler away.
    h.release_sch_key();
    return KyvpSession::create_server_side(std::move(handler_), port_);
}

void KyvpServerSession::send_welcome() {
    Msg welcome = handler_->next_welcome_msg();
    if (!welcome) throw KyvpException(std::wstring(owner), Reason::none);
    negotiation::send_between_hooks(
        hooks_, handler_->properties(), *welcome, 0, 1, false, [&] { port_.send(welcome); },
        [&] { handler_->count_negotiation_msg(); }, [&] { handler_->fail_welcome(*welcome); });
}

void KyvpServerSession::receive_hello() {
    bool end_of_stream = false;
    Msg hello;
    // An empty result without end of stream means nothing has arrived yet, so the loop asks again.
    // A message that comes together with end of stream is still used.
    while (!hello) {
        hello = port_.receive_opening(0x82, end_of_stream);
        if (!hello && end_of_stream)
            throw KyvpException(std::wstring(owner), L"Hello message was not received.", Reason::none);
    }
    const auto* body = hello->kind() == msg::kind::hello ? hello->get<msg::KyvpHelloMessage>() : nullptr;
    if (body == nullptr)
        throw KyvpMessageException(std::wstring(owner), L"The receive message is not a hello message.");
    // A secondary connection names the session it joins: bound to it, or refused with the reason.
    if (const auto* sch = find_body<SecondaryChannelRequestBody>(body->bodies)) {
        // The exception is thrown for a result of 0 too: it is how a secondary connection leaves
        // negotiate(), bound or refused, and the caller tells the two apart by the result it
        // carries.
        const std::uint16_t result = bind_secondary_channel(*sch);
        throw KyvpSecondaryChannelBoundException(std::wstring(owner), result);
    }
    auto& props = handler_->properties();
    if (hooks_ != nullptr) hooks_->on_notify(props, 1, *hello, false);
    handler_->notify_hello_msg(hello);
    if (hooks_ != nullptr) hooks_->on_notified(props, 2, *hello, !handler_->is_app_iso_required());
}

// A reason of 0 sends a Response without an abort reason, which is the answer to a successful
// bind. Failures to send are swallowed here so that they do not replace the bind result the caller
// is about to return.
void KyvpServerSession::send_response_with_reason(std::uint16_t reason) {
    try {
        auto response = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpResponseMessage{}, true));
        if (reason != 0) response->set_abort_reason(reason);
        response->prepare();
        port_.send(response);
    } catch (const IvraException&) {
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    }
}

// Returns 0 when the connection was bound, otherwise the reason that was also sent to the peer.
// Success is answered inside the callback and refusals at the end, because only the callback knows
// the moment between binding and starting.
std::uint16_t KyvpServerSession::bind_secondary_channel(const SecondaryChannelRequestBody& request) {
    if (request.session_id.empty()) {
        send_response_with_reason(reason_no_session_id);
        return reason_no_session_id;
    }
    std::uint16_t result = 0;
    try {
        // Thrown inside the try block, so a missing transport ends as the result 0xFFFE and a
        // refusal to the peer, not as an exception to the caller.
        if (endpoint_ == nullptr || !*endpoint_) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"No transport to hand over.");
        }
        // A connection may come while its session still finishes negotiating: it waits, with a back-off, until
        // the session's proof can be checked, at most 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The pauses run 1, 2, 4 and so on up to 64 ms and then stay at 64; the first six add up
        // to 63 ms, so a session that is almost ready is picked up quickly.
        std::chrono::milliseconds pause{1};
        for (;;) {
            bool ready = false;
            const bool found = KyvpSessionSecondaryChannelCluster::with_registered(
                request.session_id, [&](KyvpSessionSecondaryChannelCluster& cluster) {
                    // Leaves ready false, so the loop sleeps and looks the session up again. The
                    // sleep is outside the callback, and a session that disappears meanwhile ends
                    // the wait at once through found.
                    if (!cluster.auth().is_ready()) return;
                    ready = true;
                    // The serving session's handler binds the connection to one of its channels and starts it.
                    auto* serving = dynamic_cast<KyvpSessionHandler*>(&cluster.session());
                    if (serving == nullptr) {
                        throw ivra::IvraIllegalStateException(std::wstring(owner),
                                                              L"The session takes no secondary connections.");
                    }
                    const KyvpSessionSecondaryChannel& channel = serving->bind_sch_transport(
                        *endpoint_, port_.binding_port(), request.channel, request.token, request.mac);
                    // The answer goes out after the bind, which may still throw and be refused,
                    // and before the bound transport is set up for the channel's own traffic.
                    send_response_with_reason(0);
                    serving->setup_sch_bound_transport(channel.get_channel_no());
                });
            if (!found) {
                result = reason_no_session;
                break;
            }
            if (ready) break;
            // Checked after an attempt and before the sleep, so a session that becomes ready
            // during the last pause is still bound. The wait can therefore run past 30 s by about
            // one pause.
            if (std::chrono::steady_clock::now() >= deadline) {
                result = reason_no_session;
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(64));
        }
    } catch (const KyvpSecondaryChannelBindException& e) {
        ivra::log_info(owner, L"%ls", e.message());
        // A nonzero bind code becomes 0xBFF3, a zero one 0xBFF5. This handler stands before the
        // general ones because C++ takes the first that matches.
        result = e.bind_code() != 0 ? reason_bind_unacquired : reason_bind_failed;
    } catch (const IvraException& e) {
        ivra::log_info(owner, L"%ls", e.message());
        result = 0xFFFE;
    } catch (const std::exception& e) {
        ivra::log_info(owner, L"%hs", e.what());
        result = 0xFFFF;
    }
    if (result != 0) send_response_with_reason(result);
    return result;
}

void KyvpServerSession::send_response(std::uint32_t bit, bool op) {
    const bool first = bit == 2;
    Msg response = handler_->next_negotiation_response();
    if (!response) return;
    const auto send = [&] {
        auto* encryption = handler_->encryption_filter();
        // The first Response goes out plain because the secure filters are set up only after it.
        // Loopback stays plain in later rounds as well.
        if (first || encryption == nullptr || port_.is_loopback()) {
            port_.send(response);
            return;
        }
        Msg secure = encryption->send(response);
        if (!secure) throw KyvpException(std::wstring(owner), Reason::none);
        port_.send(secure);
    };
    // The hooks and complete_resp() get the plain response, not the encrypted message that
    // travels.
    negotiation::send_between_hooks(
        hooks_, handler_->properties(), *response, bit, bit * 2, op, send, [&] { handler_->complete_resp(*response); },
        [] {});
    // Runs after the send, and only if either filter is still missing, so a complete pair is kept.
    if (first && (handler_->encryption_filter() == nullptr || handler_->decryption_filter() == nullptr))
        handler_->setup_secure_msg_filter();
}

void KyvpServerSession::receive_request(bool op) {
    // A finished negotiation expects no further Request, and reading would wait for one. round()
    // still runs its step hooks and asks the handler for a Response, which may be null and is then
    // skipped.
    if (handler_->is_finished()) return;
    Msg request = negotiation::open(receive_one(), *handler_, msg::kind::request, owner);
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
