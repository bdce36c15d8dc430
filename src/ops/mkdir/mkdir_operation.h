// The make-directory operation as kmkdir runs it: operation code 6, the switch -p, the directories in a
// DestinationList, and one DC line per directory the server reports.
#pragma once

#include <cstdint>

#include "ops/framework/remote_operation.h"

namespace kyv::ops::mkdir {

// Option-word bit: make missing parent directories.
inline constexpr std::uint32_t parents = 0x01;

// The make-directory request body: its one kind, and its result flags.
inline constexpr std::uint8_t kind_directory_result = 1;
inline constexpr std::uint8_t flag_created = 0x01;
inline constexpr std::uint8_t flag_parent_created = 0x02;
inline constexpr std::uint8_t flag_existed = 0x04;

const ClientOperation& operation();

// The reason the run keeps: the first non-zero; "not created" replaces "already exists"; an error other than
// "already exists" replaces a non-error other than "not created".
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept;

}  // namespace kyv::ops::mkdir
