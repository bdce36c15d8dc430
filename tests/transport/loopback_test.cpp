#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.h"
#include "transport/loopback.h"

namespace kyv {

// A message as the loopback sees it: a type byte, an encoded length and a reference count.
struct FakeMessage {
    std::uint8_t type;
    std::uint64_t length;
    std::mutex mutex;
    int references = 1;
    static inline std::atomic<int> freed{0};
    FakeMessage(std::uint8_t t, std::uint64_t l) : type(t), length(l) {}
    ~FakeMessage() { ++freed; }
};

template <>
struct LoopbackMessageTraits<FakeMessage> {
    static std::uint8_t type_byte(const FakeMessage& m) { return m.type; }
    static std::uint64_t encoded_length(const FakeMessage& m) { return m.length; }
    static void add_reference(FakeMessage& m) {
        std::lock_guard lock(m.mutex);
        ++m.references;
    }
    static void release(FakeMessage* m) {
        bool last;
        {
            std::lock_guard lock(m->mutex);
            last = --m->references == 0;
        }
        if (last) delete m;
    }
};

namespace {

using Pair = LoopbackPair<FakeMessage>;
using Queue = KyvtLocalLoopbackQueue<FakeMessage>;

FakeMessage* make(std::uint8_t type, std::uint64_t length = 100) {
    return new FakeMessage(type, length);
}

TEST(Loopback, HandsTheSameMessageOverAndFreesItAtTheLastRelease) {
    Pair pair;
    FakeMessage* sent = make(0xD1, 4096);
    const int freed_before = FakeMessage::freed;
    pair.a.send(sent);
    EXPECT_EQ(sent->references, 2);
    FakeMessage* got = pair.b.receive_next();
    ASSERT_EQ(got, sent);
    pair.b.release(got);
    EXPECT_EQ(sent->references, 1);
    EXPECT_EQ(FakeMessage::freed, freed_before);
    pair.a.release(sent);
    EXPECT_EQ(FakeMessage::freed, freed_before + 1);
    EXPECT_EQ(pair.a.get_tx_bytes(), 4096u);
    EXPECT_EQ(pair.b.get_rx_bytes(), 4096u);
    EXPECT_EQ(pair.b.receive_next(), nullptr);  // empty: at once, never an end of stream
}

TEST(Loopback, RefusesWhatDoesNotBelongOnEachPath) {
    Pair pair;
    struct Case {
        std::uint8_t type;
        bool pushed;  // the queue takes it
    };
    for (const Case& c : {Case{0x00, false}, Case{0xFE, false}, Case{0xFF, false}, Case{0x80, false}, Case{0x81, true},
                          Case{0x82, true}, Case{0x05, true}}) {
        FakeMessage* m = make(c.type);
        if (!c.pushed) {
            EXPECT_THROW(pair.a.send(m), ivra::IvraIllegalArgumentException) << int(c.type);
            EXPECT_EQ(m->references, 1);  // only the sender's own
            pair.a.release(m);
            continue;
        }
        pair.a.send(m);
        if (c.type == 0x81 || c.type == 0x82) {
            EXPECT_THROW(pair.b.receive_next(), KyvpMessageException) << int(c.type);
        } else {
            pair.b.release(pair.b.receive_next());
        }
        pair.a.release(m);
    }
    EXPECT_THROW(pair.a.send(nullptr), ivra::IvraNullPointerException);
}

TEST(Loopback, WelcomeWaitsForTheNextMessageAndRefusesAnotherKind) {
    Pair pair;
    FakeMessage* welcome = make(0x81);
    std::thread server([&] {
        pair.b.send(welcome);
        pair.b.release(welcome);
    });
    FakeMessage* got = pair.a.receive_expected(0x81, L"The receive message is not a welcome message.");
    server.join();
    EXPECT_EQ(got, welcome);
    pair.a.release(got);

    FakeMessage* hello = make(0x82);
    pair.b.send(hello);
    pair.b.release(hello);
    try {
        pair.a.receive_expected(0x81, L"The receive message is not a welcome message.");
        ADD_FAILURE() << "took a hello for a welcome";
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The receive message is not a welcome message.");
    }
}

TEST(Loopback, FullQueueBlocksTheSenderUntilThePeerTakesAMessage) {
    Queue q;
    q.set_capacity(1000);
    FakeMessage* big = make(0xD1, 999);
    ASSERT_TRUE(q.push(big));  // below the capacity: taken whatever its size
    FakeMessage* more = make(0xD1, 5000);
    ASSERT_TRUE(q.push(more));
    EXPECT_EQ(q.total(), 5999u);
    FakeMessage* blocked = make(0xD1, 1);
    EXPECT_FALSE(q.push(blocked));

    Queue back;
    LoopbackChannel<FakeMessage> sender(q, back);
    std::atomic<bool> sent{false};
    std::thread t([&] {
        sender.send(blocked);
        sent = true;
    });
    LoopbackChannel<FakeMessage>::release(q.pop());
    LoopbackChannel<FakeMessage>::release(q.pop());
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(q.pop(), blocked);
    LoopbackChannel<FakeMessage>::release(blocked);
    LoopbackChannel<FakeMessage>::release(blocked);
}

}  // namespace
}  // namespace kyv
