#include <gtest/gtest.h>

#include <vector>

#include "runtime/exception.h"
#include "transport/buffer.h"

namespace kyv {
namespace {

TEST(Buffer, FillsThenDrainsThenStartsAgainAtTheFront) {
    KyvtBuffer b;
    std::vector<std::uint8_t> data(100'000, 0xAB);
    EXPECT_EQ(b.put(data), 65'536u);
    EXPECT_EQ(b.put(data), 0u);  // full
    b.advance(1'000);
    EXPECT_THROW(b.put(data), ivra::IvraIllegalStateException);  // partly drained
    b.advance(64'536);                                           // exactly what waits
    EXPECT_THROW(b.advance(1), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(b.put({data.data(), 34'464}), 34'464u);  // drained: starts again
    EXPECT_EQ(b.read_position(), 0u);
    EXPECT_EQ(b.waiting().size(), 34'464u);
}

}  // namespace
}  // namespace kyv
