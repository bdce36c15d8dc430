#include "runtime/wire.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace ivra {
namespace {

TEST(Wire, WritesAndReadsEachWidthInItsByteOrder) {
    Bytes out;
    WireWriter w(out);
    w.u8(0x13).u16(0x0102).u32(0x03040506).u64(0x0708090A0B0C0D0E).u16le(0x0102).u32le(0x03040506);
    w.sized16(as_bytes("ab")).pad(8);
    const Bytes expected = {0x13, 1, 2, 3, 4, 5, 6, 7,   8,   9, 10, 11, 12, 13, 14, 2,
                            1,    6, 5, 4, 3, 0, 2, 'a', 'b', 0, 0,  0,  0,  0,  0,  0};
    EXPECT_EQ(out, expected);

    WireReader r(out);
    EXPECT_EQ(r.u8(), 0x13);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u32(), 0x03040506u);
    EXPECT_EQ(r.u64(), 0x0708090A0B0C0D0Eu);
    EXPECT_EQ(r.u16le(), 0x0102);
    EXPECT_EQ(r.u32le(), 0x03040506u);
    EXPECT_EQ(r.sized16(), (Bytes{'a', 'b'}));
    EXPECT_EQ(r.remaining(), 7u);
}

TEST(Wire, NeverReadsPastItsView) {
    const Bytes data = {0x00, 0x05, 'a', 'b'};
    WireReader r(data);
    EXPECT_THROW(r.sized16(), IvraIllegalArgumentException);
    WireReader outer(data);
    WireReader inner = outer.sub(1);
    EXPECT_EQ(inner.u8(), 0);
    EXPECT_THROW(inner.u8(), IvraIllegalArgumentException);
    EXPECT_EQ(outer.u8(), 0x05);
}

TEST(Wire, RefusesALengthThatDoesNotFit) {
    Bytes out;
    WireWriter w(out);
    Bytes big(0x10000);
    EXPECT_THROW(w.sized16(big), IvraIllegalArgumentException);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ivra
