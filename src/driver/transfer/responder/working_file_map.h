// The files in flight on the receiving side by sequence number, with the amount of data still to come for them, and
// the end-of-transfer check that reports what is left. The map shares ownership of its records.
//
// The amount bounds what the peer may still send: a put adds a file's size, each received chunk takes its part off
// (remove_amount) and a removal takes off only what had not arrived.
//
// Threads: every operation takes the map's mutex; removals and reductions wake the waiters for room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "driver/transfer/responder/output_listener.h"
#include "driver/transfer/responder/responder_file.h"

namespace kyv::driver::transfer::responder {

// What the writer keeps of an entered directory: its path and the code of its creation.
struct KyvdrTransferFileResult {
    std::wstring relative_path;
    std::uint32_t code = 0;
};

// The output description of a record.
OutputFileInfo output_info_of(const KyvdtrFile& file);

class KyvdtrWorkingFileMap {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFileMap";
    static constexpr std::size_t default_capacity_in_count = 100000;
    static constexpr std::size_t max_listed_unfinished = 1000;

    void setup(std::uint32_t source_count, bool suppress_records);
    void set_capacity(std::uint64_t bytes);
    void set_capacity_in_count(std::size_t count);

    // Refused (false) when the amount or the count has reached its capacity; an entry of the same number is
    // replaced and handed back.
    bool put(std::uint32_t seq, KyvdtrFilePtr file, KyvdtrFilePtr* replaced = nullptr);
    KyvdtrFilePtr get(std::uint32_t seq) const;
    KyvdtrFilePtr remove(std::uint32_t seq);
    void remove_amount(std::uint64_t bytes);
    // Waits at most 16 ms for room.
    void wait_not_full();
    std::uint64_t amount() const;
    std::size_t size() const;

    // Reports every file still held, in ascending order, and returns the transfer's reason: `result` when set,
    // else 0x9FFC when a file ended in an unfinished state.
    std::uint16_t end_check(std::uint16_t result, KyvdrTransferOutputListener& listener);

  private:
    static std::uint64_t charge(const KyvdtrFile& file) noexcept;
    bool full_unlocked() const noexcept;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cond_;
    std::map<std::uint32_t, KyvdtrFilePtr> files_;
    std::uint64_t amount_ = 0;
    std::uint64_t capacity_ = std::numeric_limits<std::uint64_t>::max();
    std::size_t capacity_in_count_ = default_capacity_in_count;
    std::uint32_t source_count_ = 1;
    bool suppress_records_ = false;
};

}  // namespace kyv::driver::transfer::responder
