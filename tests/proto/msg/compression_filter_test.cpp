#include <gtest/gtest.h>
#include <zlib.h>

#include "proto/msg/compression_filter.h"
#include "proto/msg/message_reader.h"
#include "runtime/security/exception.h"
#include "samples.h"

namespace kyv::proto::msg::filter {
namespace {

using ivra::Bytes;

std::shared_ptr<KyvpMessage> chunk_of(std::size_t encoded_size) {
    static const Bytes content(1 << 20, 0x61);
    KyvpSingleDataChunkMessage chunk;
    chunk.chunk.content = ByteView(content).first(encoded_size - 28);
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(chunk)));
    message->prepare();
    return message;
}

Bytes zlib_inflate(ByteView data, std::size_t size) {
    Bytes out(size);
    uLongf length = size;
    EXPECT_EQ(uncompress(out.data(), &length, data.data(), data.size()), Z_OK);
    out.resize(length);
    return out;
}

TEST(CompressionFilters, EveryKindRoundTripsAsItsOwnZlibStream) {
    KyvpMessageCompressionFilter out(1);
    KyvpMessageDecompressionFilter in;
    for (KyvpMessage& sample : test::sample_messages()) {
        if (sample.kind() == kind::compressed || sample.kind() == kind::secure) continue;
        const Bytes plain = sample.encode();
        auto message = std::make_shared<KyvpMessage>(std::move(sample));
        const KyvpMessage compressed = out.compress(message);
        const auto& data = compressed.get<KyvpCompressedMessage>()->data;
        EXPECT_EQ(data[0], 0x78);
        EXPECT_EQ(zlib_inflate(data, plain.size()), plain);
        EXPECT_EQ(compressed.header.body_encoding->flags, 0x80);
        EXPECT_EQ(compressed.header.body_encoding->inner_kind, message->kind());
        EXPECT_EQ(compressed.get<KyvpCompressedMessage>()->plain, message);
        EXPECT_EQ(in.decompress_msg(read_message(compressed.encode())).encode(), plain);
    }
}

TEST(CompressionFilters, MessagesAroundTheBlockSize) {
    KyvpMessageCompressionFilter out(1024);
    KyvpMessageDecompressionFilter in;
    for (const std::size_t size : {16384, 16385, 200000}) {
        const auto message = chunk_of(size);
        ASSERT_EQ(message->get_encoded_length(), size < 0x10000 ? size : size + 4);
        const KyvpMessage compressed = out.compress(message);
        EXPECT_EQ(zlib_inflate(compressed.get<KyvpCompressedMessage>()->data, size + 4), message->encode());
        EXPECT_EQ(in.decompress_msg(compressed).encode(), message->encode());
    }
}

TEST(CompressionFilters, CutStreamsExtraBytesAndBombs) {
    KyvpMessageCompressionFilter out(1);
    KyvpMessageDecompressionFilter in;
    const KyvpMessage compressed = out.compress(chunk_of(5000));

    KyvpMessage cut = compressed;
    cut.get<KyvpCompressedMessage>()->data.resize(cut.get<KyvpCompressedMessage>()->data.size() - 3);
    try {
        in.decompress_msg(cut);
        ADD_FAILURE();
    } catch (const KyvpException& e) {
        EXPECT_EQ(e.message(), L"Unexpected ending of inflater in decompression.");
    }

    KyvpMessage extra = compressed;
    extra.get<KyvpCompressedMessage>()->data.push_back(0x55);
    EXPECT_EQ(in.decompress_msg(extra).encode(), compressed.get<KyvpCompressedMessage>()->plain->encode());
    // The extra byte does not leak into the next message's stream.
    EXPECT_EQ(in.decompress_msg(compressed).encode(), compressed.get<KyvpCompressedMessage>()->plain->encode());

    // A NOP header that declares 16 bytes, followed by a megabyte of zeros.
    Bytes bomb_plain = {0x13, 0x19, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0x80, 0, 0};
    bomb_plain.resize(1 << 20);
    Bytes bomb(compressBound(bomb_plain.size()));
    uLongf length = bomb.size();
    ASSERT_EQ(compress(bomb.data(), &length, bomb_plain.data(), bomb_plain.size()), Z_OK);
    bomb.resize(length);
    KyvpMessage hostile = compressed;
    hostile.get<KyvpCompressedMessage>()->data = bomb;
    EXPECT_THROW(in.decompress_msg(hostile), KyvpException);

    KyvpMessage corrupt = compressed;
    corrupt.get<KyvpCompressedMessage>()->data[5] ^= 0xFF;
    EXPECT_THROW(in.decompress_msg(corrupt), ivra::IvraException);
    // A refused message leaves the filter fit for the next one.
    EXPECT_EQ(in.decompress_msg(compressed).encode(), compressed.get<KyvpCompressedMessage>()->plain->encode());
}

TEST(CompressionFilters, WrappersAreNotCompressedAndSignalsHaveKindZero) {
    KyvpMessageCompressionFilter out(1);
    auto compressed = std::make_shared<KyvpMessage>(out.compress(chunk_of(100)));
    EXPECT_THROW(out.compress(compressed), ivra::IvraIllegalArgumentException);
    auto signal = std::make_shared<KyvpMessage>(KyvpMessage::create_signal(0x9FFA, true));
    signal->prepare();
    const KyvpMessage wrapped = out.compress(signal);
    EXPECT_EQ(wrapped.header.body_encoding->inner_kind, 0);
    EXPECT_EQ(wrapped.header.type, 0xFE);
    KyvpMessageDecompressionFilter in;
    EXPECT_EQ(in.decompress_msg(wrapped).header.reset->value, 0x9FFA);
    EXPECT_THROW(KyvpMessageCompressionFilter(3), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv::proto::msg::filter
