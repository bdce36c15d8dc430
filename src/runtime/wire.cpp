#include "runtime/wire.h"

#include <string>

#include "runtime/exception.h"

namespace ivra {

void wire_failure_default(std::wstring_view what, std::source_location where) {
    throw IvraIllegalArgumentException(L"ivra::io::WireReader", std::wstring(what), where);
}

void WireReader::fail(std::wstring_view what, std::source_location where) const {
    failure_(what, where);
    __builtin_unreachable();  // a failure handler always throws
}

const std::uint8_t* WireReader::need(std::size_t n, std::source_location where) {
    if (n > remaining()) {
        fail(L"Unexpected end of data (" + std::to_wstring(remaining()) + L" < " + std::to_wstring(n) + L").", where);
    }
    const std::uint8_t* p = data_.data() + position_;
    position_ += n;
    return p;
}

std::uint8_t WireReader::u8(std::source_location where) {
    return *need(1, where);
}

std::uint16_t WireReader::u16(std::source_location where) {
    const auto* p = need(2, where);
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t WireReader::u32(std::source_location where) {
    const auto* p = need(4, where);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t WireReader::u64(std::source_location where) {
    std::uint64_t high = u32(where);
    return high << 32 | u32(where);
}

std::uint16_t WireReader::u16le(std::source_location where) {
    const auto* p = need(2, where);
    return static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t WireReader::u32le(std::source_location where) {
    const auto* p = need(4, where);
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

std::uint64_t WireReader::u64le(std::source_location where) {
    std::uint64_t low = u32le(where);
    return std::uint64_t{u32le(where)} << 32 | low;
}

ByteView WireReader::view(std::size_t n, std::source_location where) {
    return {need(n, where), n};
}

WireWriter& WireWriter::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
}

WireWriter& WireWriter::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    return u16(static_cast<std::uint16_t>(v));
}

WireWriter& WireWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

WireWriter& WireWriter::u16le(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
}

WireWriter& WireWriter::u32le(std::uint32_t v) {
    u16le(static_cast<std::uint16_t>(v));
    return u16le(static_cast<std::uint16_t>(v >> 16));
}

WireWriter& WireWriter::u64le(std::uint64_t v) {
    u32le(static_cast<std::uint32_t>(v));
    return u32le(static_cast<std::uint32_t>(v >> 32));
}

WireWriter& WireWriter::pad(std::size_t alignment, std::size_t origin) {
    std::size_t used = (out_.size() - origin) % alignment;
    if (used != 0) zeros(alignment - used);
    return *this;
}

WireWriter& WireWriter::sized16(ByteView v, std::source_location where) {
    if (v.size() > 0xFFFF) fail(L"The length " + std::to_wstring(v.size()) + L" does not fit in 16 bits.", where);
    return u16(static_cast<std::uint16_t>(v.size())).bytes(v);
}

WireWriter& WireWriter::sized32(ByteView v, std::source_location where) {
    if (v.size() > 0xFFFFFFFFu) fail(L"The length " + std::to_wstring(v.size()) + L" does not fit in 32 bits.", where);
    return u32(static_cast<std::uint32_t>(v.size())).bytes(v);
}

void WireWriter::put_u16_at(std::size_t offset, std::uint16_t v) {
    out_.at(offset) = static_cast<std::uint8_t>(v >> 8);
    out_.at(offset + 1) = static_cast<std::uint8_t>(v);
}

void WireWriter::put_u32_at(std::size_t offset, std::uint32_t v) {
    put_u16_at(offset, static_cast<std::uint16_t>(v >> 16));
    put_u16_at(offset + 2, static_cast<std::uint16_t>(v));
}

}  // namespace ivra
