// Byte quantities and scaled numbers as the options and keys write them. Stands in until the product runtime's
// number formatting is available to this layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::number_text {

// At most 12 digits and an optional unit (B, K/KB .. E/EB in powers of 1024; bit, kbit .. Ebit in powers of 1000
// bits, divided by 8), ignoring case. 0 for any text that is not such a quantity or that overflows.
std::uint64_t parse_bytes(std::wstring_view text);

// Kind 5 divides by 1024 and kind 7 by 1000 until the value is below the base, then writes "%.2f" and the suffix
// "", "K", "M", "G", "T", "P" or "E" of the number of divisions.
std::wstring format_unsigned(std::uint64_t value, int kind);

}  // namespace kyv::number_text
