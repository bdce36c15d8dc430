#include "proto/msg/compression_filter.h"

#include <algorithm>
#include <array>
#include <optional>

#include "proto/msg/filter_utility.h"
#include "proto/msg/message_reader.h"
#include "runtime/log.h"
#include "runtime/security/exception.h"

namespace kyv::proto::msg::filter {
namespace {

using ivra::Bytes;

constexpr std::size_t block_size = 16384;
constexpr std::size_t deflate_output = 8192;
constexpr std::size_t inflate_input = 256;

// Deflates what the message writes, block by block, into one growing buffer.
class DeflateSink final : public ByteSink {
  public:
    DeflateSink(ivra::IvraDeflater& deflater, Bytes& out) : deflater_(deflater), out_(out) {}
    void write(ByteView bytes) override {
        while (!bytes.empty()) {
            const ByteView piece = bytes.first(std::min(bytes.size(), block_size));
            bytes = bytes.subspan(piece.size());
            deflater_.set_input(piece);
            while (!deflater_.needs_input()) drain();
        }
    }
    void finish() {
        deflater_.finish();
        while (!deflater_.finished()) drain();
    }

  private:
    void drain() {
        const std::size_t at = out_.size();
        out_.resize(at + deflate_output);
        out_.resize(at + deflater_.deflate(MutableByteView(out_).subspan(at)));
    }

    ivra::IvraDeflater& deflater_;
    Bytes& out_;
};

std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The length that a message declares, once its header is complete in `head`.
std::optional<std::size_t> declared_length(const Bytes& head) {
    if (head.size() < 12) return std::nullopt;
    std::size_t high = 0;
    std::size_t at = 12;
    std::uint8_t next = head[11];
    for (int count = 0; next != 0; ++count) {
        if (count == 6 || head.size() < at + 4) return count == 6 ? std::optional<std::size_t>(0) : std::nullopt;
        const std::size_t words = head[at + 1];
        if (words == 0) return 0;
        if (next == static_cast<std::uint8_t>(proto::ExtensionHeaderType::jumbo_frame)) high = be16(head, at + 2);
        next = head[at] & 0x7F;
        at += words * 4;
    }
    return high << 16 | be16(head, 6);
}

}  // namespace

KyvpMessageCompressionFilter::KyvpMessageCompressionFilter(std::uint16_t compression_code)
    : deflater_(
          ivra::IvraDeflater::create(KyvpMessageFilterUtility::get_compression_level(compression_code), block_size)) {}

KyvpMessage KyvpMessageCompressionFilter::compress(std::shared_ptr<KyvpMessage> message) {
    if (!message) throw ivra::IvraNullPointerException(std::wstring(owner));
    const std::uint8_t type = message->header.type;
    if (type == (proto::message_type_normal | kind::compressed) ||
        type == (proto::message_type_normal | kind::secure)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"A wrapper message is not compressed.");
    }
    deflater_->reset();
    Bytes data;
    DeflateSink sink(*deflater_, data);
    message->write(sink);
    sink.finish();
    if (!deflater_->finished()) {
        throw KyvpMessageException(std::wstring(owner), L"Unexpected ending of deflater in compression.");
    }

    MessageHeader header = MessageHeader::create(true);
    header.set_body_encoding_flags(proto::body_encoding_compressed);
    header.set_inner_kind(message->header.kind());
    header.inner_kind = message->header.kind();
    KyvpMessage out(header, KyvpCompressedMessage{.data = std::move(data), .plain = std::move(message)});
    out.prepare();
    return out;
}

KyvpMessageDecompressionFilter::KyvpMessageDecompressionFilter()
    : inflater_(ivra::IvraInflater::create(inflate_input)) {}

KyvpMessage KyvpMessageDecompressionFilter::decompress_msg(const KyvpMessage& message,
                                                           KyvpMessageIOFilterCallback* callback) {
    const auto* compressed = message.get<KyvpCompressedMessage>();
    if (compressed == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"No compressed message.");
    // A stream of its own for every message; whatever followed the previous stream's end is dropped.
    inflater_->reset();
    Bytes plain;
    std::optional<std::size_t> limit;
    std::array<std::uint8_t, 4096> buffer{};
    ByteView input = compressed->data;
    while (!input.empty() && !inflater_->finished()) {
        const ByteView piece = input.first(std::min(input.size(), inflate_input));
        input = input.subspan(piece.size());
        inflater_->set_input(piece);
        while (!inflater_->finished() && !inflater_->needs_input()) {
            const std::size_t n = inflater_->inflate(buffer);
            if (n == 0) {
                if (inflater_->needs_dictionary()) {
                    ivra::log_info_always(owner, L"Internal error.");
                    throw ivra::IvraStdException(std::wstring(owner), L"Internal error.", 0);
                }
                break;
            }
            plain.insert(plain.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (!limit) limit = declared_length(plain);
            if (limit && plain.size() > *limit) {
                throw KyvpException(std::wstring(owner), L"The inflated message passes its declared length.",
                                    Reason::none);
            }
        }
    }
    if (!inflater_->finished()) {
        throw KyvpException(std::wstring(owner), L"Unexpected ending of inflater in decompression.", Reason::none);
    }
    BufferSource source(plain);
    std::optional<KyvpMessage> inner = read_message(source, callback);
    if (!inner)
        throw KyvpException(std::wstring(owner), L"Unexpected end of stream in decompressing message.", Reason::none);
    if (source.remaining() != 0) {
        throw ivra::IvraIllegalStateException(
            std::wstring(owner),
            L"The inflated message leaves " + std::to_wstring(source.remaining()) + L" bytes unread.");
    }
    return std::move(*inner);
}

}  // namespace kyv::proto::msg::filter
