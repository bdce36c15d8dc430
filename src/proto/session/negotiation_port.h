// What negotiation needs of a session's transport and of the driver that runs the first operation.
//
// KyvpNegotiationPort carries the negotiation messages before any stage thread exists: a network end point writes
// and reads them on the connection, the loopback hands the message objects to the other side. The driver's
// negotiation interceptor implements KyvpNegotiationHooks and sees every negotiation message before and after it
// is handled.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/msg/message.h"

namespace kyv::proto {

class KyvpSessionProperties;
using Msg = std::shared_ptr<msg::KyvpMessage>;

// The transport kinds of the 8-byte connection record.
enum class BindingKind : std::uint8_t { none = 0, tcp = 1, zulk = 2, websocket = 3 };

class KyvpNegotiationPort {
  public:
    virtual ~KyvpNegotiationPort() = default;
    virtual bool is_loopback() const noexcept = 0;
    // A TLS WebSocket: the connection itself is protected.
    virtual bool is_protected_transport() const noexcept { return false; }
    // Sends a prepared message; a transport failure raises KyvtIOException.
    virtual void send(const Msg& message) = 0;
    // Blocks until a message or the end of the stream (then null with `end_of_stream` set). A loopback side may
    // return null alone after a wait of at most 16 ms that found nothing.
    virtual Msg receive(bool& end_of_stream) = 0;
    // The Welcome and the Hello are read by their own receive: `type` is the one the next receive must give.
    virtual Msg receive_opening(std::uint8_t /*type*/, bool& end_of_stream) { return receive(end_of_stream); }
    // While on, a caught SIGINT or SIGTERM ends blocking transport calls.
    virtual void set_signal_handling(bool /*on*/) {}
    // The record that binds message protection to the connection: kind and the server's port.
    virtual BindingKind binding_kind() const { return BindingKind::none; }
    virtual std::uint16_t binding_port() const { return 0; }
};

// The driver's hooks around each negotiation message. `bit` names the message in the order of the exchange, and
// `op_param_exchange` tells whether the message carries the operation's parameters.
class KyvpNegotiationHooks {
  public:
    virtual ~KyvpNegotiationHooks() = default;
    virtual void on_next_msg(KyvpSessionProperties&, std::uint32_t /*bit*/, msg::KyvpMessage&, bool) {}
    virtual void on_complete(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_completed(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_fail(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_failed(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_notify(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_notified(KyvpSessionProperties&, std::uint32_t, msg::KyvpMessage&, bool) {}
    virtual void on_step(KyvpSessionProperties&, std::uint32_t /*phase*/) {}
    virtual void on_stepped(KyvpSessionProperties&, std::uint32_t /*phase*/) {}
};

}  // namespace kyv::proto
