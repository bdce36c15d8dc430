/*
 * Compresses and decompresses zlib streams step by step, with the caller supplying input and
 * output buffers. set_input copies one piece, and deflate or inflate is then called until
 * needs_input reports that the piece is used up. zlib reads straight from the copy, so a new piece
 * is refused while the old one is pending. Flags beside the z_stream record how far the stream has
 * come, and reset clears them together with leftover input so that the object can take another
 * stream.
 */
#include "runtime/security/zlib_stream.h"

#include <zlib.h>

#include <climits>

#include "runtime/security/exception.h"
#include "runtime/text.h"

namespace ivra {
namespace {
constexpr wchar_t deflater_owner[] = L"ivra::util::zip::IvraZLibDeflater";
constexpr wchar_t inflater_owner[] = L"ivra::util::zip::IvraZLibInflater";

// zlib counts in uInt, so a larger size is cut to UINT_MAX instead of wrapping: with a 32-bit
// uInt, 2^32 becomes 4294967295, not 0.
uInt clamp(std::size_t n) {
    return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
}
}  // namespace

// zlib's internal state points back to its z_stream, which therefore must not move; on the heap it
// keeps its address while the owning pointer changes hands. The zeroed z also lets the destructor
// run after a failed init.
struct IvraDeflater::Stream {
    z_stream z{};
    ~Stream() { deflateEnd(&z); }
};
struct IvraInflater::Stream {
    z_stream z{};
    ~Stream() { inflateEnd(&z); }
};

IvraDeflater::IvraDeflater(std::unique_ptr<Stream> stream, std::size_t capacity)
    : stream_(std::move(stream)), capacity_(capacity) {}
IvraDeflater::~IvraDeflater() = default;

std::unique_ptr<IvraDeflater> IvraDeflater::create(int level, std::size_t input_buffer_size) {
    // -1 asks for zlib's default level, 0 stores without compressing and 9 compresses hardest.
    if (level < -1 || level > 9) throw IvraIllegalArgumentException(deflater_owner, L"The zlib level is out of range.");
    auto stream = std::make_unique<Stream>();
    if (deflateInit(&stream->z, level) != Z_OK) {
        throw IvraIllegalStateException(deflater_owner, L"Internal error.");
    }
    return std::unique_ptr<IvraDeflater>(new IvraDeflater(std::move(stream), input_buffer_size));
}

void IvraDeflater::set_input(ByteView data) {
    if (finishing_) throw IvraIllegalStateException(deflater_owner, L"The deflater already set into finishing sate.");
    if (data.size() > capacity_) {
        throw IvraIllegalArgumentException(deflater_owner, L"The given input buffer length is over one you set.");
    }
    // Assigning to input_ would overwrite or move the bytes that next_in still points to.
    if (stream_->z.avail_in > 0) throw IvraIllegalStateException(deflater_owner, L"The previous input is pending.");
    input_.assign(data.begin(), data.end());
    stream_->z.next_in = input_.data();
    stream_->z.avail_in = clamp(input_.size());
}

bool IvraDeflater::needs_input() const noexcept {
    // Once finishing, no more input is wanted, even though output may still have to be drained by
    // deflate.
    return stream_->z.avail_in == 0 && !finishing_;
}

std::size_t IvraDeflater::deflate(MutableByteView out) {
    z_stream& z = stream_->z;
    // An empty input is fine while finishing, since zlib may still hold buffered output and the
    // stream's trailer.
    if (finished_ || (z.avail_in == 0 && !finishing_)) {
        throw IvraIllegalStateException(deflater_owner, L"The deflater has no pending input.");
    }
    z.next_out = out.data();
    z.avail_out = clamp(out.size());
    // Without Z_FINISH zlib may hold data back to compress it better, so a result of 0 bytes is
    // normal. Z_BUF_ERROR only means that this call could make no progress, and the stream stays
    // usable.
    int rc = ::deflate(&z, finishing_ ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END)
        finished_ = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw IvraIllegalStateException(deflater_owner, L"Internal error.");
    // avail_out is the room left over: with a 1000-byte buffer and 600 left, 400 bytes were
    // written.
    return out.size() - z.avail_out;
}

void IvraDeflater::reset() {
    // Keeps the level and zlib's allocations, which is cheaper than a new stream. It leaves the
    // input fields alone, so they are cleared below; otherwise set_input would still see pending
    // input.
    if (deflateReset(&stream_->z) != Z_OK) throw IvraIllegalStateException(deflater_owner, L"Internal error.");
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    input_.clear();
    finishing_ = finished_ = false;
}

IvraInflater::IvraInflater(std::unique_ptr<Stream> stream, std::size_t capacity)
    : stream_(std::move(stream)), capacity_(capacity) {}
IvraInflater::~IvraInflater() = default;

std::unique_ptr<IvraInflater> IvraInflater::create(std::size_t input_buffer_size) {
    auto stream = std::make_unique<Stream>();
    if (inflateInit(&stream->z) != Z_OK) throw IvraIllegalStateException(inflater_owner, L"Internal error.");
    return std::unique_ptr<IvraInflater>(new IvraInflater(std::move(stream), input_buffer_size));
}

void IvraInflater::set_input(ByteView data) {
    if (data.size() > capacity_) {
        throw IvraIllegalArgumentException(inflater_owner, L"The given input buffer length is over one you set.");
    }
    if (stream_->z.avail_in > 0) throw IvraIllegalStateException(inflater_owner, L"The previous input is pending.");
    input_.assign(data.begin(), data.end());
    stream_->z.next_in = input_.data();
    stream_->z.avail_in = clamp(input_.size());
}

bool IvraInflater::needs_input() const noexcept {
    // Output still held by zlib has to be fetched first, and after the stream's end no input is
    // asked for, even if bytes remain.
    return stream_->z.avail_in == 0 && !output_pending_ && !finished_;
}

std::size_t IvraInflater::inflate(MutableByteView out) {
    z_stream& z = stream_->z;
    // Having nothing to do gives 0 here, where deflate throws. With output_pending_ set, the call
    // goes ahead without input to fetch what zlib still holds.
    if (finished_ || needs_dictionary_ || out.empty() || (z.avail_in == 0 && !output_pending_)) return 0;
    z.next_out = out.data();
    z.avail_out = clamp(out.size());
    int rc = ::inflate(&z, Z_NO_FLUSH);
    switch (rc) {
        case Z_STREAM_END:
            // Bytes after the stream's end stay in avail_in, and set_input refuses new data until
            // reset drops them.
            finished_ = true;
            break;
        case Z_NEED_DICT:
            // The stream was compressed with a preset dictionary; while this flag is set, inflate
            // returns 0.
            needs_dictionary_ = true;
            break;
        case Z_OK:
        case Z_BUF_ERROR:
            break;
        default:
            // zlib does not set msg for every error, hence the fallback text.
            throw IvraDataFormatException(
                inflater_owner, text::from_utf8(z.msg != nullptr ? z.msg : "The compressed data is corrupt."));
    }
    // A full output buffer may leave decoded bytes inside zlib even when every input byte is consumed.
    output_pending_ = !finished_ && !needs_dictionary_ && z.avail_out == 0;
    return out.size() - z.avail_out;
}

void IvraInflater::reset() {
    if (inflateReset(&stream_->z) != Z_OK) throw IvraIllegalStateException(inflater_owner, L"Internal error.");
    // zlib keeps the input pointer across a reset; bytes left after the previous stream's end are dropped.
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    input_.clear();
    finished_ = needs_dictionary_ = output_pending_ = false;
}

}  // namespace ivra
