// Reading messages. A message is framed first, then decoded from the bytes in hand through one bounded reader:
// the header by its extension-header chain, the body by the length the header declares (the Welcome and the
// Hello by their structure, since they declare more than they send). The body buffer grows as bytes arrive, so a
// declared length never makes the reader allocate ahead of what the peer sent.
//
// A single data chunk is framed by its parts, so that a stream that ends in its header block or its content says so.
//
// Failures: a stream that ends inside a message raises KyvtIOException; everything that contradicts the layout
// (unknown types, lengths past their bounds, bytes after the end) raises KyvpMessageException, with the structure
// exception as its cause where there is one.
#pragma once

#include <optional>

#include "proto/msg/filter_callback.h"
#include "proto/msg/message.h"

namespace kyv::proto::msg {

// One message from the stream; nullopt when the stream ends cleanly before a message. While the buffer of a data
// chunk cannot be allocated, the reader waits in 16 ms steps, asking `callback` (when given) whether to give up.
std::optional<KyvpMessage> read_message(ByteSource& source, filter::KyvpMessageIOFilterCallback* callback = nullptr);

// One message that fills `data` exactly; bytes left over raise KyvpMessageException.
KyvpMessage read_message(ByteView data);

// Decodes the body of a message whose header was read; the message keeps `body` as its storage.
KyvpMessage decode_message(MessageHeader header, ivra::Bytes body);

}  // namespace kyv::proto::msg
