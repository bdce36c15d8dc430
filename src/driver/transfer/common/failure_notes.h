// What the receiving half of a local copy knows of a file that failed there (the system's own words: no space
// left, permission denied), for the sending half's console line: both halves run in this process, but what
// passes between them carries only the reason. The receiving half puts its note before it answers the file; the
// sending half takes it when the answer comes. Either half's threads may call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kyv::driver::transfer {

class KyvdtFailureNotes {
  public:
    void put(std::uint32_t seq, std::wstring text) {
        std::lock_guard lock(mutex_);
        notes_[seq] = std::move(text);
    }
    // The note of `seq`, once; empty when there is none.
    std::wstring take(std::uint32_t seq) {
        std::lock_guard lock(mutex_);
        const auto found = notes_.find(seq);
        if (found == notes_.end()) return {};
        std::wstring text = std::move(found->second);
        notes_.erase(found);
        return text;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::wstring> notes_;  // guarded by mutex_
};

}  // namespace kyv::driver::transfer
