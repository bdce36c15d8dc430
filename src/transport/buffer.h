// The 64 KiB staging buffer of one side of a stream. It fills and then drains: bytes are put while nothing has been
// consumed, taken out with `advance`, and the next put after everything was consumed starts again at the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kyv {

class KyvtBuffer {
  public:
    static constexpr std::size_t capacity = 0x10000;

    KyvtBuffer();

    // Copies as many bytes as fit and returns their count. Refuses a partly drained buffer.
    std::size_t put(std::span<const std::uint8_t> data);
    // Marks `count` waiting bytes as consumed.
    void advance(std::size_t count);
    // For a receive straight into the buffer: the free space of an empty buffer, then `commit` what arrived.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t count);

    std::span<const std::uint8_t> waiting() const noexcept { return {data_.get() + read_, filled_ - read_}; }
    bool empty() const noexcept { return read_ == filled_; }
    std::size_t filled() const noexcept { return filled_; }
    std::size_t read_position() const noexcept { return read_; }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t read_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace kyv
