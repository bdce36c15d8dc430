// The steps of a negotiation that the client's and the server's session share: one read that waits for a whole
// message or the end of the stream, the opening of a secure message, and the sending of one between the hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/negotiation_rules.h"
#include "proto/session/session_handler.h"
#include "proto/struct/exception.h"
#include "runtime/exception.h"

namespace kyv::proto::negotiation {

// The end of the stream while negotiating.
[[noreturn]] inline void closed(std::wstring_view owner) {
    throw KyvtIOException(std::wstring(owner), L"The transport was closed while negotiating.");
}

// A negotiation read takes one kind only; another kind has no holder to go to.
[[noreturn]] inline void no_holder(std::wstring_view owner, const msg::KyvpMessage& m) {
    const wchar_t* text = m.kind() == msg::kind::secure ? L"A holder for a secure message is null."
                          : m.kind() == msg::kind::nop  ? L"A holder for a NOP message is null."
                                                        : L"A holder for a message is null.";
    throw ivra::IvraNullPointerException(std::wstring(owner), text);
}

inline Msg receive_from(KyvpNegotiationPort& port, std::wstring_view owner) {
    for (;;) {
        bool end_of_stream = false;
        Msg m = port.receive(end_of_stream);
        if (m) return m;
        if (end_of_stream) closed(owner);
    }
}

// Opens a secure negotiation message; a plain one on a protected session is taken only when it reports an error
// (an Abort body), which a peer sends in clear. Anything else in clear could have been put there on the path.
inline Msg open(const Msg& m, KyvpSessionHandler& handler, std::uint8_t kind, std::wstring_view owner) {
    auto* decryption = handler.decryption_filter();
    if (m->kind() == msg::kind::secure) {
        if (decryption == nullptr) throw KyvpException(std::wstring(owner), Reason::none);
        Msg plain;
        try {
            plain = std::make_shared<msg::KyvpMessage>(decryption->unwrap(*m));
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
        if (!reason || (*reason & unlimited_reason_bit) == 0) {
            throw KyvpException(std::wstring(owner), L"A plain message was refused on a protected session.",
                                Reason{reason_negotiation_failed});
        }
    }
    return m;
}

// The rounds of Request and Response after the first Response, alike on both sides: one round for the operation
// without application isolation; with it, the authentication rounds (as many as a retry needs), then the
// operation's round once the authentication succeeded. `round` (bool op) runs one round.
template <class Round>
void run_rounds(KyvpSessionHandler& h, bool app_iso, std::wstring_view owner, Round&& round) {
    const bool retry = h.properties().auth_retry_support != 0;
    if (!app_iso) {
        if (retry) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
        if (!h.is_finished()) round(true);
        return;
    }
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

// Sends `m` between the hooks: those before and around the sending get `bit`, those after the handler took the
// sent message `done_bit`. `send` puts the prepared message on the port, `sent` tells the handler it went and
// `failed` that it did not; the failure itself goes on to the caller.
template <class Send, class Sent, class Failed>
void send_between_hooks(KyvpNegotiationHooks* hooks, KyvpSessionProperties& props, msg::KyvpMessage& m,
                        std::uint32_t bit, std::uint32_t done_bit, bool op, Send&& send, Sent&& sent, Failed&& failed) {
    try {
        if (hooks != nullptr) hooks->on_next_msg(props, bit, m, op);
        m.prepare();
        send();
        if (hooks != nullptr) hooks->on_complete(props, bit, m, op);
        sent();
        if (hooks != nullptr) hooks->on_completed(props, done_bit, m, op);
    } catch (...) {
        if (hooks != nullptr) hooks->on_fail(props, bit, m, op);
        failed();
        if (hooks != nullptr) hooks->on_failed(props, done_bit, m, op);
        throw;
    }
}

}  // namespace kyv::proto::negotiation
