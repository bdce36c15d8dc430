// zlib streams (RFC 1950). Input is copied into the stream's own buffer of a fixed size, then drained into caller
// buffers: set_input, deflate/inflate until needs_input, and at the end finish and deflate until finished.
#pragma once

#include <memory>

#include "runtime/bytes.h"

namespace ivra {

class IvraDeflater {
  public:
    // Level -1 (default) or 0 to 9, else IvraIllegalArgumentException.
    static std::unique_ptr<IvraDeflater> create(int level, std::size_t input_buffer_size = std::size_t{64} * 1024);
    IvraDeflater(const IvraDeflater&) = delete;
    IvraDeflater& operator=(const IvraDeflater&) = delete;
    ~IvraDeflater();

    // Throws IvraIllegalStateException "The deflater already set into finishing sate." once finishing, and
    // IvraIllegalArgumentException "The given input buffer length is over one you set." for too much input.
    void set_input(ByteView data);
    // From now on deflate flushes everything and ends the stream.
    void finish() noexcept { finishing_ = true; }
    // The bytes produced; IvraIllegalStateException when there is nothing to do.
    std::size_t deflate(MutableByteView out);
    bool needs_input() const noexcept;
    bool finished() const noexcept { return finished_; }
    // Starts a new stream.
    void reset();

  private:
    struct Stream;
    IvraDeflater(std::unique_ptr<Stream> stream, std::size_t capacity);
    std::unique_ptr<Stream> stream_;
    Bytes input_;
    std::size_t capacity_;
    bool finishing_ = false;
    bool finished_ = false;
};

class IvraInflater {
  public:
    static std::unique_ptr<IvraInflater> create(std::size_t input_buffer_size = 256);
    IvraInflater(const IvraInflater&) = delete;
    IvraInflater& operator=(const IvraInflater&) = delete;
    ~IvraInflater();

    // At most the input buffer's size, else IvraIllegalArgumentException.
    void set_input(ByteView data);
    // The bytes produced; 0 when input is needed, the stream ended or a dictionary is asked for. Output that zlib
    // still holds after the last input byte comes before needs_input turns true. Corrupt data throws
    // IvraDataFormatException.
    std::size_t inflate(MutableByteView out);
    bool needs_input() const noexcept;
    bool finished() const noexcept { return finished_; }
    bool needs_dictionary() const noexcept { return needs_dictionary_; }
    // Starts a new stream; input left after the previous stream's end is dropped.
    void reset();

  private:
    struct Stream;
    IvraInflater(std::unique_ptr<Stream> stream, std::size_t capacity);
    std::unique_ptr<Stream> stream_;
    Bytes input_;
    std::size_t capacity_;
    bool finished_ = false;
    bool needs_dictionary_ = false;
    bool output_pending_ = false;  // the last inflate filled its buffer: zlib may hold more output
};

using IvraZLibDeflater = IvraDeflater;
using IvraZLibInflater = IvraInflater;

}  // namespace ivra
