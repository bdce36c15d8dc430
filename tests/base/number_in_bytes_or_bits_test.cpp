#include "base/number_in_bytes_or_bits.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

using N = KyvuNumberInBytesOrBits;

TEST(ParseBytes, UnitsAndRejections) {
    struct Case {
        const wchar_t* text;
        std::uint64_t bytes;
    } cases[] = {
        {L"0", 0},
        {L"512", 512},
        {L"7b", 7},
        {L"1k", 1024},
        {L"2KB", 2048},
        {L"3M", 3ull << 20},
        {L"1gb", 1ull << 30},
        {L"1T", 1ull << 40},
        {L"1P", 1ull << 50},
        {L"8E", 1ull << 63},
        {L"9E", 0},
        {L"1000kbit", 125000},
        {L"12bit", 1},
        {L"1Mbit", 125000},
        {L"8Ebit", 1000000000000000000ull},
        {L"999999999999", 999999999999ull},
        {L"1000000000000", 0},  // 13 digits
        {L"999999999999P", 0},  // beyond 64 bits: refused, not wrapped
        {L"999999999999Pbit", 0},
        {L"10 K", 0},
        {L"K", 0},
        {L"", 0},
        {L"5X", 0},
        {L"5KiB", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(N::parse_bytes(c.text), c.bytes) << c.text;
}

// The rate caps take an exabyte value beyond 8 as the largest one the reader knows instead of refusing it.
TEST(ParseBytes, ExabytesCapped) {
    const struct {
        const wchar_t* text;
        std::uint64_t bytes;
    } cases[] = {
        {L"9EB", 1ull << 63},
        {L"999999999999E", 1ull << 63},
        {L"8E", 1ull << 63},
        {L"1000Ebit", 1250000000000000000ull},  // 10 Ebit
        {L"9Ebit", 1250000000000000000ull},
        {L"8Ebit", 1000000000000000000ull},
        {L"9P", 9ull << 50},
        {L"x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(N::parse_bytes(c.text, true), c.bytes) << c.text;
}

TEST(ParseVarsk, NumbersUnitsAndOffsets) {
    struct Case {
        const wchar_t* text;
        std::int32_t default_multiplier;
        std::int64_t value;
    } cases[] = {
        {L"", 0, 0},
        {L"10K", 0, 10240},
        {L"10KB", 0, 10000},
        {L"10KiB", 0, 10240},
        {L"10kib", 0, 10240},
        {L"1.5M", 0, 1572864},
        {L".5K", 0, 512},
        {L"100", 0, 100},
        {L"100", 1, 102400},
        {L"100b", 0, 100},
        {L"100b", 1, 100},
        {L"1K+1", 0, 1025},
        {L"1K-1", 0, 1023},
        {L"5+1", 0, 6},
        {L"2G", 0, 2ll << 30},
        {L"1P", 0, 1ll << 50},
        {L"9223372036854775807", 0, 9223372036854775807ll},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(N::parse_number_in_varsk_format(c.text, c.default_multiplier), c.value) << c.text;
    }
}

TEST(ParseVarsk, RejectsMalformedAndOverflowingTexts) {
    for (const wchar_t* text :
         {L"10Ki", L"5X", L"1K+10", L"1K+2", L"1K+", L"1.2.3", L".", L"KBB", L"KBi", L"-1", L"1 K",
          L"9223372036854775808", L"9223372036854775807+1", L"10000000P", L"99999999999999999999", L"1e30"}) {
        EXPECT_THROW(N::parse_number_in_varsk_format(text, 0), ivra::IvraIllegalArgumentException) << text;
    }
    EXPECT_THROW(N::parse_number_in_varsk_format(L"1", 7), ivra::IvraIllegalArgumentException);
}

TEST(FormatNumbers, ScaledKinds) {
    EXPECT_EQ(N::format_unsigned(1536, NumberKind::binary_upper), L"1.50K");
    EXPECT_EQ(N::format_unsigned(1536, NumberKind::binary_iec), L"1.50Ki");
    EXPECT_EQ(N::format_unsigned(1536, NumberKind::binary_lower), L"1.50k");
    EXPECT_EQ(N::format_unsigned(999, NumberKind::decimal_upper), L"999.00");
    EXPECT_EQ(N::format_unsigned(1000, NumberKind::decimal_upper), L"1.00K");
    EXPECT_EQ(N::format_unsigned(~0ull, NumberKind::binary_upper), L"16.00E");
    EXPECT_EQ(N::format_signed(3ll << 30, NumberKind::decimal_lower), L"3.22G");
    EXPECT_EQ(N::format_signed(-5, NumberKind::binary_upper), L"-5.00");
    EXPECT_EQ(N::format_float(1536.7f, NumberKind::binary_upper), L"1.50K");
    EXPECT_EQ(N::format_float(999.456f, NumberKind::decimal_upper), L"999.46");
    int exponent = -1;
    EXPECT_FLOAT_EQ(N::scale(1536, 1024, exponent), 1.5f);
    EXPECT_EQ(exponent, 1);
    EXPECT_FLOAT_EQ(N::scale(999, 1000, exponent), 999.0f);
    EXPECT_EQ(exponent, 0);
    EXPECT_THROW(N::scale(1, 100, exponent), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(N::format_scaled(NumberKind::binary_upper, 1.0f, 7), std::nullopt);
    EXPECT_EQ(N::format_scaled(NumberKind::grouped_abbreviated, 1.0f, 1), std::nullopt);
    EXPECT_EQ(N::format_scaled(static_cast<NumberKind>(8), 1.0f, 1), std::nullopt);
    EXPECT_EQ(N::format_scaled(NumberKind::binary_iec, 2.5f, 6), L"2.50Ei");
}

TEST(FormatNumbers, GroupedAbbreviatedAndPlainKinds) {
    EXPECT_EQ(N::format_signed(1234567, NumberKind::grouped), L"1,234,567");
    EXPECT_EQ(N::format_signed(-1234, NumberKind::grouped), L"-1,234");
    EXPECT_EQ(N::format_unsigned(1234567, NumberKind::grouped_abbreviated), L"1.23M");
    EXPECT_EQ(N::format_unsigned(999, NumberKind::grouped_abbreviated), L"999");
    EXPECT_EQ(N::format_unsigned(12345, NumberKind::grouped_abbreviated), L"12.34K");
    EXPECT_EQ(N::format_unsigned(~0ull, NumberKind::grouped_abbreviated), L"18.44E");
    EXPECT_EQ(N::format_float(1234567.5f, NumberKind::grouped), L"1,234,567.50");
    EXPECT_EQ(N::format_float(1234567.5f, NumberKind::grouped_abbreviated), L"1.23M");
    EXPECT_EQ(N::format_float(1.5f, static_cast<NumberKind>(0)), L"1.50");
    EXPECT_EQ(N::format_signed(-42, static_cast<NumberKind>(9)), L"-42");
    EXPECT_EQ(N::abbreviate_grouped(L"1,000,000,000,000,000,000,000"), std::nullopt);
    EXPECT_EQ(N::abbreviate_grouped(L"12.75"), L"12");
}

}  // namespace
}  // namespace kyv
