#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support.h"
#include "transport/loopback.h"

namespace kyv {

// A message as the loopback sees it: a type byte and an encoded length.
struct FakeMessage {
    std::uint8_t type;
    std::uint64_t length;
};
using FakeRef = std::shared_ptr<const FakeMessage>;

template <>
struct LoopbackMessageTraits<FakeRef> {
    static std::uint8_t type_byte(const FakeRef& m) { return m->type; }
    static std::uint64_t encoded_length(const FakeRef& m) { return m->length; }
};

namespace {

using Pair = LoopbackPair<FakeRef>;
using Queue = KyvtLocalLoopbackQueue<FakeRef>;

FakeRef make(std::uint8_t type, std::uint64_t length = 100) {
    return std::make_shared<const FakeMessage>(FakeMessage{type, length});
}

TEST(Loopback, HandsTheSameMessageOverAndFreesItWithTheLastReference) {
    Pair pair;
    FakeRef sent = make(0xD1, 4096);
    std::weak_ptr<const FakeMessage> watch = sent;
    pair.a.send(sent);
    EXPECT_EQ(sent.use_count(), 2);  // the sender's and the queue's
    FakeRef got = pair.b.receive_next();
    ASSERT_EQ(got, sent);
    got.reset();
    EXPECT_EQ(sent.use_count(), 1);
    sent.reset();
    EXPECT_TRUE(watch.expired());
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
                          Case{0x82, true}, Case{0x05, true}, Case{0xF1, true}}) {
        FakeRef m = make(c.type);
        if (!c.pushed) {
            EXPECT_THROW(pair.a.send(m), ivra::IvraIllegalArgumentException) << int(c.type);
            EXPECT_EQ(m.use_count(), 1);  // no reference stays behind
            continue;
        }
        pair.a.send(m);
        if (c.type == 0x81 || c.type == 0x82) {
            EXPECT_THROW(pair.b.receive_next(), KyvpMessageException) << int(c.type);
        } else {
            EXPECT_EQ(pair.b.receive_next(), m);
        }
        EXPECT_EQ(m.use_count(), 1);
    }
    EXPECT_THROW(pair.a.send(nullptr), ivra::IvraNullPointerException);
}

TEST(Loopback, WelcomeWaitsForTheNextMessageAndRefusesAnotherKind) {
    Pair pair;
    FakeRef welcome = make(0x81);
    std::thread server([&] { pair.b.send(welcome); });
    EXPECT_EQ(pair.a.receive_expected(0x81, L"The receive message is not a welcome message."), welcome);
    server.join();

    pair.b.send(make(0x82));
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
    ASSERT_TRUE(q.push(make(0xD1, 999)));  // below the capacity: taken whatever its size
    ASSERT_TRUE(q.push(make(0xD1, 5000)));
    EXPECT_EQ(q.total(), 5999u);
    FakeRef blocked = make(0xD1, 1);
    EXPECT_FALSE(q.push(blocked));

    Queue back;
    LoopbackChannel<FakeRef> sender(q, back);
    const pid_t main_thread = ::gettid();
    std::thread taker([&] {
        test::wait_until_blocked(main_thread);  // the sender waits for room
        q.pop();
        q.pop();
    });
    sender.send(blocked);
    taker.join();
    EXPECT_EQ(q.pop(), blocked);
}

}  // namespace
}  // namespace kyv
