/*
 * Drives the session queues that gather small per-file messages into bundles, and checks when a
 * bundle leaves. An offered item goes into a pending bundle; a limit, a flush or an immediate item
 * moves that bundle into the queue proper, where count sees it and poll takes it out. The tests
 * therefore read byte_total after flush_buffered and before the first poll, then compare it with
 * the lengths stored in the polled messages. The limits are set before an item is accepted, and a
 * queue that converts paths needs its converter by then as well.
 */
#include "driver/transfer/session/bundling_queue.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::msg::KyvpMultipleFileSyncRequestMessage;
using proto::msg::KyvpMultipleFileSyncResponseMessage;

// Lists the sequence numbers of a polled response bundle in item order, so bundles compare as
// plain vectors. The message must hold a KyvpMultipleFileSyncResponseMessage, as the pointer from
// get is used directly.
std::vector<std::uint32_t> sequences(const QueuedMessage& queued) {
    std::vector<std::uint32_t> seqs;
    for (const auto& item : queued.message.get<KyvpMultipleFileSyncResponseMessage>()->items)
        seqs.push_back(item.indicator.value);
    return seqs;
}

// With a limit of two, offers 1 to 5 form {1, 2} and {3, 4}, each queued by the offer that fills
// it, while 5 stays pending. That gives count 2 before the flush and three messages after it.
TEST(BundlingQueue, ItemLimitFlushesTheBundleThatReachesIt) {
    KyvdTransferFileSyncResponseMessageQueue queue;
    queue.set_maxnum_msg_once(2);
    queue.set_maxsize_msg_once(1 << 20);
    EXPECT_TRUE(queue.offer(0, 0));  // names no file
    EXPECT_FALSE(queue.has_pending());
    for (std::uint32_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(queue.offer(seq, seq == 2 ? 0xA001 : 0));
    EXPECT_EQ(queue.count(), 2u);
    EXPECT_TRUE(queue.has_pending());
    queue.flush_buffered();
    std::vector<std::vector<std::uint32_t>> got;
    std::uint64_t lengths = 0;
    // Taken before polling, because poll lowers byte_total, down to 0 once the last message is
    // out.
    const std::uint64_t total = queue.byte_total();
    while (auto message = queue.poll()) {
        got.push_back(sequences(*message));
        lengths += message->length;
        EXPECT_EQ(message->length, message->message.get_encoded_length());
    }
    EXPECT_EQ(got, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_EQ(lengths, total);
    EXPECT_EQ(queue.byte_total(), 0u);
}

// With a limit of one, 7 opens a bundle and stays there although the limit is already reached. The
// offer of 8 pushes {7} out, so count goes from 0 to 1.
TEST(BundlingQueue, SingleItemBundlesLeaveWithTheNextOffer) {
    KyvdTransferFileSyncResponseMessageQueue queue;
    queue.set_maxnum_msg_once(1);
    queue.set_maxsize_msg_once(1 << 20);
    ASSERT_TRUE(queue.offer(7, 0));
    EXPECT_EQ(queue.count(), 0u);  // a new bundle is never flushed at once
    ASSERT_TRUE(queue.offer(8, 0));
    EXPECT_EQ(queue.count(), 1u);
    EXPECT_EQ(sequences(*queue.poll()), std::vector<std::uint32_t>{7});
}

TEST(BundlingQueue, ByteLimitAndSignal) {
    KyvdTransferFileSyncRequestMessageQueue queue;
    const KyvdStringConverter converter(L"UTF-8", 65001);
    // Without a converter the path cannot be encoded, so the offer raises an exception instead of
    // buffering the item.
    EXPECT_THROW(queue.offer(1, L"a", 0), ivra::IvraIllegalStateException);
    queue.set_converter(&converter);
    queue.set_maxnum_msg_once(100);
    queue.set_maxsize_msg_once(1);  // every joining item reaches the byte limit
    ASSERT_TRUE(queue.offer(1, L"dir/a", 0));
    ASSERT_TRUE(queue.offer(2, L"b", 0x2FFF));
    // The mark goes to what is offered from here on, so item 2, offered earlier, keeps
    // after_signal false.
    queue.set_signaled();
    ASSERT_TRUE(queue.offer_notice(3, L"c", 0));
    queue.flush_buffered();
    auto first = queue.poll();
    auto second = queue.poll();
    auto third = queue.poll();
    ASSERT_TRUE(first && second && third);
    EXPECT_FALSE(first->after_signal);
    EXPECT_FALSE(second->after_signal);
    EXPECT_TRUE(third->after_signal);
    // Index 0 shows that item 2 did not join item 1 but opened a message of its own. Its non-zero
    // code travels as the abort part.
    const auto& b = second->message.get<KyvpMultipleFileSyncRequestMessage>()->items.at(0);
    EXPECT_EQ(b.indicator.value, 2u);
    EXPECT_EQ(b.abort->code, 0x2FFF);
    EXPECT_EQ(b.request.separator, 92);
    const auto& c = third->message.get<KyvpMultipleFileSyncRequestMessage>()->items.at(0);
    EXPECT_NE(c.request.flags & proto::FileSyncRequestBody::flag_marker, 0);
    // A code of 0 leaves the abort part out.
    EXPECT_FALSE(c.abort.has_value());
}

// is_full needs both conditions: full_count messages and full_bytes bytes. The first loop reaches
// the count with one-letter paths, the second adds paths of 40000 characters until the bytes
// follow, and only then is an offer refused.
TEST(BundlingQueue, RefusesOnlyWhenLongAndBig) {
    KyvdTransferFileSyncRequestMessageQueue queue;
    const KyvdStringConverter converter(L"UTF-8", 65001);
    queue.set_converter(&converter);
    queue.set_maxnum_msg_once(1);
    queue.set_maxsize_msg_once(1 << 20);
    const std::wstring long_path(40000, L'p');
    std::uint32_t seq = 1;
    while (queue.count() < KyvdTransferFileSyncRequestMessageQueue::full_count)
        ASSERT_TRUE(queue.offer(seq++, L"s", 0));
    EXPECT_FALSE(queue.is_full());  // long but small
    while (queue.byte_total() < KyvdTransferFileSyncRequestMessageQueue::full_bytes)
        ASSERT_TRUE(queue.offer(seq++, long_path, 0));
    EXPECT_TRUE(queue.is_full());
    const auto before = queue.count();
    EXPECT_FALSE(queue.offer(seq, L"x", 0));
    // A refusal must leave count as it was, or the item would be both refused and queued.
    EXPECT_EQ(queue.count(), before);
    // Drops the queued messages and the pending bundle alike.
    queue.abort();
    EXPECT_TRUE(queue.is_empty());
    EXPECT_FALSE(queue.has_pending());
}

}  // namespace
}  // namespace kyv::driver::transfer::session

namespace kyv::driver::transfer::session {
namespace {

TEST(BundlingQueue, ImmediateFileResponses) {
    KyvdTransferFileResponseMessageQueue queue;
    queue.set_maxnum_msg_once(10);
    queue.set_maxsize_msg_once(1 << 20);
    // Alone when no bundle is pending: a single file response message.
    ASSERT_TRUE(queue.offer({.file_seq = 1, .code = 0x2003, .resume_position = 4096, .immediate = true}));
    auto single = queue.poll();
    ASSERT_TRUE(single);
    // The answer travels in the single-file form, with the code turned into flag_refused and the
    // resume position into a body of its own.
    const auto* message = single->message.get<proto::msg::KyvpSingleFileResponseMessage>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->file_sequence, 1u);
    EXPECT_EQ(message->record.flags, proto::FileResponse::flag_refused);
    EXPECT_NE(proto::find_body<proto::FileResumeSpecBody>(message->bodies), nullptr);
    // With a pending bundle that has room it joins the bundle and ends it.
    ASSERT_TRUE(queue.offer({.file_seq = 2, .value = 77, .on_request = true}));
    ASSERT_TRUE(queue.offer({.file_seq = 3, .stat_value = 5, .immediate = true}));
    // No flush_buffered call is needed here, as the immediate item has closed the bundle.
    EXPECT_FALSE(queue.has_pending());
    auto bundle = queue.poll();
    ASSERT_TRUE(bundle);
    const auto& items = bundle->message.get<proto::msg::KyvpMultipleFileResponseMessage>()->items;
    ASSERT_EQ(items.size(), 2u);
    // An item without a code counts as accepted, and on_request adds flag_mark to it.
    EXPECT_EQ(items[0].response.response.flags, proto::FileResponse::flag_accepted | proto::FileResponse::flag_mark);
    EXPECT_EQ(items[0].response.response.value, 77u);
    EXPECT_EQ(items[1].stat->value, 5);
    EXPECT_FALSE(queue.poll());
}

}  // namespace
}  // namespace kyv::driver::transfer::session

#include "driver/transfer/session/data_chunk_queue.h"

namespace kyv::driver::transfer::session {
namespace {

// A bundle's length is kept as chunks join; every finished message must still say its real encoded length.
TEST(DataChunkQueue, BundleLengthsMatchTheirEncoding) {
    KyvpDataChunkMessageQueue queue;
    queue.set_capacity(1 << 30);
    queue.set_maxsize_dchunk(20000);
    // The chunks all point into this one buffer, so no case length may exceed its 3000 bytes.
    const std::vector<std::uint8_t> content(3000, 0x5A);
    const std::uint8_t digest[16] = {1, 2, 3};
    struct Case {
        std::uint64_t length;
        bool final;
        bool extra_info;
        bool file_operation;
    };
    // seq % 6 picks the case, so 60 chunks use each one ten times, starting with cases[1]. Their
    // content adds up to 70160 bytes against a limit of 20000, which is why more than two messages
    // are expected.
    const Case cases[] = {{3000, false, false, false}, {0, true, false, false},    {1000, true, true, false},
                          {0, true, false, true},      {2999, false, true, false}, {17, true, false, false}};
    for (std::uint32_t seq = 1; seq <= 60; ++seq) {
        const Case& c = cases[seq % std::size(cases)];
        KyvdtDataChunk chunk;
        chunk.set_file_seq(seq);
        chunk.content = content.data();
        chunk.length = c.length;
        chunk.set_content_pos(seq * 10, c.length);
        // The comma keeps both setters under the one if, so the flag and its value are set
        // together.
        if (c.extra_info) chunk.set_extra_info_present(true), chunk.set_extra_info(seq);
        // The final position is the end of the chunk: for seq 2 the content starts at 20 and is
        // 1000 long, which gives 1020.
        if (c.final) chunk.set_final(seq * 10 + c.length), chunk.set_file_digest(2, digest);
        if (c.file_operation) chunk.set_file_operation();
        // A returned message is not in the queue yet; the caller has to append it.
        auto single = queue.offer_dchunk(chunk, nullptr, false, false);
        if (single) queue.append(std::move(*single));
    }
    queue.flush_buffered();
    const std::uint64_t total = queue.byte_total();
    std::uint64_t lengths = 0;
    std::size_t messages = 0;
    while (auto message = queue.poll()) {
        ++messages;
        lengths += message->length;
        EXPECT_EQ(message->length, message->message.get_encoded_length());
    }
    EXPECT_GT(messages, 2u);
    EXPECT_EQ(lengths, total);
    EXPECT_EQ(queue.byte_total(), 0u);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
