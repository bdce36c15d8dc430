// What the stages, the channels and the event thread need of their session: the session handler implements this
// interface (its message hooks, its end test and its failure report), and tests implement it with a script.
//
// Threads: the outbound stage that heads the chain calls prepare_next_msgs; the sender calls the sent and failed
// hooks; the last inbound stage calls notify_msg; any stage thread may call the rest. The session guards its own
// state.
#pragma once

#include <cstdint>

#include "base/reason.h"
#include "proto/session/message_slots.h"
#include "runtime/bytes.h"

namespace kyv {
class KyvtEndPoint;
}

namespace kyv::proto {

class KyvpSessionOperationManager;
class KyvpSessionPauseHandler;
class KyvpSessionChannelBondingFilter;
class KyvpSessionPrivilegeSeparationManager;

namespace msg::filter {
class KyvpMessageIOFilter;
}

// What a channel's setup reads of the negotiated session.
struct KyvpChannelSettings {
    bool header_encryption = false;   // resp_cipher_bit7
    bool content_encryption = false;  // resp_cipher_bit6
    std::uint8_t cipher = 0;          // 0 and 1: none
    std::uint8_t digest_alg = 0;
    bool integrity_check_disabled = false;
    std::uint8_t compress_alg = 0;  // 0x80: zlib
    bool header_compression = false;
    bool content_compression = false;
    std::uint16_t compress_level = 0;        // the negotiated compression code
    std::uint16_t requested_congestion = 0;  // zulk congestion-mode bits: asked for, and answered by the server
    std::uint16_t actual_congestion = 0;
};

class KyvpStageSession {
  public:
    virtual ~KyvpStageSession() = default;

    // Raises the message event on the session handler's message-event listener, when it has one.
    enum class MessageEvent : std::uint8_t { sent, send_failed, read };
    virtual void raise_msg_event(MessageEvent event, const KyvpMessage& message) = 0;
    // True once nothing more is to be sent and the session may end; `stuck`: a bonded channel whose peer ended its
    // stream while the send window is full.
    virtual bool is_ready_to_stop(bool stuck) = 0;
    // Whether negotiation finished and operations run.
    virtual bool is_established() = 0;
    // Whether the peer ended its part: its FIN Request of every operation arrived, or the session was aborted. A
    // peer that closes its stream before that dropped the connection.
    virtual bool has_peer_ended() { return true; }
    // The peer ended its stream after its part and after this side's FIN Request and FIN Response left: the answer
    // to this side's FIN can no longer come, and the exchange counts as done.
    virtual void on_stream_ended_after_fin() {}
    // Every operation's FIN Request arrived, and this side's FIN Request and FIN Response left: what is still sent
    // (keep-alives, pause notes) no longer matters, and the peer may close at any moment.
    virtual bool is_fin_exchange_over() { return false; }
    // Fills the first ten slots with the next messages to send. `short_recv_timeout` comes back set when a driver
    // asks for the short receive time-out.
    virtual void prepare_next_msgs(MessageSlots& slots, bool& short_recv_timeout) = 0;
    // After the sender wrote a message: the hook of its kind (complete_ plus the kind), or on failure fail_ plus the
    // kind. `facts` were read before the message was handed over; NOPs have no hooks.
    virtual void on_msg_sent(Slot slot, const Msg& message, const SentFacts& facts) = 0;
    virtual void on_msg_send_failed(Slot slot, const Msg& message, const SentFacts& facts) = 0;
    // A received plain message: the hook of its kind (notify_ plus the kind).
    virtual void notify_msg(Slot slot, const Msg& message) = 0;
    // A stage's transport failed or a stage failed: the session ends with the reason (set once).
    virtual void on_transport_failure(Reason reason) = 0;

    // The negotiated settings, the secure filters that negotiation already used (null when none; the channel's stages
    // then continue their counters), the shared key and the 8-byte record that binds protection to a connection.
    virtual KyvpChannelSettings channel_settings() = 0;
    virtual msg::filter::KyvpMessageIOFilter* encryption_filter() noexcept { return nullptr; }
    virtual msg::filter::KyvpMessageIOFilter* decryption_filter() noexcept { return nullptr; }
    virtual ivra::SecureBytes shared_key() { return {}; }
    virtual ivra::Bytes get_conn_binding_info(std::uint16_t /*channel_no*/) { return ivra::Bytes(8, 0); }
    virtual bool is_server_role() const noexcept { return false; }
    // The session's users must authenticate (server role).
    virtual bool is_auth_required() const noexcept { return false; }

    // For the event thread: negotiation of the session's negotiating operation has ended; the session was aborted
    // and holds no pending NOP nor a second pending message; the primary channel's end point (null before it).
    virtual bool is_negotiating_op_done() { return false; }
    virtual bool is_aborted_and_idle() { return false; }
    virtual KyvtEndPoint* primary_endpoint() noexcept { return nullptr; }

    virtual KyvpSessionOperationManager& operation_manager() = 0;
    virtual KyvpSessionPauseHandler& pause_handler() = 0;
    // The session's bonding filter; null while it has none (a single-channel session).
    virtual KyvpSessionChannelBondingFilter* bonding_filter() noexcept { return nullptr; }
    // The link to a separated server process that the session handler keeps; null for other sessions.
    virtual KyvpSessionPrivilegeSeparationManager* privsep_manager() noexcept { return nullptr; }
};

}  // namespace kyv::proto
