// The synchronisation entries of one side in progress, by sequence number, bounded by their number. The map shares
// ownership of its records: an entry stays alive while the map or a module holds it.
//
// Threads: every operation takes the map's mutex; a removal wakes the waiters for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "driver/transfer/common/bounded_containers.h"

namespace kyv::driver::transfer {

template <class File>
class KyvdtSyncFileMap {
  public:
    using FilePtr = std::shared_ptr<File>;
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdOperationFileMap";
    static constexpr std::size_t default_capacity = 10000;

    // Refused (false) when the map holds its capacity, even for a replacement.
    bool put(std::uint32_t seq, FilePtr file) {
        if (!file) throw ivra::IvraNullPointerException(std::wstring(class_name), L"The given file is null.");
        std::lock_guard lock(mutex_);
        if (files_.size() >= capacity_) return false;
        files_[seq] = std::move(file);
        return true;
    }

    FilePtr get(std::uint32_t seq) const {
        std::lock_guard lock(mutex_);
        auto found = files_.find(seq);
        return found == files_.end() ? nullptr : found->second;
    }

    // Takes the entry out; with `expected`, only when the map holds that very record.
    FilePtr take(std::uint32_t seq, const File* expected = nullptr) {
        std::lock_guard lock(mutex_);
        auto found = files_.find(seq);
        if (found == files_.end() || (expected != nullptr && found->second.get() != expected)) return nullptr;
        FilePtr file = std::move(found->second);
        files_.erase(found);
        cond_.notify_all();
        return file;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return files_.size();
    }

    void set_capacity(std::size_t count) {
        std::lock_guard lock(mutex_);
        capacity_ = count;
        cond_.notify_all();
    }

    // Returns when there is room, or after `step`.
    void wait_for_room(std::chrono::microseconds step = container_wait_step) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, step, [this] { return files_.size() < capacity_; });
    }

  private:
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cond_;
    std::map<std::uint32_t, FilePtr> files_;
    std::size_t capacity_ = default_capacity;
};

}  // namespace kyv::driver::transfer
