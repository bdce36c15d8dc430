// The two ends a message is written to and read from. The transport implements both over its connection; the
// cipher and deflater of one message are sinks; a received buffer is a source. Every message's bytes pass through
// one of these, so a content span reaches the cipher or the socket without being copied on the way.
#pragma once

#include <cstddef>

#include "runtime/bytes.h"

namespace kyv::proto::msg {

using ivra::ByteView;
using ivra::MutableByteView;

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Takes every byte of `bytes` or throws (KyvtIOException for a transport failure).
    virtual void write(ByteView bytes) = 0;
};

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills `out` completely. Returns false, having read nothing, when the stream ends cleanly before the first
    // byte; an end after that throws KyvtIOException. `message_start` is set for the first bytes of a message, which
    // may be awaited without a time-out.
    virtual bool read_exact(MutableByteView out, bool message_start) = 0;
    // Reads what is there, at least one byte and at most out.size(); 0 at the end of the stream.
    virtual std::size_t read_some(MutableByteView out) = 0;
};

// A source over bytes in memory (a decrypted or inflated message, a test vector, fuzz input).
class BufferSource final : public ByteSource {
  public:
    explicit BufferSource(ByteView data) noexcept : data_(data) {}
    bool read_exact(MutableByteView out, bool message_start) override;
    std::size_t read_some(MutableByteView out) override;
    std::size_t remaining() const noexcept { return data_.size() - position_; }

  private:
    ByteView data_;
    std::size_t position_ = 0;
};

// A sink that appends to a byte buffer.
class BufferSink final : public ByteSink {
  public:
    explicit BufferSink(ivra::Bytes& out) noexcept : out_(out) {}
    void write(ByteView bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  private:
    ivra::Bytes& out_;
};

}  // namespace kyv::proto::msg
