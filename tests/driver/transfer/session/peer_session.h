// A session handler whose negotiation has fixed the peer's protocol version, bound to an operation handler under
// test: the operation reads the peer's version from its session handler.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/session/session_handler.h"

namespace kyv::driver::transfer::session {

struct PeerSession {
    std::unique_ptr<proto::KyvpSessionHandler> handler =
        proto::KyvpSessionHandler::create_local_client(std::make_unique<proto::KyvpSessionProperties>());
    PeerSession(proto::KyvpSessionOperationHandler& op, std::uint8_t peer_version) {
        handler->set_negotiating_proto_ver(peer_version);
        op.set_session_handler(*handler);
    }
};

}  // namespace kyv::driver::transfer::session
