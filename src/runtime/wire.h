// The one bounded reader and writer of wire bytes. Every byte that comes from a peer is read through a WireReader:
// it never reads past its view, and each overrun or refused value goes to its failure handler, which throws (the
// protocol layer installs one that raises its structure exception). Big-endian unless the name ends in "le".
//
//   struct Rename {
//       std::uint8_t kind = 0;
//       Bytes path;
//       void write(WireWriter& out) const { out.u8(kind).sized16(path); }
//       static Rename read(WireReader& in) { return {.kind = in.u8(), .path = in.sized16()}; }
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

// Must throw. `what` says which field or limit failed.
using WireFailure = void (*)(std::wstring_view what, std::source_location where);

// Throws IvraIllegalArgumentException.
[[noreturn]] void wire_failure_default(std::wstring_view what, std::source_location where);

class WireReader {
  public:
    explicit WireReader(ByteView data, WireFailure failure = &wire_failure_default) noexcept
        : data_(data), failure_(failure) {}

    std::uint8_t u8(std::source_location where = std::source_location::current());
    std::uint16_t u16(std::source_location where = std::source_location::current());
    std::uint32_t u32(std::source_location where = std::source_location::current());
    std::uint64_t u64(std::source_location where = std::source_location::current());
    std::int64_t i64(std::source_location where = std::source_location::current()) {
        return static_cast<std::int64_t>(u64(where));
    }
    std::uint16_t u16le(std::source_location where = std::source_location::current());
    std::uint32_t u32le(std::source_location where = std::source_location::current());
    std::uint64_t u64le(std::source_location where = std::source_location::current());

    // The next n bytes as a view into the reader's data (no copy), or as an owned copy.
    ByteView view(std::size_t n, std::source_location where = std::source_location::current());
    Bytes bytes(std::size_t n, std::source_location where = std::source_location::current()) {
        ByteView v = view(n, where);
        return {v.begin(), v.end()};
    }
    // A 16-bit (32-bit) big-endian length, then that many bytes.
    Bytes sized16(std::source_location where = std::source_location::current()) { return bytes(u16(where), where); }
    Bytes sized32(std::source_location where = std::source_location::current()) { return bytes(u32(where), where); }
    void skip(std::size_t n, std::source_location where = std::source_location::current()) { view(n, where); }
    // A reader of the next n bytes, with the same failure handler; this reader moves past them.
    WireReader sub(std::size_t n, std::source_location where = std::source_location::current()) {
        return WireReader(view(n, where), failure_);
    }

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return data_.size() - position_; }
    bool empty() const noexcept { return position_ == data_.size(); }
    ByteView rest() const noexcept { return data_.subspan(position_); }
    // Reports a refused value through the failure handler.
    [[noreturn]] void fail(std::wstring_view what, std::source_location where = std::source_location::current()) const;

  private:
    const std::uint8_t* need(std::size_t n, std::source_location where);

    ByteView data_;
    std::size_t position_ = 0;
    WireFailure failure_;
};

// Appends to a byte buffer it does not own.
class WireWriter {
  public:
    explicit WireWriter(Bytes& out, WireFailure failure = &wire_failure_default) noexcept
        : out_(out), failure_(failure) {}

    WireWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    WireWriter& u16(std::uint16_t v);
    WireWriter& u32(std::uint32_t v);
    WireWriter& u64(std::uint64_t v);
    WireWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
    WireWriter& u16le(std::uint16_t v);
    WireWriter& u32le(std::uint32_t v);
    WireWriter& u64le(std::uint64_t v);
    WireWriter& bytes(ByteView v) {
        out_.insert(out_.end(), v.begin(), v.end());
        return *this;
    }
    WireWriter& zeros(std::size_t n) {
        out_.resize(out_.size() + n, 0);
        return *this;
    }
    // Zeros up to the next multiple of `alignment` counted from `origin`.
    WireWriter& pad(std::size_t alignment, std::size_t origin = 0);
    // A 16-bit (32-bit) length, then the bytes; a value that does not fit is refused, never cut.
    WireWriter& sized16(ByteView v, std::source_location where = std::source_location::current());
    WireWriter& sized32(ByteView v, std::source_location where = std::source_location::current());

    // Overwrites a field written earlier, e.g. a length known only at the end.
    void put_u16_at(std::size_t offset, std::uint16_t v);
    void put_u32_at(std::size_t offset, std::uint32_t v);

    std::size_t size() const noexcept { return out_.size(); }
    Bytes& buffer() noexcept { return out_; }
    [[noreturn]] void fail(std::wstring_view what, std::source_location where = std::source_location::current()) const {
        failure_(what, where);
        __builtin_unreachable();
    }

  private:
    Bytes& out_;
    WireFailure failure_;
};

}  // namespace ivra
