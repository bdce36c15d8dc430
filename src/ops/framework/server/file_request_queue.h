// The serving side's outgoing per-item requests of one kind (confirmations, or result notifications), bundled
// into multiple file requests under its limits (items and bytes per message). The queue refuses an item only when
// it holds 128 messages and 4 MiB; the pipeline then waits for the sender and offers again. No lock of its own:
// every call comes under the pipeline's mutex.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/transfer/session/bundling_queue.h"
#include "ops/framework/op_messages.h"

namespace kyv::ops::server {

class KyvdRemoteFileRequestMessageQueue final
    : public driver::transfer::session::KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileRequestMessage> {
  public:
    // `body_type` is the operation's request body (77 remove ...).
    KyvdRemoteFileRequestMessageQueue(std::wstring_view owner, std::uint8_t body_type)
        : KyvdBundlingMessageQueue(owner), body_type_(body_type) {}

    // False, changing nothing, when full.
    bool offer(const WireItem& item) {
        if (is_full()) return false;
        add(make_file_request_item(body_type_, item));
        return true;
    }

  private:
    std::uint8_t body_type_;
};

}  // namespace kyv::ops::server
