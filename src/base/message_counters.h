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
    // Every counter into the same position of the other block; neither mutex is taken.
    void copy_to(MessageCounters& other) const { other.counters_ = counters_; }
    const std::array<std::uint64_t, Slots * message_kind_count>& counters() const { return counters_; }

  private:
    static std::size_t index(MessageKind kind, std::size_t slot) {
        return static_cast<std::size_t>(kind) * Slots + slot;
    }
    std::mutex mutex_;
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

// The base of the node endpoints' statistics.
class KyvnPointStatistics {
  public:
    virtual ~KyvnPointStatistics() = default;
    virtual void print() const {}
};

}  // namespace kyv
