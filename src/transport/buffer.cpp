#include "transport/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/exception.h"

namespace kyv {

namespace {
constexpr const wchar_t* owner = L"_kyv::transport::KyvtBuffer";
}

KyvtBuffer::KyvtBuffer() {
    try {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    } catch (const std::bad_alloc& e) {
        throw ivra::IvraStdException(owner, e);
    }
}

std::size_t KyvtBuffer::put(std::span<const std::uint8_t> data) {
    if (read_ != 0) {
        if (read_ != filled_) throw ivra::IvraIllegalStateException(owner, L"The buffer is now reading to flush.");
        read_ = filled_ = 0;
    }
    std::size_t n = std::min(capacity - filled_, data.size());
    if (n > 0) std::memcpy(data_.get() + filled_, data.data(), n);
    filled_ += n;
    return n;
}

void KyvtBuffer::advance(std::size_t count) {
    if (read_ + count > filled_) throw ivra::IvraIllegalArgumentException(owner, L"The cursor will overflow.");
    read_ += count;
}

std::span<std::uint8_t> KyvtBuffer::prepare() {
    if (read_ != filled_) throw ivra::IvraIllegalStateException(owner, L"The buffer is now reading to flush.");
    read_ = filled_ = 0;
    return {data_.get(), capacity};
}

void KyvtBuffer::commit(std::size_t count) {
    if (filled_ + count > capacity) throw ivra::IvraIllegalArgumentException(owner, L"The cursor will overflow.");
    filled_ += count;
}

}  // namespace kyv
