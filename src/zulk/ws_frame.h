// The frames of a WebSocket client: those it sends, and those it reads from its server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kyv::zulk {

// First bytes of the frames a client sends: the final fragment of a binary message, a close, a pong.
inline constexpr std::uint8_t binary_frame = 0x82;
inline constexpr std::uint8_t close_frame = 0x88;
inline constexpr std::uint8_t pong_frame = 0x8a;

// A client masks every frame it sends, and the library would mask the payload a byte at a time: the client builds
// its frame here and the library writes it as it stands. The payload is the bytes of `head` and then of `tail` (a
// ring's stretch on both sides of its wrap), masked many bytes at a time while they are copied to `payload`; the
// header and a fresh masking key go into the room before `payload`, which holds at least 14 bytes. The header's
// length, or -1 when no key could be drawn.
std::ptrdiff_t client_frame(std::uint8_t* payload, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail, std::uint8_t first_byte = binary_frame);

// Reads the frames that a server sends its client, in whatever pieces the connection gives them, and the library
// would take each byte on its own. Frames come unmasked, binary or text, whole or in fragments, with control
// frames (at most 125 bytes, never fragmented) between them. The payload of data frames is handed on as it arrives;
// a ping leaves its payload to be answered (only the latest counts); a close, or a frame that breaks the protocol,
// ends the reading, and what follows is ignored.
class FrameReader {
  public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    // Reads all of `bytes`, handing the payload of data frames to `data`, which gets no more than `bytes` holds.
    void read(std::span<const std::uint8_t> bytes, const Sink& data);

    bool ended() const noexcept { return closed_ || failed_; }
    bool closed() const noexcept { return closed_; }  // a close frame came
    bool failed() const noexcept { return failed_; }  // a frame broke the protocol
    // The status code of the close frame, as it came (2 bytes), or nothing when it carried none.
    std::span<const std::uint8_t> close_status() const noexcept { return {close_status_.data(), close_status_size_}; }
    // The payload of the latest ping not yet answered; false when none waits.
    bool take_ping(std::vector<std::uint8_t>& payload);
    bool ping_waits() const noexcept { return ping_waits_; }

  private:
    void start_frame();
    void end_control();

    std::array<std::uint8_t, 14> header_{};
    std::size_t header_size_ = 0;  // bytes of the current header read so far
    bool in_payload_ = false;
    std::uint8_t opcode_ = 0;
    bool final_ = false;
    std::uint64_t left_ = 0;   // payload bytes of the current frame still to come
    bool fragmented_ = false;  // a data message goes on in continuation frames
    std::vector<std::uint8_t> control_;
    std::vector<std::uint8_t> ping_;
    bool ping_waits_ = false;
    std::array<std::uint8_t, 2> close_status_{};
    std::size_t close_status_size_ = 0;
    bool closed_ = false;
    bool failed_ = false;
};

}  // namespace kyv::zulk
