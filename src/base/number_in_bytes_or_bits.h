// Byte and bit quantities as short texts and back: the size values of the configuration and of the sync command's
// options, and the grouped, abbreviated and scaled numbers of progress lines, statistics and reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv {

// The format selector of the formatters; the statistics and reports pass the kind they are configured with, so a
// value outside the named ones is allowed and prints the number plainly.
enum class NumberKind : std::uint32_t {
    grouped = 1,              // 1,234,567
    grouped_abbreviated = 2,  // 1.23M
    binary_iec = 3,           // 1.50Ki (scaled by 1024)
    binary_lower = 4,         // 1.50k  (scaled by 1024)
    binary_upper = 5,         // 1.50K  (scaled by 1024): sizes in progress lines
    decimal_lower = 6,        // 1.50k  (scaled by 1000)
    decimal_upper = 7,        // 1.50K  (scaled by 1000): rates in progress lines
};

struct KyvuNumberInBytesOrBits {
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuNumberInBytesOrBits";
    // The most characters a formatted number may have (the formatters' buffer holds 100 with its terminator).
    static constexpr std::size_t max_length = 99;

    // Digits and a unit: none or B, K(B) .. E(B) in powers of 1024, bit, kbit .. Ebit in powers of 1000 bits.
    // Units ignore case. Any error, a product too large for 64 bits included, gives 0. With an E unit the number
    // may not exceed 8; with `cap_exa` a larger one gives 8 EB (bytes) or 10 Ebit (bits) instead of 0.
    static std::uint64_t parse_bytes(std::wstring_view text, bool cap_exa = false);

    // The sync command's size notation: a number with an optional fraction, a unit letter K M G T P (powers of
    // 1024; with B of 1000, with iB of 1024), an optional B, then an optional offset "+1" or "-1" that ends the text.
    // Without a unit letter or B, a default multiplier of 1 or more scales by 1024 to that power. An empty text gives
    // 0; every rejection, an overflow included, throws IvraIllegalArgumentException.
    static std::int64_t parse_number_in_varsk_format(std::wstring_view text, std::int32_t default_multiplier);

    // Each formatter gives the text, or nothing when the number cannot be written in max_length characters.
    static std::optional<std::wstring> format_signed(std::int64_t value, NumberKind kind);
    static std::optional<std::wstring> format_unsigned(std::uint64_t value, NumberKind kind);
    static std::optional<std::wstring> format_float(float value, NumberKind kind);
    // "%.2f" and the kind's suffix for the exponent (0 to 6); kinds 3 to 7 only.
    static std::optional<std::wstring> format_scaled(NumberKind kind, float value, int exponent);
    // 1,234,567 as 1.23M: the leading group, two digits of the next (truncated) and a letter for the group count.
    static std::optional<std::wstring> abbreviate_grouped(std::wstring_view grouped);
    // Divides by base (1000 or 1024, else IvraIllegalArgumentException) while the value is at least the base;
    // 1536 with 1024 gives 1.5 and exponent 1.
    static float scale(std::int64_t value, std::int64_t base, int& exponent);
};

}  // namespace kyv
