// The sending side's outgoing data chunks. Small chunks (at most 65380 bytes) share multiple data chunk messages up
// to the size limit; a chunk of half the limit or more, or one that must leave at once, travels alone in a single
// data chunk message. The chunk's buffers are not copied: the message points into them and keeps their storage
// alive. Runs under the initiator adapter's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/session/bundling_queue.h"

namespace kyv::driver::transfer::session {

class KyvpDataChunkMessageQueue {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::initiator::KyvpDataChunkMessageQueue";
    static constexpr std::uint64_t max_bundled_chunk = 65380;

    void set_capacity(std::uint64_t bytes);
    void set_maxsize_dchunk(std::uint32_t bytes);
    std::uint64_t capacity() const noexcept { return capacity_; }
    // The adapter takes a chunk only while this holds.
    bool has_space() const noexcept { return bytes_ < capacity_; }

    // Packs the chunk; `storage` keeps its content and header blocks alive. A single message comes back for the
    // caller to append; nothing when the chunk joined a bundle. `flush_now` ends the bundle it joins.
    std::optional<QueuedMessage> offer_dchunk(const KyvdtDataChunk& chunk, std::shared_ptr<const void> storage,
                                              bool flush_now, bool after_signal);
    void append(QueuedMessage message);
    void flush_buffered();
    std::optional<QueuedMessage> poll();
    void abort();

    std::size_t count() const noexcept { return finished_.size(); }
    bool is_empty() const noexcept { return finished_.empty(); }
    bool has_pending() const noexcept { return pending_.has_value(); }
    std::uint64_t byte_total() const noexcept { return bytes_; }

  private:
    struct Pending {
        QueuedMessage queued;
        std::vector<std::shared_ptr<const void>> storages;
        std::size_t length = 0;  // the bundle's encoded length
    };
    // Kept as chunks join: measuring the whole bundle on every offer would make bundling quadratic.
    std::size_t pending_length() const { return pending_ ? pending_->length : 0; }

    std::deque<QueuedMessage> finished_;
    std::uint64_t bytes_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint32_t size_limit_ = 0;
    std::optional<Pending> pending_;
};

}  // namespace kyv::driver::transfer::session
