// A byte ring between a caller's thread and a service thread; whoever touches it holds the lock that guards it.
// The ring is empty when the read and write positions are equal, so it holds at most its size less one byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kyv::zulk {

class WsRing {
  public:
    explicit WsRing(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

    std::size_t used() const noexcept { return write_ - read_; }
    std::size_t room() const noexcept { return size_ - 1 - used(); }
    bool empty() const noexcept { return write_ == read_; }

    // Copies in as much of `data` as there is room for; the count.
    std::size_t write(const std::uint8_t* data, std::size_t length) noexcept {
        const std::size_t n = std::min(length, room());
        put(write_, data, n);
        write_ += n;
        return n;
    }
    // Copies out up to `capacity` bytes; the count.
    std::size_t read(std::uint8_t* buffer, std::size_t capacity) noexcept {
        const std::size_t n = std::min(capacity, used());
        get(read_, buffer, n);
        read_ += n;
        return n;
    }

  private:
    void put(std::uint64_t position, const std::uint8_t* from, std::size_t n) noexcept {
        const std::size_t at = static_cast<std::size_t>(position % size_);
        const std::size_t first = std::min(n, size_ - at);
        std::memcpy(data_.get() + at, from, first);
        std::memcpy(data_.get(), from + first, n - first);
    }
    void get(std::uint64_t position, std::uint8_t* to, std::size_t n) const noexcept {
        const std::size_t at = static_cast<std::size_t>(position % size_);
        const std::size_t first = std::min(n, size_ - at);
        std::memcpy(to, data_.get() + at, first);
        std::memcpy(to + first, data_.get(), n - first);
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
    std::uint64_t read_ = 0;  // positions grow for ever; their difference is the fill
    std::uint64_t write_ = 0;
};

}  // namespace kyv::zulk
