// Driver events: what a driver tells the session (direction 1) and the session tells a driver (direction 2).
//
//   kind 1  unit size in use     block type (1 header, 2 content), size
//   kind 2  unit-size range      block type, minimum, maximum
//   kind 4  pause request        pause flag (non-zero pause, zero resume)
#pragma once

#include <cstdint>

namespace kyv::proto::evt {

// The block types of the unit-size events.
inline constexpr std::uint8_t header_unit = 1;   // file requests and responses
inline constexpr std::uint8_t content_unit = 2;  // data chunks

struct KyvpEvent {
    static constexpr std::uint8_t from_driver = 1;
    static constexpr std::uint8_t to_driver = 2;
    std::uint16_t opseq = 0;
    std::uint8_t direction = from_driver;
    std::uint16_t kind = 0;
    virtual ~KyvpEvent() = default;
};

struct KyvpTxUnitSizeEvent : KyvpEvent {
    static constexpr std::uint16_t id = 1;
    std::uint8_t block_type = 0;
    std::uint32_t size = 0;
    KyvpTxUnitSizeEvent() { kind = id; }
};

struct KyvpTxUnitSizeSetupEvent : KyvpEvent {
    static constexpr std::uint16_t id = 2;
    std::uint8_t block_type = 0;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    KyvpTxUnitSizeSetupEvent() { kind = id; }
};

struct KyvpPauseEvent : KyvpEvent {
    static constexpr std::uint16_t id = 4;
    std::uint8_t pause = 0;
    KyvpPauseEvent() { kind = id; }
};

}  // namespace kyv::proto::evt
