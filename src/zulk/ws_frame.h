// The frames a WebSocket client sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kyv::zulk {

// A client masks every frame it sends, and the library would mask the payload a byte at a time: the client builds
// its binary frame here, the header and a fresh masking key in the room before `payload`, the payload masked many
// bytes at a time, and the library writes the frame as it stands. The header's length, or -1 when no key could be
// drawn.
// The room before `payload` holds at least 14 bytes.
std::ptrdiff_t client_frame(std::uint8_t* payload, std::size_t length);

}  // namespace kyv::zulk
