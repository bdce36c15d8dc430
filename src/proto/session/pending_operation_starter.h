// What starts a further operation on an established session while none is loaded. The session handler owns at most
// one (set_pending_op_starter) and deletes it once no further operation is expected (mark_no_further_op).
//
// Outbound: while no operation is negotiating, the handler asks has_next_msg before it asks the registered
// operations for messages; on a yes it makes the negotiation message of its role (a Request for a client, a
// Response for a server, with the protocol-header flag 0x80), lets on_next_msg fill it, hands it out and loads the
// operation that on_next_msg returned as the negotiating one. Inbound: a Request that names an operation (its
// OperationIndicator body) which no loaded operation takes reaches on_msg_notify and on_msg_notified.
//
// Threads: the outbound stage calls the first two, the inbound stage the last two; the starter guards its own state.
#pragma once

#include <cstdint>

#include "proto/msg/message.h"

namespace kyv::proto {

class KyvpSessionOperationHandler;

class KyvpPendingOperationStarter {
  public:
    virtual ~KyvpPendingOperationStarter() = default;
    // Whether the starter has the first negotiation message of a further operation (class 2: Request or Response).
    virtual bool has_next_msg(std::uint32_t msg_class) = 0;
    // Fills that message; returns the operation it starts, which the session loads (it stays the caller's), or null.
    virtual KyvpSessionOperationHandler* on_next_msg(msg::KyvpMessage& message, std::uint32_t msg_class) = 0;
    // Around the receipt of a Request for an operation that the session does not hold.
    virtual void on_msg_notify(const msg::KyvpMessage& request, std::uint32_t msg_class) = 0;
    virtual void on_msg_notified(const msg::KyvpMessage& request, std::uint32_t msg_class) = 0;
};

}  // namespace kyv::proto
