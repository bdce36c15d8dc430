// The rename operation as kmv runs it: operation code 5, the rival switches -f -i -N, the sources and the
// destination in the Request, the overwrite question and one FM line per file.
#pragma once

#include <cstdint>
#include <string>

#include "ops/framework/remote_operation.h"

namespace kyv::ops::rename {

// Option-word bits; the last one given wins.
inline constexpr std::uint32_t force = 0x01;
inline constexpr std::uint32_t interactive = 0x02;
inline constexpr std::uint32_t no_overwrite = 0x04;

// The rename request body: its kinds, the bits of its first option byte and of its second.
inline constexpr std::uint8_t kind_confirm = 1;
inline constexpr std::uint8_t kind_result = 2;
inline constexpr std::uint8_t flag_overwrite = 0x01;  // the rename would replace an existing target
inline constexpr std::uint8_t flag_renamed = 0x02;
inline constexpr std::uint8_t flag_source_dir = 0x10;
inline constexpr std::uint8_t flag_source_not_dir = 0x20;
inline constexpr std::uint8_t flag_into_directory = 0x40;  // the target is the destination joined with the name
inline constexpr std::uint8_t flag2_target_exists = 0x01;

const ClientOperation& operation();

// The overwrite question for a file moving to `destination`, its target shown safely.
std::wstring question(const OpItem& item, const std::wstring& destination);

// The reason the run keeps: the first non-zero, replaced by an error (bit 15) while it is not an error, or while
// it is "already exists" and the error is another.
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept;

}  // namespace kyv::ops::rename
