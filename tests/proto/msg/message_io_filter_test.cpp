#include <gtest/gtest.h>

#include "proto/msg/message_io_filter.h"

namespace kyv::proto::msg::filter {
namespace {

using ivra::Bytes;

TEST(MessageIOFilter, AChainOfFiltersCarriesAMessageAcrossATransport) {
    const Bytes key(32, 0x42);
    const Bytes binding = {0x13, 0x02, 0x01, 0x00, 0x01, 0xBB, 0x00, 0x00};
    auto compressor = KyvpMessageIOFilter::create_compression_filter(1);
    auto encrypter = KyvpMessageIOFilter::create_encryption_filter(39, key, 7, false, binding);
    auto decrypter = KyvpMessageIOFilter::create_decryption_filter(39, key, 7, false, binding);
    auto decompressor = KyvpMessageIOFilter::create_decompression_filter();
    EXPECT_TRUE(encrypter.has_integrity_check());
    EXPECT_EQ(decrypter.get_mac_algorithm_name(), L"HmacSHA256");
    EXPECT_FALSE(compressor.has_integrity_check());
    EXPECT_THROW(compressor.get_mac_algorithm_name(), ivra::IvraIllegalStateException);

    Bytes wire;
    BufferSink sink(wire);
    BufferSource nothing({});
    auto sender = KyvpMessageIOFilter::create_raw_filter(sink, nothing);
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        KyvpRequestMessage request;
        request.add_source_path(Bytes(100 * i + 1, 'x'));
        auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(request)));
        message->prepare();
        sent.push_back(message->encode());
        auto secure = encrypter.send(compressor.send(message));
        // The secure message holds the plain message for the sender to complete.
        EXPECT_EQ(secure->get<KyvpSecureMessage>()->plain, message);
        sender.send(secure);
    }

    BufferSource source(wire);
    auto receiver = KyvpMessageIOFilter::create_raw_filter(sink, source);
    for (const Bytes& expected : sent) {
        std::optional<KyvpMessage> secure = receiver.receive();
        ASSERT_TRUE(secure);
        EXPECT_EQ(secure->header.body_encoding->inner_kind, kind::compressed);
        const KyvpMessage compressed = decrypter.unwrap(*secure);
        EXPECT_EQ(decompressor.unwrap(compressed).encode(), expected);
    }
    EXPECT_FALSE(receiver.receive());
    EXPECT_THROW(decrypter.receive(), ivra::IvraStdException);
    EXPECT_THROW(decompressor.send(std::make_shared<KyvpMessage>(KyvpMessage::create_signal(1, true))),
                 ivra::IvraStdException);
}

}  // namespace
}  // namespace kyv::proto::msg::filter
