// Compression of one message into a compressed message (type 0xFE) and back. The data after the compressed
// message's 8-byte fixed part is one zlib stream (RFC 1950) of the plain message's whole encoding; every message
// is a stream of its own. The compressed header carries a BodyEncoding extension header with flags 0x80 and the
// plain message's kind (0 for a signal).
//
// Inflation stops at the length that the inflated message header declares, so a small message cannot inflate
// without bound. One thread at a time per filter.
#pragma once

#include <memory>

#include "proto/msg/filter_callback.h"
#include "proto/msg/message.h"
#include "runtime/security/zlib_stream.h"

namespace kyv::proto::msg::filter {

class KyvpMessageCompressionFilter {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageCompressionFilter";
    // The negotiated compression code (KyvpMessageFilterUtility::get_compression_level).
    explicit KyvpMessageCompressionFilter(std::uint16_t compression_code);

    // Deflates a prepared message into a prepared compressed message, which holds the plain message for the sender
    // to complete. A compressed or secure message is refused with IvraIllegalArgumentException.
    KyvpMessage compress(std::shared_ptr<KyvpMessage> message);

  private:
    std::unique_ptr<ivra::IvraDeflater> deflater_;
};

class KyvpMessageDecompressionFilter {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageDecompressionFilter";
    KyvpMessageDecompressionFilter();

    // Inflates a compressed message and reads the message inside it, which must fill the inflated bytes exactly
    // (else IvraIllegalStateException). A stream that ends early raises KyvpException "Unexpected ending of inflater
    // in decompression."; corrupt data IvraDataFormatException; bytes after the stream's end are ignored. Inflated
    // bytes that end before a message header raise KyvpException "Unexpected end of stream in decompressing
    // message.". `callback` is asked while memory for a data chunk is short.
    KyvpMessage decompress_msg(const KyvpMessage& compressed, KyvpMessageIOFilterCallback* callback = nullptr);

  private:
    std::unique_ptr<ivra::IvraInflater> inflater_;
};

}  // namespace kyv::proto::msg::filter
