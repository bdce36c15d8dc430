// A session handler bound to an operation handler under test, as the session binds the operation it takes. With a
// peer version, its negotiation has fixed that version and the session allows operation content; without one, the
// negotiation has not got that far yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "proto/session/operation_handler.h"
#include "proto/session/session_handler.h"

namespace kyv::proto {

struct PeerSession {
    std::unique_ptr<KyvpSessionHandler> handler =
        KyvpSessionHandler::create_local_client(std::make_unique<KyvpSessionProperties>());
    PeerSession(KyvpSessionOperationHandler& op, std::optional<std::uint8_t> peer_version) {
        if (peer_version) handler->set_negotiating_proto_ver(*peer_version);
        op.set_session_handler(*handler);
    }
};

}  // namespace kyv::proto
