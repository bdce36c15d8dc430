// The change-attribute operation as kchown and kchmod run it: operation code 10, the targets in a DestinationList,
// the requested change in OperationExtraOptions bodies of kind 10, and one CA line per target that the server
// reports. The two programs differ only in their command lines.
#pragma once

#include <cstdint>

#include "ops/chattr/change_request.h"
#include "ops/framework/remote_operation.h"

namespace kyv::ops::chattr {

// Option-word bits.
inline constexpr std::uint32_t no_dereference = 0x01;
inline constexpr std::uint32_t ignore_link = 0x02;
inline constexpr std::uint32_t recursive = 0x04;
inline constexpr std::uint32_t follow_cmd_link_dir = 0x08;
inline constexpr std::uint32_t follow_all = 0x10;
inline constexpr std::uint32_t no_follow = 0x20;

// The change-attribute request body: its one kind, and its flag.
inline constexpr std::uint8_t kind_result = 1;
inline constexpr std::uint8_t flag_changed = 0x01;

// The names of the leading operands in the program's values.
inline constexpr const wchar_t* owner_value = L"owner";
inline constexpr const wchar_t* mode_value = L"mode";

const ClientOperation& kchown();
const ClientOperation& kchmod();

// Logs the driver's properties as either side loads them: the six switches of the option word, whether the
// modifier list is empty, and the owner and group (an id absent is 0, a name absent empty).
void log_driver_setup(std::uint32_t option_word, const ChangeRequest& change);

// The reason the run keeps: the last error (bit 15), else the first non-zero.
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept;

}  // namespace kyv::ops::chattr
