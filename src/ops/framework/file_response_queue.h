// The client's outgoing answers of a remote operation: one item per answer (flag 1 yes, flag 2 with the reason),
// bundled into multiple file responses (0xE2) under the limits the run's settings give (items and bytes per
// message). The queue refuses an answer only when it holds 128 messages and 4 MiB; the caller then waits for the
// sender and offers again. No lock of its own: every call comes under the client driver's mutex.
#pragma once

#include <cstdint>

#include "driver/transfer/session/bundling_queue.h"

namespace kyv::ops {

class KyvdSimpleFileResponseMessageQueue final
    : public driver::transfer::session::KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileResponseMessage> {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdSimpleFileResponseMessageQueue";
    KyvdSimpleFileResponseMessageQueue() : KyvdBundlingMessageQueue(owner) {}

    // False, changing nothing, when full. File number 0 names no item and adds nothing.
    bool offer_resp(std::uint32_t file_number, std::uint16_t reason);
};

}  // namespace kyv::ops
