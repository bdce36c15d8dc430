// The per-item messages of a remote operation, in both directions: file requests (0xC1, 0xC2) that carry one of
// the operations' request bodies with the item's number, operand index and abort reason, and file responses
// (0xE1, 0xE2) that carry the answer (flag 1 yes, flag 2 with a reason). Both ends build and read them here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proto/msg/message.h"
#include "proto/struct/items.h"
#include "runtime/bytes.h"

namespace kyv::ops {

using Msg = std::shared_ptr<proto::msg::KyvpMessage>;

// One item of a file request, as it travels.
struct WireItem {
    std::uint32_t file_number = 0;
    std::uint32_t target_index = 0;  // travels as a source indicator when not 0
    std::uint8_t request_type = 0;
    std::uint8_t option = 0;
    std::uint8_t option2 = 0;
    std::uint8_t separator = 92;
    ivra::Bytes path;
    std::uint16_t reason = 0;  // an abort body when not 0
    bool with_source = false;  // the source indicator travels even for operand 0
};

struct WireAnswer {
    std::uint32_t file_number = 0;
    std::uint16_t reason = 0;
};

// Items of a received file request; another kind, or an item without one of the remote request bodies:
// KyvpException.
std::vector<WireItem> read_file_request(const proto::msg::KyvpMessage& message);
// One multiple file request holding `items`, each with the request body of type `body_type`.
Msg make_file_request(std::uint8_t body_type, const std::vector<WireItem>& items);
// One item of it; a type that is no remote operation's request body: IvraIllegalArgumentException.
proto::FileRequestItem make_file_request_item(std::uint8_t body_type, const WireItem& item);
// Answers of a received file response; an item with neither flag: KyvpException.
std::vector<WireAnswer> read_file_response(const proto::msg::KyvpMessage& message);
Msg make_file_response(const std::vector<WireAnswer>& answers);

}  // namespace kyv::ops
