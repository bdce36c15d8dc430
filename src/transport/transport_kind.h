// The kinds of transport a session channel runs on.
#pragma once

#include <cstdint>

namespace kyv {

enum class TransportKind : std::uint8_t { tcp, zulk, websocket };

}  // namespace kyv
