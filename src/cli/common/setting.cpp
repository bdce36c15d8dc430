#include "cli/common/setting.h"

#include <cwctype>
#include <limits>

#include "runtime/text.h"

namespace kyv {
namespace {

struct Digits {
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

Digits read_digits(std::wstring_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    Digits d;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) d.negative = text[i++] == L'-';
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (d.overflow) continue;
        std::uint64_t next = 0;
        if (__builtin_mul_overflow(d.magnitude, 10u, &next) ||
            __builtin_add_overflow(next, static_cast<std::uint64_t>(text[i] - L'0'), &next)) {
            d.overflow = true;
            d.magnitude = std::numeric_limits<std::uint64_t>::max();
        } else {
            d.magnitude = next;
        }
    }
    return d;
}

}  // namespace

std::int64_t decimal_signed(std::wstring_view text) noexcept {
    const Digits d = read_digits(text);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (d.negative)
        return d.magnitude > max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d.magnitude);
    return d.magnitude > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d.magnitude);
}

std::uint64_t decimal_unsigned(std::wstring_view text) noexcept {
    const Digits d = read_digits(text);
    if (d.overflow) return std::numeric_limits<std::uint64_t>::max();
    const auto value = static_cast<std::uint64_t>(d.magnitude);
    return d.negative ? ~value + 1 : value;
}

std::int32_t decimal_int32(std::wstring_view text) noexcept {
    const std::int64_t v = decimal_signed(text);
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t parse_integer(std::wstring_view text, std::wstring_view owner) {
    const std::int64_t v = decimal_signed(text);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"The given integer value in string is over the range.");
    return static_cast<std::int32_t>(v);
}

std::uint32_t parse_uinteger(std::wstring_view text, std::wstring_view owner) {
    const std::int64_t v = decimal_signed(text);
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"The given unsigned integer value in string is over the range.");
    return static_cast<std::uint32_t>(v);
}

std::uint16_t parse_ushort(std::wstring_view text, std::wstring_view owner) {
    const std::int64_t v = decimal_signed(text);
    if (v < 0 || v > std::numeric_limits<std::uint16_t>::max())
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"The given unsigned integer value in string is over the range.");
    return static_cast<std::uint16_t>(v);
}

bool parse_boolean(std::wstring_view text) noexcept {
    return ivra::text::iequals_ascii(text, L"yes");
}

std::wstring parse_strict_host_key_checking(std::wstring_view text) {
    for (const wchar_t* word : {L"yes", L"no", L"ask"})
        if (ivra::text::iequals_ascii(text, word)) return std::wstring(text);
    throw KyvCLIPropertyException(KYV_PROP_OWNER(L"KyvCLIStrictHostKeyCheckingProperty"), config_error::bad_value);
}

std::vector<std::wstring> tokens(std::wstring_view text, std::wstring_view delimiters) {
    std::vector<std::wstring> out;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(delimiters, pos)) != std::wstring_view::npos) {
        const std::size_t end = text.find_first_of(delimiters, pos);
        out.emplace_back(text.substr(pos, end - pos));
        if (end == std::wstring_view::npos) break;
        pos = end;
    }
    return out;
}

std::vector<std::wstring> split_every(std::wstring_view text, wchar_t delimiter) {
    std::vector<std::wstring> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find(delimiter, pos);
        out.emplace_back(text.substr(pos, end - pos));
        if (end == std::wstring_view::npos) return out;
        pos = end + 1;
    }
}

std::wstring trim_blanks(std::wstring_view text) {
    const std::size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring_view::npos) return {};
    return std::wstring(text.substr(first, text.find_last_not_of(L" \t") - first + 1));
}

KyvCLINoDiskIOProperty KyvCLINoDiskIOProperty::create(std::wstring_view text) {
    KyvCLINoDiskIOProperty p;
    p.parse(text);
    return p;
}

void KyvCLINoDiskIOProperty::parse(std::wstring_view text) {
    const auto fields = tokens(text, L":");
    if (fields.size() < 2) throw ivra::IvraIllegalArgumentException(KYV_PROP_OWNER(L"KyvCLINoDiskIOProperty"));
    number_of_files.assign(parse_uinteger(fields[0]));
    file_size.assign(decimal_unsigned(fields[1]));
    assigned = true;
}

}  // namespace kyv
