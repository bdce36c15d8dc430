#include "cli/common/number_text.h"

#include <array>

#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::number_text {

std::uint64_t parse_bytes(std::wstring_view text) {
    std::size_t digits = 0;
    std::uint64_t number = 0;
    while (digits < text.size() && text[digits] >= L'0' && text[digits] <= L'9') {
        number = number * 10 + static_cast<std::uint64_t>(text[digits] - L'0');
        ++digits;
    }
    if (digits == 0 || digits > 12) return 0;
    const std::wstring unit = ivra::text::ascii_lower(text.substr(digits));
    static constexpr std::array<std::wstring_view, 7> byte_units = {L"b", L"k", L"m", L"g", L"t", L"p", L"e"};
    static constexpr std::array<std::wstring_view, 7> bit_units = {L"bit",  L"kbit", L"mbit", L"gbit",
                                                                   L"tbit", L"pbit", L"ebit"};
    std::uint64_t value = number;
    const auto scale = [&value](std::size_t power, std::uint64_t base) {
        for (std::size_t i = 0; i < power; ++i)
            if (__builtin_mul_overflow(value, base, &value)) return false;
        return true;
    };
    if (unit.empty()) return number;
    for (std::size_t power = 0; power < byte_units.size(); ++power) {
        const bool plain = unit == byte_units[power];
        const bool with_b = power > 0 && unit.size() == 2 && unit[0] == byte_units[power][0] && unit[1] == L'b';
        if (!plain && !with_b) continue;
        if (power == 6 && number > 8) return 0;
        return scale(power, 1024) ? value : 0;
    }
    for (std::size_t power = 0; power < bit_units.size(); ++power) {
        if (unit != bit_units[power]) continue;
        if (power == 6 && number > 8) return 0;
        return scale(power, 1000) ? value / 8 : 0;
    }
    return 0;
}

std::wstring format_unsigned(std::uint64_t value, int kind) {
    static constexpr std::array<const wchar_t*, 7> suffixes = {L"", L"K", L"M", L"G", L"T", L"P", L"E"};
    const double base = kind == 5 ? 1024.0 : 1000.0;
    double scaled = static_cast<double>(value);
    std::size_t divisions = 0;
    while (scaled >= base) {
        scaled /= base;
        ++divisions;
    }
    if (divisions >= suffixes.size()) return {};
    return ivra::format_printf(L"%.2f%ls", scaled, suffixes[divisions]);
}

}  // namespace kyv::number_text
