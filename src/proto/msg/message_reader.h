// Reading messages. A message is framed first, then decoded from the bytes in hand through one bounded reader:
// the header by its extension-header chain, the body by the length the header declares (the Welcome and the
// Hello by their structure, since they declare more than they send). The body buffer grows as bytes arrive, so a
// declared length never makes the reader allocate ahead of what the peer sent.
//
// Failures: a stream that ends inside a message raises KyvtIOException; everything that contradicts the layout
// (unknown types, lengths past their bounds, bytes after the end) raises KyvpMessageException, with the structure
// exception as its cause where there is one.
#pragma once

#include <optional>

#include "proto/msg/message.h"

namespace kyv::proto::msg {

// One message from the stream; nullopt when the stream ends cleanly before a message.
std::optional<KyvpMessage> read_message(ByteSource& source);

// One message that fills `data` exactly; bytes left over raise KyvpMessageException.
KyvpMessage read_message(ByteView data);

// Decodes the body of a message whose header was read; the message keeps `body` as its storage.
KyvpMessage decode_message(MessageHeader header, ivra::Bytes body);

}  // namespace kyv::proto::msg
