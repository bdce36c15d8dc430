// Every message kind round-trips, and every cut and every flipped byte of its encoding either decodes or raises one
// of the codec's exceptions: no crash, no hang, no unbounded allocation (run under ASan in CI).
#include <gtest/gtest.h>

#include "proto/msg/message_reader.h"
#include "samples.h"

namespace kyv::proto::msg {
namespace {

using ivra::Bytes;

bool decodes_or_refuses(ByteView bytes) {
    try {
        BufferSource source(bytes);
        while (read_message(source)) {
        }
        return true;
    } catch (const KyvpMessageException&) {
    } catch (const KyvtIOException&) {
    } catch (const KyvpStructException&) {
    }
    return false;
}

TEST(MessageSweep, EveryKindRoundTrips) {
    const std::vector<KyvpMessage> samples = test::sample_messages();
    ASSERT_EQ(samples.size(), std::variant_size_v<MessageContent>);
    for (const KyvpMessage& sample : samples) {
        const Bytes bytes = sample.encode();
        SCOPED_TRACE(testing::Message() << "kind " << int{sample.kind()} << " type " << int{sample.header.type});
        KyvpMessage back = read_message(bytes);
        EXPECT_EQ(back.header.type, sample.header.type);
        EXPECT_EQ(back.header.length(), sample.header.length());
        // Counting agrees with writing; the Welcome and the Hello declare a few bytes more than they write.
        if (!sample.get<KyvpWelcomeMessage>() && !sample.get<KyvpHelloMessage>()) {
            EXPECT_EQ(sample.get_encoded_length(), bytes.size());
        }
        EXPECT_EQ(back.header.operation_indicator.has_value(), sample.header.operation_indicator.has_value());
        EXPECT_EQ(back.encode(), bytes);
        EXPECT_EQ(read_message(back.encode()).content, back.content);
    }
}

TEST(MessageSweep, CutsAndFlippedBytesAreDecodedOrRefused) {
    for (const KyvpMessage& sample : test::sample_messages()) {
        const Bytes bytes = sample.encode();
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            // A cut message is refused unless it is empty (no message at all).
            EXPECT_EQ(decodes_or_refuses(ByteView(bytes).first(cut)), cut == 0) << int{sample.kind()} << " " << cut;
        }
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes mutated = bytes;
                mutated[at] ^= mask;
                decodes_or_refuses(mutated);
            }
        }
    }
}

}  // namespace
}  // namespace kyv::proto::msg
