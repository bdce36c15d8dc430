// The outgoing queues of the transfer session adapters that bundle items into multiple-item messages.
//
// An offered item goes into the pending bundle while the bundle is below its limits (items N, encoded bytes S);
// the item that reaches a limit flushes the bundle into the list of finished messages. An item that finds no room
// flushes the bundle and starts a new one, which is never flushed at once: it leaves with the next offer, an
// owner's flush, `set_signaled` or `abort`. A queue refuses items only when it is both long (128 messages) and big
// (4 MiB). The queues take no lock: every call runs under the owning adapter's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/string_converter.h"
#include "proto/msg/message.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

// A finished message with the queue's signaled flag at its creation (messages made after a signal was queued
// must stay behind it) and its encoded length.
struct QueuedMessage {
    proto::msg::KyvpMessage message;
    bool after_signal = false;
    std::size_t length = 0;
};

template <class Bundle>
class KyvdBundlingMessageQueue {
  public:
    using Item = typename Bundle::item_type;
    static constexpr std::size_t full_count = 128;
    static constexpr std::uint64_t full_bytes = 0x400000;

    explicit KyvdBundlingMessageQueue(std::wstring_view owner) : owner_(owner) {}

    // The limits of one bundle: items and encoded bytes (0: every item travels alone).
    void set_maxnum_msg_once(std::uint32_t items) {
        ivra::log_debug(owner_, L"set_maxnum_msg_once %u", unsigned{items});
        max_items_ = items;
    }
    void set_maxsize_msg_once(std::uint32_t bytes) {
        ivra::log_debug(owner_, L"set_maxsize_msg_once %u", unsigned{bytes});
        max_bytes_ = bytes;
    }

    std::size_t count() const noexcept { return finished_.size(); }
    bool is_empty() const noexcept { return finished_.empty(); }
    bool is_full() const noexcept { return finished_.size() >= full_count && bytes_ >= full_bytes; }
    bool has_pending() const noexcept { return pending_.has_value(); }
    // The finished messages' lengths and the pending bundle's current length.
    std::uint64_t byte_total() const noexcept { return bytes_; }

    // Flushes the pending bundle first, so that it stays ahead of the signal.
    void set_signaled() {
        flush_buffered();
        signaled_ = true;
    }
    void flush_buffered();
    void abort() {
        flush_buffered();
        finished_.clear();
        bytes_ = 0;
    }
    std::optional<QueuedMessage> poll();

  protected:
    // Adds the item under the bundling rules; `flush_now` ends the bundle it joins.
    void add(Item item, bool flush_now = false);
    void append_finished(proto::msg::KyvpMessage message);
    // A bundle is pending and below both limits.
    bool has_room() const;
    bool signaled() const noexcept { return signaled_; }
    const Bundle* pending_bundle() const { return pending_ ? pending_->message.template get<Bundle>() : nullptr; }

  private:
    // Kept as items join: measuring the whole bundle on every offer would make bundling quadratic.
    std::size_t pending_length() const { return pending_ ? pending_length_ : 0; }
    Bundle& bundle() { return *pending_->message.template get<Bundle>(); }

    std::wstring_view owner_;
    std::uint32_t max_items_ = 0;
    std::uint32_t max_bytes_ = 0;
    bool signaled_ = false;
    std::uint64_t bytes_ = 0;
    std::optional<QueuedMessage> pending_;
    std::size_t pending_length_ = 0;  // the pending bundle's encoded length
    std::deque<QueuedMessage> finished_;
};

// The receiving side's answers to file requests.
struct FileResponseOffer {
    std::uint32_t file_seq = 0;
    std::uint16_t code = 0;                                         // 0 accepted
    std::uint64_t resume_position = 0;                              // sent with the codes 0x2003, 0x2004 and 0x2401
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> attribute;  // kind and bytes
    std::uint16_t stat_value = 0;                                   // 0 = none
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> analysis;   // kind and encoded record
    std::uint64_t value = 0;                                        // sent with code 0
    bool on_request = false;
    bool immediate = false;  // ends the bundle it joins, or travels alone in a single file response message
};

class KyvdTransferFileResponseMessageQueue
    : public KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileResponseMessage> {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdTransferFileResponseMessageQueue";
    KyvdTransferFileResponseMessageQueue() : KyvdBundlingMessageQueue(owner) {}
    // False, changing nothing, when full. Sequence number 0 names no file and adds nothing.
    bool offer(FileResponseOffer offer);
};

// Answers to the receiving side's sync queries: the sequence number and, when not 0, the code.
class KyvdTransferFileSyncResponseMessageQueue
    : public KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncResponseMessage> {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdTransferFileSyncResponseMessageQueue";
    KyvdTransferFileSyncResponseMessageQueue() : KyvdBundlingMessageQueue(owner) {}
    // False, changing nothing, when full. Sequence number 0 names no file and adds nothing.
    bool offer(std::uint32_t file_seq, std::uint16_t code);
};

// Sync queries about the destination's entries: sequence number, path (separator byte 92), status as the abort
// reason when not 0, and for `offer_notice` the notice mark.
class KyvdTransferFileSyncRequestMessageQueue
    : public KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncRequestMessage> {
  public:
    static constexpr std::wstring_view owner =
        L"_kyv::driver::transfer::session::mq::KyvdTransferFileSyncRequestMessageQueue";
    KyvdTransferFileSyncRequestMessageQueue() : KyvdBundlingMessageQueue(owner) {}
    void set_converter(const KyvdStringConverter* converter) noexcept { converter_ = converter; }
    // False when full; no converter: IvraIllegalStateException.
    bool offer(std::uint32_t file_seq, std::wstring_view path, std::uint16_t status) {
        return offer_item(file_seq, path, status, false);
    }
    bool offer_notice(std::uint32_t file_seq, std::wstring_view path, std::uint16_t status) {
        return offer_item(file_seq, path, status, true);
    }

  private:
    bool offer_item(std::uint32_t file_seq, std::wstring_view path, std::uint16_t status, bool notice);
    const KyvdStringConverter* converter_ = nullptr;
};

}  // namespace kyv::driver::transfer::session
