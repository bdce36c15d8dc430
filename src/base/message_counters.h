// What a session sends and receives, counted per message kind. The session handler keeps two blocks of each: one
// counting messages, one counting items (printed with ", multiple aware").
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kyv {

enum class MessageKind : std::uint8_t {
    request = 0,
    response,
    file_request,
    file_response,
    data_chunk,
    text_block,
    signal,
};
inline constexpr std::size_t message_kind_count = 7;

// Slots (per kind) counts, changed under the block's mutex, read without it.
template <std::size_t Slots>
class MessageCounters {
  public:
    static constexpr std::size_t slots = Slots;

    void add(MessageKind kind, std::size_t slot, std::uint64_t amount = 1) {
        std::lock_guard lock(mutex_);
        counters_[index(kind, slot)] += amount;
    }
    std::uint64_t get(MessageKind kind, std::size_t slot) const { return counters_[index(kind, slot)]; }
    // Every counter into the same position of the other block, taken under this block's mutex.
    void copy_to(MessageCounters& other) const {
        std::lock_guard lock(mutex_);
        other.counters_ = counters_;
    }
    const std::array<std::uint64_t, Slots * message_kind_count>& counters() const { return counters_; }

  private:
    static std::size_t index(MessageKind kind, std::size_t slot) {
        return static_cast<std::size_t>(kind) * Slots + slot;
    }
    mutable std::mutex mutex_;
    std::array<std::uint64_t, Slots * message_kind_count> counters_{};
};

class KyvnReceiverMessageCounters : public MessageCounters<3> {
  public:
    static constexpr std::size_t received = 0;
    static constexpr std::size_t delivered = 1;
    // "Session statistics (receiver" + extra + ") : req %llu/%llu/%llu resp ... sig %llu/%llu/%llu\n"
    std::wstring text(std::string_view extra = {}) const;
    // The text on standard output.
    void print(std::string_view extra = {}) const;
};

class KyvnSenderMessageCounters : public MessageCounters<4> {
  public:
    static constexpr std::size_t handed_out = 1;
    static constexpr std::size_t sent = 2;
    static constexpr std::size_t failed = 3;
    std::wstring text(std::string_view extra = {}) const;
    void print(std::string_view extra = {}) const;
};

// The four blocks of a session: what it handed out, sent, failed to send, received and delivered, counted once by
// message and once by weight (the encoded bytes of file requests, file responses, data chunks and text blocks; 1
// for Requests, Responses and signals). File-sync messages and NOPs are not counted.
struct SessionMessageCounters {
    KyvnSenderMessageCounters sender;
    KyvnReceiverMessageCounters receiver;
    KyvnSenderMessageCounters sender_multiple;
    KyvnReceiverMessageCounters receiver_multiple;

    // Each block into its counterpart of `other`.
    void copy_to(KyvnSenderMessageCounters& sender_copy, KyvnReceiverMessageCounters& receiver_copy,
                 KyvnSenderMessageCounters& sender_multiple_copy,
                 KyvnReceiverMessageCounters& receiver_multiple_copy) const {
        sender.copy_to(sender_copy);
        receiver.copy_to(receiver_copy);
        sender_multiple.copy_to(sender_multiple_copy);
        receiver_multiple.copy_to(receiver_multiple_copy);
    }
};

// The base of the node endpoints' statistics.
class KyvnPointStatistics {
  public:
    virtual ~KyvnPointStatistics() = default;
    virtual void print() const {}
};

}  // namespace kyv
