// The link operation as kln runs it: operation code 11, the switches -f -i -N -s -L -P (-I and -B are -L and -P),
// targets and a last operand that names the link or the directory that receives the links, the one console
// question for a link that would replace a file, and the FL result lines.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::ops::link {

// Option-word bits.
inline constexpr std::uint32_t force = 0x01;
inline constexpr std::uint32_t interactive = 0x02;
inline constexpr std::uint32_t no_dereference = 0x04;
inline constexpr std::uint32_t symbolic = 0x08;
inline constexpr std::uint32_t logical = 0x10;
inline constexpr std::uint32_t physical = 0x20;
inline constexpr std::uint32_t expand_relative = 0x100;
// Never sent: the client may turn expand_relative on for a server that cannot keep a target relative.
inline constexpr std::uint32_t accept_expand_relative = 0x00010000;

// Bits of the link request body. First byte: in a confirmation request, the link path exists and the link goes
// into the destination directory; in a result notification, the link was made. Both: the target is a directory.
// Second byte of a confirmation request: making the link replaces an existing file.
inline constexpr std::uint8_t flag_link_exists = 0x01;
inline constexpr std::uint8_t flag_created = 0x02;
inline constexpr std::uint8_t flag_target_is_dir = 0x10;
inline constexpr std::uint8_t flag_into_dir = 0x20;
inline constexpr std::uint8_t flag_confirm_replace = 0x01;

// The request kinds of the link request body.
inline constexpr std::uint8_t kind_confirmation = 1;
inline constexpr std::uint8_t kind_notification = 2;

const ClientOperation& operation();

// The library's link command: the remote-operation command over this operation.
using KyvLinkCommand = KyvRemoteOperationCommand;
using KyvLinkCommandProperties = KyvRemoteCommandProperties;
std::unique_ptr<KyvLinkCommand> create_link_command(const KyvLinkCommandProperties& properties);

// The console question for an item: the path of the link it would replace, shown safely.
std::wstring question(const OpItem& item, const std::wstring& destination);

// The reason kept for the run, given the kept one and an item's: the first reason of 0x8000 or above stays,
// except that "already exists" gives way to a later, different one; without such a reason the first non-zero.
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept;

// The exit status of the reasons that kln maps its own way: a declined confirmation 0; "already exists", "is a
// directory", "is not a directory" and "the same file" 1.
std::optional<std::uint8_t> exit_status(std::uint16_t reason) noexcept;

}  // namespace kyv::ops::link
