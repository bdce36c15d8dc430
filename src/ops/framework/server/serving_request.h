// What the serving side of a remote operation reads from the client's Requests: the Request itself and the operands
// it carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/msg/message.h"

namespace kyv {
class KyvdStringConverter;
}

namespace kyv::ops::server {

// The Request that `message` holds; any other message raises in the name of `owner`.
const proto::msg::KyvpRequestMessage& request_of(const proto::msg::KyvpMessage& message, std::wstring_view owner);

// The operands of a Request: with `sources` its Source list, else its DestinationList, else its one Destination.
// `complete` says whether the list is complete; a single Destination, or none, always is.
std::vector<std::wstring> request_operands(const proto::BodyChain& bodies, const KyvdStringConverter& converter,
                                           bool& complete, bool sources = false);

}  // namespace kyv::ops::server
