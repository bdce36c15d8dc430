#include "proto/msg/byte_io.h"

#include <algorithm>
#include <cstring>

#include "proto/struct/exception.h"

namespace kyv::proto::msg {

bool BufferSource::read_exact(MutableByteView out, bool) {
    if (out.empty()) return true;
    if (remaining() == 0) return false;
    if (remaining() < out.size()) {
        end_of_stream(L"_kyv::proto::msg::filter::KyvpMessageIOFilter", remaining(), out.size());
    }
    std::memcpy(out.data(), data_.data() + position_, out.size());
    position_ += out.size();
    return true;
}

std::size_t BufferSource::read_some(MutableByteView out) {
    const std::size_t n = std::min(out.size(), remaining());
    if (n != 0) std::memcpy(out.data(), data_.data() + position_, n);
    position_ += n;
    return n;
}

}  // namespace kyv::proto::msg
