// The files in flight of one side by sequence number, bounded by the bytes they still represent and by their
// number, with the end-of-transfer check that reports what is left. The map shares ownership of its records.
//
// The amount bounds what is still to move: a put adds what a file charges, and a removal takes off only what the
// file had left (each side says what that is, and moved parts come off through remove_amount). The amount never
// wraps: it saturates, and an unbounded map always has room.
//
// The sides differ only in their records; a small description (Traits) gives the record type and what the map
// reads of it:
//   using File;
//   static constexpr std::wstring_view end_check_owner;    // log owner of the end check's findings
//   static std::uint64_t charge(const File&);              // what a put adds (and a replaced file takes off)
//   static std::uint64_t left(const File&);                // what a removal takes off
//   static std::uint8_t state(const File&);
//   static std::uint16_t reason(const File&);
//   static bool started(const File&, std::uint8_t state);  // its data began to move (state: as just read)
//
// Threads: every operation takes the map's mutex; every change wakes the waiters for room.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/common/output_record.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

// What the end check found of a file still held.
enum class HeldFile : std::uint8_t {
    completed,  // "OK" with its completed record
    rejected,   // "OK", or "NG" when the reason's bit 15 is set
    failed,     // "NG"
    started,    // "ST": unfinished, data of it has moved
    waiting,    // "SW": unfinished, nothing of it has moved
};

inline RecordStatus rejection_status(std::uint16_t reason) noexcept {
    return (reason & 0x8000) != 0 ? RecordStatus::ng : RecordStatus::ok;
}

template <class Traits>
class KyvdtWorkingFileMap {
  public:
    using File = typename Traits::File;
    using FilePtr = std::shared_ptr<File>;
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFileMap";
    static constexpr std::size_t default_capacity_in_count = 100000;

    explicit KyvdtWorkingFileMap(std::uint64_t capacity = unbounded_capacity) : capacity_(capacity) {}

    void set_capacity(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            capacity_ = bytes;
            cond_.notify_all();
        }
        ivra::log_debug(class_name, L"set_capacity done (%llu)", static_cast<unsigned long long>(bytes));
    }

    void set_capacity_in_count(std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            capacity_in_count_ = count;
            cond_.notify_all();
        }
        ivra::log_debug(class_name, L"set_capacity_in_count done (%zu).", count);
    }

    // The end check writes no per-file record (the in-process half of a local copy); the omitted line stays.
    void set_suppress_records(bool suppress) {
        std::lock_guard lock(mutex_);
        suppress_records_ = suppress;
    }

    // Refused (false) when the amount or the count has reached its capacity; a file already held under the number
    // is replaced and handed back.
    bool put(std::uint32_t seq, FilePtr file, FilePtr* replaced = nullptr) {
        if (!file) throw ivra::IvraNullPointerException(std::wstring(class_name), L"The given file is null.");
        std::lock_guard lock(mutex_);
        if (!has_room_locked()) {
            ivra::log_debug(class_name, L"put skipped [full] (cap %llu/%llu, cap_count %zu/%zu).",
                            static_cast<unsigned long long>(amount_), static_cast<unsigned long long>(capacity_),
                            files_.size(), capacity_in_count_);
            return false;
        }
        auto& slot = files_[seq];
        if (slot) amount_ -= std::min(amount_, Traits::charge(*slot));
        if (replaced != nullptr) *replaced = slot;
        amount_ = saturating_add(amount_, Traits::charge(*file));
        slot = std::move(file);
        cond_.notify_all();
        return true;
    }

    FilePtr get(std::uint32_t seq) const {
        std::lock_guard lock(mutex_);
        auto found = files_.find(seq);
        return found == files_.end() ? nullptr : found->second;
    }

    FilePtr remove(std::uint32_t seq) {
        std::lock_guard lock(mutex_);
        FilePtr file;
        if (auto found = files_.find(seq); found != files_.end()) {
            file = std::move(found->second);
            files_.erase(found);
            amount_ -= std::min(amount_, Traits::left(*file));
        }
        cond_.notify_all();
        return file;
    }

    void remove_amount(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        if (amount_ < bytes) {
            ivra::log_debug(class_name,
                            L"remove_amount skipped [cur_amount_under_given] (current=%llu, removing=%llu).",
                            static_cast<unsigned long long>(amount_), static_cast<unsigned long long>(bytes));
            amount_ = 0;
        } else {
            amount_ -= bytes;
        }
        cond_.notify_all();
    }

    std::uint64_t used() const {
        std::lock_guard lock(mutex_);
        return amount_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return files_.size();
    }

    // Returns when there is room, or after `step`.
    void wait_not_full(std::chrono::milliseconds step = container_wait_step) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, step, [this] { return has_room_locked(); });
    }

    // Visits the files still held in ascending order: `write` (file, what, reason) gets each one that has a record,
    // the first max_listed_waiting unfinished files without data among them, and `omitted` (count) the number of
    // the rest, when there are any. Returns the transfer's reason: `given` when set, else 0x9FFC when a file ended
    // in a state other than completed or rejected.
    template <class Write, class Omitted>
    std::uint16_t end_check(std::uint16_t given, Write&& write, Omitted&& omitted) {
        std::vector<FilePtr> files;
        bool suppress = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [seq, file] : files_) files.push_back(file);
            suppress = suppress_records_;
        }
        std::uint16_t result = given;
        std::size_t waiting_listed = 0;
        std::uint64_t left_out = 0;
        for (const FilePtr& file : files) {
            const std::uint8_t state = Traits::state(*file);
            const std::uint16_t reason = Traits::reason(*file);
            std::optional<HeldFile> found;
            switch (state) {
                case waiting:
                case pre_confirming:
                case pre_confirmed:
                case confirming:
                    break;
                case completed:
                    found = HeldFile::completed;
                    break;
                case rejected:
                    found = HeldFile::rejected;
                    break;
                case failed:
                    found = HeldFile::failed;
                    break;
                default:
                    if (Traits::started(*file, state)) {
                        found = HeldFile::started;
                    } else if (waiting_listed < max_listed_waiting) {
                        ++waiting_listed;
                        found = HeldFile::waiting;
                    } else {
                        ++left_out;
                    }
                    break;
            }
            if (found && !suppress) write(*file, *found, reason);
            if (result == 0 && state != completed && state != rejected) {
                ivra::log_info(Traits::end_check_owner, L"Unexpected termination was found (seq=%u, state=%u).",
                               file->file_seq, static_cast<unsigned>(state));
                result = code(Reason::unfinished_files);
            }
        }
        if (left_out > 0) omitted(left_out);
        return result;
    }

  private:
    // The state bytes that the end check tells apart; both sides number their states alike.
    static constexpr std::uint8_t waiting = 0, pre_confirming = 1, pre_confirmed = 2, confirming = 17, completed = 127,
                                  rejected = 254, failed = 255;

    bool has_room_locked() const noexcept {
        return (capacity_ == unbounded_capacity || amount_ < capacity_) && files_.size() < capacity_in_count_;
    }

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cond_;
    std::map<std::uint32_t, FilePtr> files_;
    std::uint64_t capacity_;
    std::size_t capacity_in_count_ = default_capacity_in_count;
    std::uint64_t amount_ = 0;
    bool suppress_records_ = false;
};

// The two maps of one side's files in flight. With listing ahead, a file is listed when it is registered and
// moves to the working map when its data begins; otherwise it is in the working map from the start. The end check
// runs over the working map.
template <class Map>
class KyvdtWorkingFiles {
  public:
    using FilePtr = typename Map::FilePtr;
    static constexpr std::size_t ahead_listing_count = 50000;

    // The working map bounded by `bytes`; the listed map by nothing but, with listing ahead, both by count. A
    // `count` given bounds both maps by at most that many files.
    void configure(std::uint64_t bytes, bool ahead_listing, std::optional<std::size_t> count = std::nullopt) {
        ahead_ = ahead_listing;
        listed_.set_capacity(unbounded_capacity);
        working_.set_capacity(bytes);
        if (ahead_) {
            listed_.set_capacity_in_count(std::min(ahead_listing_count, count.value_or(ahead_listing_count)));
            working_.set_capacity_in_count(std::min(ahead_listing_count, count.value_or(ahead_listing_count)));
        } else if (count) {
            listed_.set_capacity_in_count(std::min(Map::default_capacity_in_count, *count));
            working_.set_capacity_in_count(std::min(Map::default_capacity_in_count, *count));
        }
    }
    bool ahead_listing() const noexcept { return ahead_; }
    Map& listed() noexcept { return listed_; }
    Map& working() noexcept { return working_; }
    const Map& working() const noexcept { return working_; }

    // Into the map where a new file belongs; false when that map is full.
    bool put(std::uint32_t seq, FilePtr file) { return (ahead_ ? listed_ : working_).put(seq, std::move(file)); }
    // The map where a new file would go.
    Map& entry_map() noexcept { return ahead_ ? listed_ : working_; }
    // Listed first, then working; null when neither holds it.
    FilePtr find(std::uint32_t seq) const {
        FilePtr file;
        if (ahead_) file = listed_.get(seq);
        if (!file) file = working_.get(seq);
        return file;
    }
    void remove(std::uint32_t seq) {
        if (ahead_) listed_.remove(seq);
        working_.remove(seq);
    }

  private:
    bool ahead_ = false;
    Map listed_;
    Map working_;
};

}  // namespace kyv::driver::transfer
