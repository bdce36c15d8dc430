/*
 * Checks the two queues that hand messages from one filter stage to the next. The plain queue
 * keeps arrival order and is full when both its message count and its bytes reach their limits;
 * the ordered queue releases messages by send sequence and leaves out duplicates and late
 * arrivals. The tests share a helper that builds a data chunk of a chosen size, with a sequence
 * number if asked. They watch ownership through weak pointers and end blocked puts with predicates
 * that count their own calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "proto/session/filter_queue.h"
#include "runtime/log_capture.h"

namespace kyv::test {
namespace {

using proto::Msg;
using proto::filter::KyvpFilterMessageOrderedQueue;
using proto::filter::KyvpFilterMessageQueue;

// A data chunk whose encoded length is a little above `content` bytes.
Msg chunk(std::size_t content, std::uint32_t sequence = 0, bool sequenced = false) {
    // The sequence goes into the header before prepare(), so that prepare() works on the header as
    // it will be sent.
    proto::msg::KyvpSingleDataChunkMessage c;
    c.chunk.content = ivra::Bytes(content, 0x11);
    auto m = std::make_shared<proto::KyvpMessage>(proto::KyvpMessage::create(std::move(c)));
    if (sequenced) m->header.set_sequence(sequence);
    m->prepare();
    return m;
}

// Both limits must be reached. Four of 5 MiB are 4 messages and 20 MiB: full. Three of 33 MiB
// exceed the bytes with a count of 3, and a hundred of 1 KiB exceed the count with about 100 KiB,
// so both still take one more.
TEST(FilterQueue, IsFullOnlyWithFourMessagesAndSixteenMebibytes) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t each;
        bool takes_more;
    };
    const Case cases[] = {
        {"four of 5 MiB", 4, 5 << 20, false},
        {"three of 33 MiB", 3, 33 << 20, true},
        {"a hundred small ones", 100, 1 << 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyvpFilterMessageQueue q;
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_TRUE(q.put_msg(chunk(c.each)));
        EXPECT_EQ(q.put_msg(chunk(10)), c.takes_more);
        if (!c.takes_more) {
            // Taking one leaves three messages and about 15 MiB, under both limits, so the next
            // put succeeds.
            ASSERT_NE(q.take_msg(), nullptr);
            EXPECT_TRUE(q.put_msg(chunk(10)));
        }
    }
}

TEST(FilterQueue, KeepsOrderAndWakesAWaitingConsumerAtOnce) {
    KyvpFilterMessageQueue q;
    Msg first = chunk(1);
    Msg second = chunk(2);
    // It doesn't matter whether the first put comes before or during the wait below. The join then
    // makes sure that the second message is in the queue before it is taken.
    std::thread producer([&] {
        q.put_msg(first);
        q.put_msg(second);
    });
    q.wait_for_msg(10'000'000);  // returns on the put, not after ten seconds
    producer.join();
    EXPECT_EQ(q.take_msg(), first);
    EXPECT_EQ(q.take_msg(), second);
    EXPECT_EQ(q.take_msg(), nullptr);
    q.finish_producing();
    EXPECT_TRUE(q.is_drained());
    const auto start = std::chrono::steady_clock::now();
    q.wait_for_msg(10'000'000);  // the producer finished: no wait
    // Half the ten-second limit leaves a slow machine ample room and still tells an immediate
    // return from a full wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FilterQueue, ClosingDropsHeldMessagesAndRefusesPuts) {
    KyvpFilterMessageQueue q;
    Msg m = chunk(1);
    std::weak_ptr<proto::KyvpMessage> watch = m;
    ASSERT_TRUE(q.put_msg(m));
    // With the test's own reference gone, the queue holds the last one, so an expired watch proves
    // that close() released the message.
    m.reset();
    q.close();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(q.take_msg(), nullptr);
    EXPECT_THROW(q.put_msg(chunk(1)), ivra::IvraIllegalStateException);
    // The null check comes before the check for a closed queue: the same closed queue raises a
    // different exception for null.
    EXPECT_THROW(q.put_msg(nullptr), ivra::IvraNullPointerException);
    EXPECT_FALSE(q.put_until(chunk(1), [] { return false; }));  // the producer protocol drops it silently
    // Nothing will change in a closed queue: both sides wait their time and look again.
    const auto start = std::chrono::steady_clock::now();
    q.wait_for_room(20'000);
    q.wait_for_msg(20'000);
    // Two waits of 20,000 microseconds make 40 ms; asking for 30 allows for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(FilterQueue, PutUntilGivesUpWhenTheStageStops) {
    KyvpFilterMessageQueue q;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.put_msg(chunk(5 << 20)));
    int rounds = 0;
    // The queue is full and nobody takes from it, so the predicate alone can end the put, here at
    // its third call.
    EXPECT_FALSE(q.put_until(chunk(1), [&] { return ++rounds == 3; }));
    EXPECT_EQ(q.count(), 4u);
}

TEST(OrderedQueue, ReleasesStrictlyBySendSequence) {
    KyvpFilterMessageOrderedQueue q;
    auto put = [&](std::uint32_t s) {
        q.put_msg(
            chunk(1, s, true), [] { return false; }, L"test");
    };
    put(2);
    put(1);
    EXPECT_EQ(q.take_next_msg(), nullptr);  // 0 has not arrived
    Msg zero = chunk(1, 0, true);
    q.put_msg(
        zero, [] { return false; }, L"test");
    // A second object with a sequence already held. Comparing pointers below shows that the first
    // one to arrive is kept.
    Msg duplicate = chunk(1, 2, true);
    q.put_msg(
        duplicate, [] { return false; }, L"test");
    EXPECT_EQ(q.count(), 3u);
    EXPECT_EQ(q.take_next_msg(), zero);
    for (std::uint32_t s : {1u, 2u}) {
        Msg m = q.take_next_msg();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(KyvpFilterMessageOrderedQueue::sequence_of(*m), s);
        EXPECT_NE(m, duplicate);
    }
    put(1);  // behind the window: dropped, never held
    EXPECT_EQ(q.count(), 0u);
    // Unsequenced messages count as 0: released only while 0 is next.
    q.put_msg(
        chunk(1), [] { return false; }, L"test");
    EXPECT_EQ(q.take_next_msg(), nullptr);
}

// A shutdown deletes what is left and says how many at DEBUG; an empty queue's says nothing.
TEST(OrderedQueue, AFullQueueWaitsUntilTheCallerStops) {
    KyvpFilterMessageOrderedQueue q(2);
    Msg first = chunk(1, 0, true);
    std::weak_ptr<proto::KyvpMessage> watch = first;
    q.put_msg(
        first, [] { return false; }, L"test");
    first.reset();
    q.put_msg(
        chunk(1, 1, true), [] { return false; }, L"test");
    ASSERT_EQ(q.count(), 2u);
    // The third message finds both places taken. The predicate says stop at its second call, and
    // this put reports that by throwing, where put_until of the plain queue returns false.
    int rounds = 0;
    EXPECT_THROW(q.put_msg(
                     chunk(1, 2, true), [&] { return ++rounds == 2; }, L"test"),
                 ivra::IvraIllegalStateException);
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        q.shutdown();
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains(L"shutdown messages_left (num=2)."));
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(q.count(), 0u);
    KyvpFilterMessageOrderedQueue empty;
    {
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        empty.shutdown();
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_THROW(q.put_msg(
                     chunk(1, 0, true), [] { return false; }, L"test"),
                 ivra::IvraIllegalStateException);
}

}  // namespace
}  // namespace kyv::test
