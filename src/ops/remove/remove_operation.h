// The remove operation as krm runs it: operation code 2, the switches -f -R -d -i -I, the console questions and
// the FR, DE and DX result lines.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::ops::remove {

// Option-word bits.
inline constexpr std::uint32_t force = 0x01;
inline constexpr std::uint32_t recursive = 0x02;
inline constexpr std::uint32_t del_empty_dir = 0x04;
inline constexpr std::uint32_t prompt_every = 0x10;
inline constexpr std::uint32_t prompt_once = 0x20;

// Bits of the remove request body: first byte, second byte.
inline constexpr std::uint8_t flag_dir = 0x40;
inline constexpr std::uint8_t flag_parent_deleted = 0x04;
inline constexpr std::uint8_t flag_deleted = 0x02;
inline constexpr std::uint8_t flag_confirm_required = 0x01;
inline constexpr std::uint8_t flag_dir_enter = 0x80;
inline constexpr std::uint8_t flag_dir_exit = 0x40;
inline constexpr std::uint8_t flag_write_protected = 0x01;

const ClientOperation& operation();

// The library's remove command: the remote-operation command over this operation.
using KyvRemoveCommand = KyvRemoteOperationCommand;
using KyvRemoveCommandProperties = KyvRemoteCommandProperties;
std::unique_ptr<KyvRemoveCommand> create_remove_command(const KyvRemoveCommandProperties& properties);

// The console question for an item, its path shown safely.
std::wstring question(const OpItem& item);

}  // namespace kyv::ops::remove
