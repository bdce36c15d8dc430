// The message kinds that cross a session's stages, and the slots that hold one message of each kind while a stage
// round hands messages on. Slots follow the session order: Request, Response, file request, data chunk, file
// response, file sync request, file sync response, text block, signal, NOP (then the two wrappers).
//
//   Request 0x83   Response 0xA1   file request 0xC1/0xC2   file sync request 0xC3/0xC4   data chunk 0xD1/0xD2
//   text block 0xD3/0xD4   file response 0xE1/0xE2   file sync response 0xE3/0xE4   NOP 0xF1
//   signal: bit 7 clear, not 0   compressed 0xFE   secure 0xFF
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "proto/msg/message.h"

namespace kyv::proto {

using msg::KyvpMessage;
// Messages are shared: the stage that holds one, a loopback queue and a wrapper's plain message may all refer to it.
using Msg = std::shared_ptr<KyvpMessage>;

enum class Slot : std::uint8_t {
    request,
    response,
    file_request,
    data_chunk,
    file_response,
    file_sync_request,
    file_sync_response,
    text_block,
    signal,
    nop,
    compressed,
    secure,
};
inline constexpr std::size_t slot_count = 12;
// The slots a session handler or driver fills (no wrappers).
inline constexpr std::size_t plain_slot_count = 10;

// One message per kind; a stage round fills them and hands them on in the order its table gives.
struct MessageSlots {
    std::array<Msg, slot_count> slots;
    Msg& operator[](Slot s) noexcept { return slots[static_cast<std::size_t>(s)]; }
    const Msg& operator[](Slot s) const noexcept { return slots[static_cast<std::size_t>(s)]; }
    bool empty() const noexcept {
        for (const Msg& m : slots)
            if (m) return false;
        return true;
    }
    void clear() noexcept {
        for (Msg& m : slots) m.reset();
    }
};

// The marker of a slot that a round does not offer (a bonded channel that takes no content, or content only).
// Whoever fills slots fills only empty ones and passes the marker by; the one that set it takes it out again.
const Msg& withheld_slot();
inline bool is_withheld(const Msg& m) noexcept {
    return m != nullptr && m == withheld_slot();
}

// The slot of a type byte; nullopt for 0, the Welcome, the Hello and unknown types.
constexpr std::optional<Slot> slot_of_type(std::uint8_t type) noexcept {
    if (type != 0 && (type & 0x80) == 0) return Slot::signal;
    switch (type) {
        case 0x83:
            return Slot::request;
        case 0xA1:
            return Slot::response;
        case 0xC1:
        case 0xC2:
            return Slot::file_request;
        case 0xC3:
        case 0xC4:
            return Slot::file_sync_request;
        case 0xD1:
        case 0xD2:
            return Slot::data_chunk;
        case 0xD3:
        case 0xD4:
            return Slot::text_block;
        case 0xE1:
        case 0xE2:
            return Slot::file_response;
        case 0xE3:
        case 0xE4:
            return Slot::file_sync_response;
        case 0xF1:
            return Slot::nop;
        case 0xFE:
            return Slot::compressed;
        case 0xFF:
            return Slot::secure;
        default:
            return std::nullopt;
    }
}

inline std::optional<Slot> slot_of(const KyvpMessage& m) noexcept {
    return slot_of_type(m.header.type);
}

// Data chunks and text blocks are content; every other kind travels as a header message.
constexpr bool is_content(Slot s) noexcept {
    return s == Slot::data_chunk || s == Slot::text_block;
}
// The inner kind byte of a wrapper that holds a data chunk.
constexpr bool is_data_chunk_kind(std::uint8_t kind) noexcept {
    return kind == 0x51 || kind == 0x52;
}

// What a completion hook may need of a message that went out, read before the message was handed over: over the
// loopback the peer holds the very same object from then on.
struct SentFacts {
    std::uint8_t type = 0;
    std::uint16_t operation = 0;  // the OperationIndicator, 0 without one
    std::size_t encoded_length = 0;
    std::size_t items = 1;  // the items of a multiple form
};
// `encoded_length` spares measuring a message again that the caller has just measured, as prepare() does.
SentFacts facts_of(const KyvpMessage& m, std::optional<std::size_t> encoded_length = std::nullopt);

}  // namespace kyv::proto
