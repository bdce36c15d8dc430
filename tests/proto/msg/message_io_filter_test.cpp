#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault.h"
#include "proto/msg/message_io_filter.h"
#include "proto/msg/message_reader.h"
#include "runtime/log_capture.h"
#include "samples.h"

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

// While the buffer of a data chunk cannot be had, the reader waits in 16 ms steps and asks its callback each time
// whether the application has finished; one that has ends the read. Without a callback the reader only waits.
TEST(MessageIOFilter, AReaderShortOfMemoryForAChunkWaitsAndAsksItsCallback) {
    struct Asked final : KyvpMessageIOFilterCallback {
        bool finished = false;
        int times = 0;
        bool is_app_finished() override {
            ++times;
            return finished;
        }
    };
    Bytes bytes;
    for (const KyvpMessage& m : kyv::test::sample_messages())
        if (m.header.type == 0xD1) bytes = m.encode();
    ASSERT_FALSE(bytes.empty());
    using ivra::platform::Call;
    {
        Asked waiting;
        const ivra::platform::ScopedFault short_of_memory(Call::allocate, ENOMEM, 3);
        BufferSource source(bytes);
        const std::optional<KyvpMessage> read = read_message(source, &waiting);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->encode(), bytes);
        EXPECT_EQ(waiting.times, 3);
    }
    {
        Asked finished;
        finished.finished = true;
        const ivra::platform::ScopedFault short_of_memory(Call::allocate, ENOMEM, 1);
        BufferSource source(bytes);
        EXPECT_THROW(read_message(source, &finished), KyvpMessageException);
        EXPECT_EQ(finished.times, 1);
    }
    {
        const ivra::platform::ScopedFault short_of_memory(Call::allocate, ENOMEM, 2);
        BufferSource source(bytes);
        const std::optional<KyvpMessage> read = read_message(source);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->encode(), bytes);
    }
    // A message that is no data chunk does not wait: its allocation fails at once.
    for (const KyvpMessage& m : kyv::test::sample_messages()) {
        if (m.header.type != 0x83) continue;
        const Bytes request = m.encode();
        Asked never;
        const ivra::platform::ScopedFault short_of_memory(Call::allocate, ENOMEM, 1);
        BufferSource source(request);
        EXPECT_THROW(read_message(source, &never), ivra::IvraStdException);
        EXPECT_EQ(never.times, 0);
    }
}

// A stream that ends in a chunk's header block or in its content says which, in a single chunk and in a slice.
TEST(MessageIOFilter, AStreamThatEndsInsideAChunkSaysWhere) {
    Bytes single, multiple;
    std::size_t single_header = 0, single_content = 0;
    std::size_t slice_header = 0;
    for (const KyvpMessage& m : kyv::test::sample_messages()) {
        if (const auto* chunk = m.get<KyvpSingleDataChunkMessage>()) {
            single = m.encode();
            single_content = single.size() - chunk->chunk.content.size();
            single_header = single_content - chunk->chunk.header_block.size();
        }
        if (m.header.type == 0xD2) {
            multiple = m.encode();
            // The fixed part, the first slice (20 bytes and 4 of padding), then the second slice's prefix, flags,
            // descriptor and extra information before its 5-byte header block and 7 bytes of content.
            slice_header = m.header.header_length() + 8 + 24 + 4 + 1 + 15 + 4;
        }
    }
    ASSERT_GT(single_content - single_header, 2u);
    ASSERT_FALSE(multiple.empty());
    struct Case {
        const char* name;
        const Bytes* bytes;
        std::size_t cut;
        std::wstring_view logged;
    } cases[] = {
        {"single, header block", &single, single_header + 1, L"Unexpected end of stream at receiving DataChunk (p2)."},
        {"single, content", &single, single_content + 1, L"Unexpected end of stream at receiving DataChunk (p3)."},
        {"slice, header block", &multiple, slice_header + 2, L"Unexpected end of stream at receiving DataChunk (p2)."},
        {"slice, content", &multiple, slice_header + 5 + 3, L"Unexpected end of stream at receiving DataChunk (p3)."},
    };
    for (const Case& c : cases) {
        kyv_test::LogCapture log(ivra::LogLevel::info);
        BufferSource source(ByteView(*c.bytes).first(c.cut));
        EXPECT_THROW(read_message(source), KyvtIOException) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    for (const Bytes* whole : {&single, &multiple}) EXPECT_EQ(read_message(*whole).encode(), *whole);
}

// A filter takes the stage that reads through it as its callback, and says so.
TEST(MessageIOFilter, SetCallbackIsLogged) {
    struct Never final : KyvpMessageIOFilterCallback {
        bool is_app_finished() override { return false; }
    } never;
    kyv_test::LogCapture log(ivra::LogLevel::debug);
    KyvpMessageIOFilter filter = KyvpMessageIOFilter::create_decompression_filter();
    filter.set_callback(&never);
    EXPECT_TRUE(log.contains(L"set_callback done (0x"));
}

}  // namespace
}  // namespace kyv::proto::msg::filter
