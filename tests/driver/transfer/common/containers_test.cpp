/*
 * Pins down the admission and accounting rules of the bounded queues and maps that hold operation
 * files, data chunks and transfer files, together with the sequence generator. The containers
 * store the callers' pointers and charge each entry against a capacity, counted in entries or in
 * bytes. A refused offer or put reports false and leaves the item with its caller, while a null
 * item throws. The last tests run a second thread to show that the waits end on a change of state
 * and not on their time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/common/operation_file.h"
#include "runtime/exception.h"
#include "transport/support.h"

namespace kyv::driver {
namespace {

using transfer::KyvdtDataChunk;
using transfer::KyvdtDataChunkQueue;
using transfer::KyvdtFile;
using transfer::KyvdtFileMap;
using transfer::KyvdtFileQueue;

// Gives KyvdtFile the two locked setters it needs to be instantiated. Each holds file_mutex during
// the whole base call, so state and status change together for other threads that take the same
// mutex. Only the sequence number and size vary between the test files.
class TestFile : public KyvdtFile {
  public:
    TestFile(std::uint32_t seq, std::uint64_t size) : KyvdtFile(L"f", size, seq, 0, false, false) {}
    std::uint8_t set_state_and_status_locked(std::uint8_t s, std::uint16_t st, std::uint8_t* p) override {
        std::lock_guard lock(file_mutex);
        return set_op_state_and_status(s, st, p);
    }
    std::uint8_t set_state_locked(std::uint8_t s, std::uint8_t* p) override {
        std::lock_guard lock(file_mutex);
        return set_op_state(s, p);
    }
};

TEST(OperationFileQueue, BoundedByCountInOrder) {
    KyvdOperationFileQueue queue;
    KyvdOperationFile a, b, c;
    EXPECT_FALSE(queue.offer(&a));  // capacity 0 until set
    queue.set_capacity(2);
    EXPECT_TRUE(queue.offer(&a));
    EXPECT_TRUE(queue.offer(&b));
    EXPECT_FALSE(queue.offer(&c));
    EXPECT_EQ(queue.poll(), &a);
    // The poll freed one of the two slots, so c is now accepted and comes out behind b.
    EXPECT_TRUE(queue.offer(&c));
    EXPECT_EQ(queue.poll(), &b);
    EXPECT_EQ(queue.poll(), &c);
    EXPECT_EQ(queue.poll(), nullptr);
    EXPECT_THROW(queue.offer(nullptr), ivra::IvraNullPointerException);
}

TEST(OperationFileMap, ReplacesAndRefusesWhenFull) {
    KyvdOperationFileMap map;
    map.set_capacity(2);
    KyvdOperationFile a, b, c;
    // Starts out pointing at c so that the null check below proves put writes the out parameter
    // even when the key is new.
    KyvdOperationFile* previous = &c;
    EXPECT_TRUE(map.put(1, &a, &previous));
    EXPECT_EQ(previous, nullptr);
    EXPECT_TRUE(map.put(1, &b, &previous));
    EXPECT_EQ(previous, &a);
    EXPECT_TRUE(map.put(2, &c));
    EXPECT_FALSE(map.put(1, &a));  // full: even a replacement is refused
    EXPECT_EQ(map.get(1), &b);
    EXPECT_EQ(map.take(1), &b);
    EXPECT_EQ(map.take(1), nullptr);
    EXPECT_EQ(map.size(), 1u);
}

TEST(OperationFileMap, NeverHoldsMoreThanTheEntryLimit) {
    KyvdOperationFileMap map;
    // The capacity has to reach at least max_entries, or the loop would fail early; the refusal
    // after it then comes from the fixed limit. One file can sit under every key because entries
    // are told apart by key alone.
    map.set_capacity(200000);
    KyvdOperationFile file;
    for (std::uint32_t i = 0; i < KyvdOperationFileMap::max_entries; ++i) ASSERT_TRUE(map.put(i, &file));
    EXPECT_FALSE(map.put(KyvdOperationFileMap::max_entries, &file));
}

TEST(OperationFile, NormalisesRelativePaths) {
    EXPECT_EQ(KyvdOperationFile::normalize_relative_path(L"./a/b"), L"a/b");
    // Only one leading "./" is removed, so the second one survives.
    EXPECT_EQ(KyvdOperationFile::normalize_relative_path(L"././a"), L"./a");
    EXPECT_EQ(KyvdOperationFile::normalize_relative_path(L"."), L".");
    EXPECT_EQ(KyvdOperationFile::normalize_relative_path(L""), L"");
    EXPECT_EQ(KyvdOperationFile::normalize_relative_path(L".\\x"), L".\\x");
    // Removing the prefix would leave nothing, which is refused, although a path that is empty
    // from the start is returned as it is.
    EXPECT_THROW(KyvdOperationFile::normalize_relative_path(L"./"), ivra::IvraIllegalArgumentException);
    KyvdOperationFile file;
    EXPECT_THROW(file.clone(), ivra::IvraRuntimeException);
    // A non-zero start shows that the old state, 0, is really written back. The call itself
    // returns the new state, 3.
    std::uint8_t previous = 9;
    EXPECT_EQ(file.set_op_state_and_status(3, 0xA001, &previous), 3);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(file.get_op_status(), 0xA001);
}

TEST(SequenceGenerator, WrapsAndKeepsFixedBits) {
    util::KyvuSequenceGenerator gen;
    gen.reset(3, 0);
    std::vector<std::uint32_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(gen.next());
    // After the maximum of 3 the count goes back to 1: zero is not handed out.
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 1, 2}));
    // With bit 2 fixed and a maximum of 3, only the lowest bit is left to count. Its zero value is
    // skipped, so the result is 3 each time.
    gen.reset(3, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gen.next(), 3u);
    gen.reset(0x7FFFFFFF, 0x80000000);
    EXPECT_EQ(gen.next(), 0x80000001u);
    // The clone takes over the current position and then counts on its own, which is why both give
    // the same next number.
    auto copy = gen.clone();
    EXPECT_EQ(copy->next(), 0x80000002u);
    EXPECT_EQ(gen.next(), 0x80000002u);
    gen.reset(5, 1);
    // The pair 5 and 1 passes reset; the exception comes from the first next.
    EXPECT_THROW(gen.next(), ivra::IvraIllegalStateException);
}

// Sets the length alone and attaches no content, which suffices because the queue charges by
// length plus a fixed overhead.
std::unique_ptr<KyvdtDataChunk> chunk_of(std::uint64_t length) {
    auto chunk = std::make_unique<KyvdtDataChunk>();
    chunk->length = length;
    return chunk;
}

TEST(DataChunkQueue, AdmitsWhileBelowCapacityAndChargesEmptyChunks) {
    KyvdtDataChunkQueue queue;
    const std::uint64_t overhead = KyvdtDataChunkQueue::chunk_overhead;
    queue.set_capacity(overhead * 2 - 1);
    auto big = chunk_of(1000);
    EXPECT_TRUE(queue.offer(big));  // an empty queue takes any one chunk
    // offer takes the pointer by reference and empties it only on success, so ownership moves
    // exactly when true is returned.
    EXPECT_EQ(big, nullptr);
    auto next = chunk_of(0);
    EXPECT_FALSE(queue.offer(next));
    EXPECT_NE(next, nullptr);  // refused: still the caller's
    EXPECT_EQ(queue.get_used(), 1000 + overhead);
    EXPECT_EQ(queue.poll()->length, 1000u);
    EXPECT_EQ(queue.poll(), nullptr);

    // Empty chunks are bounded too.
    queue.set_capacity(overhead * 3);
    int accepted = 0;
    // The first three chunks find 0, 1 and 2 overheads in use and get in; the fourth finds all 3
    // used. Without the overhead, zero-length chunks would never fill the queue.
    for (int i = 0; i < 10; ++i) {
        auto empty = chunk_of(0);
        accepted += queue.offer(empty) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 3);
    std::unique_ptr<KyvdtDataChunk> none;
    EXPECT_THROW(queue.offer(none), ivra::IvraNullPointerException);
}

TEST(FileQueueAndMap, ChargeStoredSizesWithoutWrapping) {
    KyvdtFileQueue queue;
    // The two sizes UINT64_MAX - 1 and 10 would wrap to 8 in a plain 64-bit sum.
    TestFile huge(1, UINT64_MAX - 1), small(2, 10), other(2, 20);
    EXPECT_FALSE(queue.offer(&small));  // no capacity set
    queue.set_capacity(unbounded_capacity);
    EXPECT_TRUE(queue.offer(&huge));
    EXPECT_TRUE(queue.offer(&small));
    EXPECT_EQ(queue.get_used(), unbounded_capacity);  // shown saturated, never wrapped
    huge.size = 0;                                    // a later change of the record does not upset the accounting
    EXPECT_EQ(queue.poll(), &huge);
    EXPECT_EQ(queue.get_used(), 10u);  // exactly what the second file added
    EXPECT_EQ(queue.poll(), &small);

    KyvdtFileMap map;
    map.set_capacity(100);
    KyvdtFile* previous = nullptr;
    EXPECT_TRUE(map.put(2, &small));
    // Replacing an entry gives back the old charge of 10 before 20 is counted, so 20 is in use and
    // not 30.
    EXPECT_TRUE(map.put(2, &other, &previous));
    EXPECT_EQ(previous, &small);
    EXPECT_EQ(map.get_used(), 20u);
    EXPECT_EQ(map.take(2), &other);
    EXPECT_EQ(map.get_used(), 0u);
    map.set_capacity_in_count(1);
    EXPECT_TRUE(map.put(1, &small));
    // By size the second file would fit, 10 + 20 out of 100, so it is the count limit of 1 that
    // refuses it.
    EXPECT_FALSE(map.put(3, &other));
    EXPECT_THROW(map.put(4, nullptr), ivra::IvraNullPointerException);
}

// A waiting producer wakes when room appears, not when its step runs out (the step here is an hour).
TEST(BoundedContainers, WaitersWakeOnChange) {
    BoundedQueue<int*> queue;
    queue.set_capacity(1);
    int item = 0;
    int* pointer = &item;
    ASSERT_TRUE(queue.offer(pointer, 1));
    std::thread consumer([&] { EXPECT_EQ(queue.poll(), &item); });
    // The consumer may poll before this wait begins, so the wait has to look for room first and
    // not rely on a later signal.
    queue.wait_not_full(std::chrono::hours(1));
    consumer.join();
    pointer = &item;
    EXPECT_TRUE(queue.offer(pointer, 1));

    BoundedMap<std::uint32_t, int> map;
    map.set_capacity(1);
    // The charge of 5 is accepted against a capacity of 1 and fills the map until the taker
    // removes the entry.
    ASSERT_TRUE(map.put(1, &item, 5));
    std::thread taker([&] { EXPECT_EQ(map.take(1), &item); });
    map.wait_not_full(std::chrono::hours(1));
    taker.join();
    EXPECT_EQ(map.used(), 0u);

    BoundedQueue<int*> empty;
    empty.set_capacity(unbounded_capacity);
    std::thread producer([&] {
        int* p = &item;
        EXPECT_TRUE(empty.offer(p, 1));
    });
    empty.wait_not_empty(std::chrono::hours(1));
    producer.join();
    EXPECT_EQ(empty.poll(), &item);
}

// A producer that found the queue full sleeps on while items leave above the refill mark, and wakes (long before
// its hour-long step ends) once what is left has fallen to the mark.
TEST(BoundedContainers, AFullQueueWakesItsProducerAtTheRefillMark) {
    BoundedQueue<int*> queue;
    queue.set_capacity(4);
    queue.set_refill_mark(2);
    int items[4] = {};
    for (int& item : items) {
        int* pointer = &item;
        ASSERT_TRUE(queue.offer(pointer, 1));
    }
    std::atomic<pid_t> producer_tid{0};
    std::atomic<bool> woken{false};
    std::thread producer([&] {
        producer_tid = ::gettid();
        queue.wait_not_full(std::chrono::hours(1));
        woken = true;
    });
    while (producer_tid == 0) std::this_thread::yield();
    // The producer must be asleep before the first poll. Otherwise it could find room on arrival
    // and return without ever meeting the refill mark.
    test::wait_until_blocked(producer_tid);
    EXPECT_EQ(queue.poll(), &items[0]);  // room for one, but three left: no wake-up yet
    // Gives a producer woken too early the time to set the flag, so that the check below can catch
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woken.load());
    EXPECT_EQ(queue.poll(), &items[1]);  // down to the mark
    producer.join();
    EXPECT_TRUE(woken.load());
    int* again = &items[0];
    EXPECT_TRUE(queue.offer(again, 1));
    EXPECT_EQ(queue.size(), 3u);
}

}  // namespace
}  // namespace kyv::driver
