// A byte ring between a caller's thread and a service thread. The positions are read and moved under the lock that
// guards the ring; the bytes themselves may be copied without it: a writer takes the free pieces, copies into them
// and commits, a reader takes the unread pieces, copies out of them and commits, and the free and the unread
// pieces of one writer and one reader never overlap.
// The ring is empty when the read and write positions are equal, so it holds at most its size less one byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace kyv::zulk {

class WsRing {
  public:
    // A stretch of the ring: the bytes from a position on, and the rest after the wrap.
    template <class Byte>
    struct Pieces {
        std::span<Byte> first;
        std::span<Byte> second;
    };

    explicit WsRing(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

    std::size_t used() const noexcept { return write_ - read_; }
    std::size_t room() const noexcept { return size_ - 1 - used(); }
    bool empty() const noexcept { return write_ == read_; }

    // The first `n` free bytes (n <= room()), to be filled and then committed.
    Pieces<std::uint8_t> free_pieces(std::size_t n) noexcept { return pieces(write_, n); }
    void commit_write(std::size_t n) noexcept { write_ += n; }
    // The first `n` unread bytes (n <= used()), to be taken and then committed.
    Pieces<const std::uint8_t> unread_pieces(std::size_t n) const noexcept {
        const Pieces<std::uint8_t> p = pieces(read_, n);
        return {p.first, p.second};
    }
    void commit_read(std::size_t n) noexcept { read_ += n; }

    // Copies in as much of `data` as there is room for; the count.
    std::size_t write(const std::uint8_t* data, std::size_t length) noexcept {
        const std::size_t n = std::min(length, room());
        const Pieces<std::uint8_t> p = free_pieces(n);
        std::memcpy(p.first.data(), data, p.first.size());
        std::memcpy(p.second.data(), data + p.first.size(), p.second.size());
        commit_write(n);
        return n;
    }

  private:
    Pieces<std::uint8_t> pieces(std::uint64_t position, std::size_t n) const noexcept {
        const std::size_t at = static_cast<std::size_t>(position % size_);
        const std::size_t first = std::min(n, size_ - at);
        return {{data_.get() + at, first}, {data_.get(), n - first}};
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
    std::uint64_t read_ = 0;  // positions grow for ever; their difference is the fill
    std::uint64_t write_ = 0;
};

}  // namespace kyv::zulk
