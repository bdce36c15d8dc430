#include <gtest/gtest.h>

#include "base/exception.h"
#include "proto/session/session_identifier.h"

namespace kyv::test {
namespace {

using proto::KyvpSessionIdentifier;

TEST(SessionIdentifier, OrdersAsBigEndianNumbersOfAnyLength) {
    struct Case {
        ivra::Bytes a, b;
        bool a_before_b, b_before_a;
    };
    const Case cases[] = {
        {{0x01}, {0x00, 0x01}, false, false},
        {{0x02}, {0x00, 0x01}, false, true},
        {{0x01, 0x02}, {0x01, 0x03}, true, false},
        {{0x05}, {0x05}, false, false},
    };
    for (const Case& c : cases) {
        auto a = KyvpSessionIdentifier::create(c.a);
        auto b = KyvpSessionIdentifier::create(c.b);
        EXPECT_EQ(a->compare(*b), c.a_before_b);
        EXPECT_EQ(b->compare(*a), c.b_before_a);
    }
}

TEST(SessionIdentifier, GeneratedOnesAreRegisteredUntilUnregistered) {
    auto a = KyvpSessionIdentifier::generate();
    auto b = KyvpSessionIdentifier::generate();
    EXPECT_EQ(a->length(), 128);
    EXPECT_FALSE(*a == *b);
    EXPECT_TRUE(KyvpSessionIdentifier::is_registered(*a));
    KyvpSessionIdentifier::unregister(*a);
    EXPECT_FALSE(KyvpSessionIdentifier::is_registered(*a));
    KyvpSessionIdentifier::unregister(*b);
    EXPECT_THROW(a->write_shared_data(), KyvInterProcessException);
}

}  // namespace
}  // namespace kyv::test
