// The frames a WebSocket client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kyv::zulk {

// A client masks every frame it sends, and the library would mask the payload a byte at a time: the client builds
// its binary frame here and the library writes it as it stands. The payload is the bytes of `head` and then of
// `tail` (a ring's stretch on both sides of its wrap), masked many bytes at a time while they are copied to
// `payload`; the header and a fresh masking key go into the room before `payload`, which holds at least 14 bytes.
// The header's length, or -1 when no key could be drawn.
std::ptrdiff_t client_frame(std::uint8_t* payload, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail);

}  // namespace kyv::zulk
