// Outgoing Requests of a transfer operation: module-control Requests (a module of this side has finished) and, on
// the receiving side, Requests that carry source paths for the sending side. One Request is under construction at
// a time for source paths; it leaves before the finished ones. Runs under its adapter's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "driver/transfer/session/bundling_queue.h"

namespace kyv::driver::transfer::session {

class KyvdTransferRequestMessageQueue {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::mq::KyvdTransferRequestMessageQueue";
    static constexpr std::size_t full_count = 128;
    static constexpr std::uint64_t full_bytes = 0x3FFFFF;

    void set_converter(const KyvdStringConverter* converter) noexcept { converter_ = converter; }
    void set_signaled() noexcept { signaled_ = true; }

    // A module-control Request with flag 0x40 and the module number; false when full.
    bool offer_module_finished(std::uint32_t module);
    // Adds the path to the Request under construction; false when it does not fit (the paths added stay). No
    // converter: IvraIllegalStateException.
    bool offer_src(std::wstring_view path);
    // Whether a Request of source paths waits to be sent.
    bool has_pending_src() const noexcept { return pending_.has_value(); }
    // Marks the sources complete on the Request under construction, made for it when there is none: the last
    // Request of source paths tells the sending side that no more follow.
    void mark_src_finished();
    // The Request under construction first.
    std::optional<QueuedMessage> poll();
    void abort();

    std::size_t count() const noexcept { return finished_.size() + (pending_ ? 1 : 0); }
    bool is_empty() const noexcept { return finished_.empty() && !pending_; }
    bool is_full() const noexcept { return finished_.size() >= full_count && bytes_ > full_bytes; }

  private:
    std::deque<QueuedMessage> finished_;
    std::optional<QueuedMessage> pending_;
    std::uint64_t bytes_ = 0;
    bool signaled_ = false;
    const KyvdStringConverter* converter_ = nullptr;
};

}  // namespace kyv::driver::transfer::session
