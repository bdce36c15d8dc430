#include "base/number_in_bytes_or_bits.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

namespace {

using Self = KyvuNumberInBytesOrBits;

bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// value * base^power, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> times_power(std::uint64_t value, std::uint64_t base, int power) {
    for (int i = 0; i < power; ++i) {
        if (__builtin_mul_overflow(value, base, &value)) return std::nullopt;
    }
    return value;
}

// ---- parse_bytes -----------------------------------------------------------------------------------------------

struct ByteUnit {
    std::wstring_view name;
    int power;
    bool bits;
};

constexpr std::array<ByteUnit, 21> byte_units{{
    {L"", 0, false},    {L"b", 0, false},   {L"k", 1, false},   {L"kb", 1, false},  {L"m", 2, false},
    {L"mb", 2, false},  {L"g", 3, false},   {L"gb", 3, false},  {L"t", 4, false},   {L"tb", 4, false},
    {L"p", 5, false},   {L"pb", 5, false},  {L"e", 6, false},   {L"eb", 6, false},  {L"bit", 0, true},
    {L"kbit", 1, true}, {L"mbit", 2, true}, {L"gbit", 3, true}, {L"tbit", 4, true}, {L"pbit", 5, true},
    {L"ebit", 6, true},
}};

// ---- grouping --------------------------------------------------------------------------------------------------

// Groups the integer digits of a plain number text in threes with ",", the form of the locales these programs run
// in; a sign and a decimal part are kept as they are.
std::wstring group_digits(std::wstring_view plain) {
    std::size_t start = (!plain.empty() && (plain[0] == L'-' || plain[0] == L'+')) ? 1 : 0;
    std::size_t end = start;
    while (end < plain.size() && is_digit(plain[end])) ++end;
    std::wstring out(plain.substr(0, start));
    std::size_t digits = end - start;
    for (std::size_t i = 0; i < digits; ++i) {
        if (i != 0 && (digits - i) % 3 == 0) out += L',';
        out += plain[start + i];
    }
    out += plain.substr(end);
    return out;
}

std::wstring cut_at_point(std::wstring text) {
    if (auto point = text.find(L'.'); point != std::wstring::npos) text.resize(point);
    return text;
}

// At most two digits after the first "."; a unit suffix after them stays.
std::wstring cut_decimals(std::wstring text) {
    auto point = text.find(L'.');
    if (point == std::wstring::npos) return text;
    std::size_t end = point + 1;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end > point + 3) text.erase(point + 3, end - point - 3);
    return text;
}

std::optional<std::wstring> bounded(std::wstring text) {
    if (text.size() > Self::max_length) return std::nullopt;
    return text;
}

std::optional<std::wstring> grouped_form(const std::wstring& plain, NumberKind kind, bool cut) {
    std::wstring grouped = group_digits(plain);
    if (cut) grouped = cut_at_point(std::move(grouped));
    if (grouped.size() > Self::max_length) return std::nullopt;
    if (kind == NumberKind::grouped_abbreviated) return Self::abbreviate_grouped(grouped);
    return grouped;
}

std::int64_t base_of(NumberKind kind) {
    return kind == NumberKind::decimal_lower || kind == NumberKind::decimal_upper ? 1000 : 1024;
}

bool is_scaled(NumberKind kind) {
    auto k = static_cast<std::uint32_t>(kind);
    return k >= 3 && k <= 7;
}

}  // namespace

std::uint64_t KyvuNumberInBytesOrBits::parse_bytes(std::wstring_view text, bool cap_exa) {
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == 0 || digits > 12) return 0;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) number = number * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    std::wstring unit = ivra::text::ascii_lower(text.substr(digits));
    for (const ByteUnit& u : byte_units) {
        if (unit != u.name) continue;
        if (u.power == 6 && number > 8) {
            if (!cap_exa) return 0;
            number = u.bits ? 10 : 8;
        }
        if (!u.bits) return times_power(number, 1024, u.power).value_or(0);
        auto bits = times_power(number, 1000, u.power);
        return bits ? *bits / 8 : 0;
    }
    return 0;
}

std::int64_t KyvuNumberInBytesOrBits::parse_number_in_varsk_format(std::wstring_view text,
                                                                   std::int32_t default_multiplier) {
    auto reject = [](std::source_location where = std::source_location::current()) {
        return ivra::IvraIllegalArgumentException(std::wstring(class_name), {}, where);
    };
    if (text.empty()) return 0;

    enum class State { start, integer, fraction, after_unit, offset, done };
    State state = State::start;
    std::wstring collected;
    std::int64_t integer = 0;
    float fraction = 0;
    bool fraction_read = false;
    int power = 0;
    bool unit = false, binary = false, bytes = false, minus = false;
    std::int64_t offset = 0;

    auto unit_power = [](wchar_t c) -> int {
        switch (c) {
            case L'K':
            case L'k':
                return 1;
            case L'M':
            case L'm':
                return 2;
            case L'G':
            case L'g':
                return 3;
            case L'T':
            case L't':
                return 4;
            case L'P':
            case L'p':
                return 5;
            default:
                return 0;
        }
    };
    auto convert_integer = [&] {
        std::int64_t value = 0;
        for (wchar_t c : collected) {
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - L'0', &value)) {
                throw reject();
            }
        }
        integer = value;
    };
    auto convert_fraction = [&] {
        std::string narrow = ivra::text::to_utf8(collected);
        float value = 0;
        auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
        if (error != std::errc{} || end != narrow.data() + narrow.size() || value < 0 || !std::isfinite(value)) {
            throw reject();
        }
        fraction = value;
        fraction_read = true;
    };
    // What follows a number (states 2 and 3): a unit letter, a byte marker, an offset sign or the end.
    auto after_number = [&](std::size_t i) -> State {
        if (i == text.size()) return State::done;
        wchar_t c = text[i];
        if (int p = unit_power(c)) {
            power = p;
            unit = true;
            return State::after_unit;
        }
        if (c == L'B' || c == L'b') {
            bytes = true;
            return State::after_unit;
        }
        if (c == L'+' || c == L'-') {
            minus = c == L'-';
            return State::offset;
        }
        throw reject();
    };

    for (std::size_t i = 0; i <= text.size() && state != State::done; ++i) {
        bool end = i == text.size();
        wchar_t c = end ? L'\0' : text[i];
        switch (state) {
            case State::start:
                if (end) throw reject();
                if (is_digit(c)) {
                    collected += c;
                    state = State::integer;
                } else if (c == L'.') {
                    collected += c;
                    state = State::fraction;
                } else if (int p = unit_power(c)) {
                    power = p;
                    unit = true;
                    state = State::after_unit;
                } else if (c == L'B' || c == L'b') {
                    bytes = true;
                    state = State::after_unit;
                } else {
                    throw reject();
                }
                break;
            case State::integer:
                if (!end && is_digit(c)) {
                    collected += c;
                } else if (!end && c == L'.') {
                    collected += c;
                    state = State::fraction;
                } else {
                    convert_integer();
                    state = after_number(i);
                }
                break;
            case State::fraction:
                if (!end && is_digit(c)) {
                    collected += c;
                } else {
                    convert_fraction();
                    state = after_number(i);
                }
                break;
            case State::after_unit:
                if (end) {
                    state = State::done;
                } else if (c == L'i') {
                    if (bytes || binary) throw reject();
                    binary = true;
                } else if (c == L'B' || c == L'b') {
                    if (bytes) throw reject();
                    bytes = true;
                } else if (c == L'+' || c == L'-') {
                    minus = c == L'-';
                    state = State::offset;
                } else {
                    throw reject();
                }
                break;
            case State::offset:
                // Only the digit one, and nothing after it: "1K+10" is not 1K+1 followed by noise.
                if (end || c != L'1' || i + 1 != text.size()) throw reject();
                offset = minus ? -1 : 1;
                state = State::done;
                break;
            case State::done:
                break;
        }
    }
    if (state != State::done) throw reject();

    std::int64_t base = 1;
    if (!unit && !bytes && default_multiplier >= 1) {
        power = default_multiplier;
        base = 1024;
    } else if (!unit) {
        power = 0;
    } else if (bytes) {
        base = binary ? 1024 : 1000;
    } else {
        if (binary) throw reject();
        base = 1024;
    }

    std::int64_t result = 0;
    if (fraction_read && fraction > 0) {
        float scaled = fraction;
        for (int i = 0; i < power; ++i) scaled *= static_cast<float>(base);
        // 2^63 and more cannot be held.
        if (!(scaled < 9.2233720368547758e18f)) throw reject();
        result = static_cast<std::int64_t>(scaled);
    } else {
        auto scaled = times_power(static_cast<std::uint64_t>(integer), static_cast<std::uint64_t>(base), power);
        if (!scaled || *scaled > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw reject();
        result = static_cast<std::int64_t>(*scaled);
    }
    if (__builtin_add_overflow(result, offset, &result)) throw reject();
    ivra::log_debug(class_name,
                    L"parse_number_in_varsk_format %lld, number[%lld, %f], base=%lld, multi_times=%d(def %d), "
                    L"offset=%lld, found[u=%d, 1024b=%d, b=%d, moff=%d]",
                    static_cast<long long>(result), static_cast<long long>(integer), static_cast<double>(fraction),
                    static_cast<long long>(base), power, default_multiplier, static_cast<long long>(offset), int{unit},
                    int{binary}, int{bytes}, int{minus});
    if (result < 0) throw reject();
    return result;
}

float KyvuNumberInBytesOrBits::scale(std::int64_t value, std::int64_t base, int& exponent) {
    if (base != 1000 && base != 1024) throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
    exponent = 0;
    std::int64_t before = value;
    while (value >= base) {
        before = value;
        value /= base;
        ++exponent;
    }
    return exponent == 0 ? static_cast<float>(value) : static_cast<float>(before) / static_cast<float>(base);
}

std::optional<std::wstring> KyvuNumberInBytesOrBits::format_scaled(NumberKind kind, float value, int exponent) {
    static constexpr std::array<std::array<std::wstring_view, 7>, 5> suffixes{{
        {L"", L"Ki", L"Mi", L"Gi", L"Ti", L"Pi", L"Ei"},
        {L"", L"k", L"M", L"G", L"T", L"P", L"E"},
        {L"", L"K", L"M", L"G", L"T", L"P", L"E"},
        {L"", L"k", L"M", L"G", L"T", L"P", L"E"},
        {L"", L"K", L"M", L"G", L"T", L"P", L"E"},
    }};
    if (!is_scaled(kind) || exponent > 6) return std::nullopt;
    std::wstring_view suffix = exponent <= 0 ? L"" : suffixes[static_cast<std::uint32_t>(kind) - 3][exponent];
    return bounded(ivra::format_printf(L"%.2f%ls", static_cast<double>(value), suffix));
}

std::optional<std::wstring> KyvuNumberInBytesOrBits::abbreviate_grouped(std::wstring_view grouped) {
    static constexpr std::array<wchar_t, 8> letters{0, 0, L'K', L'M', L'G', L'T', L'P', L'E'};
    std::wstring text(grouped);
    if (text.find(L',') == std::wstring::npos) return cut_at_point(std::move(text));
    std::size_t groups = 1;
    for (wchar_t c : text) groups += c == L',' ? 1 : 0;
    if (groups >= letters.size()) return std::nullopt;
    std::size_t first = text.find(L',');
    std::size_t second_end = text.find(L',', first + 1);
    std::wstring lead = text.substr(0, first);
    std::wstring next = text.substr(first + 1, std::min<std::size_t>(2, second_end - first - 1));
    return bounded(ivra::format_printf(L"%ls.%ls%lc", lead, next, letters[groups]));
}

std::optional<std::wstring> KyvuNumberInBytesOrBits::format_signed(std::int64_t value, NumberKind kind) {
    if (kind == NumberKind::grouped || kind == NumberKind::grouped_abbreviated) {
        return grouped_form(ivra::format_printf(L"%lld", static_cast<long long>(value)), kind, true);
    }
    if (is_scaled(kind)) {
        int exponent = 0;
        float scaled = scale(value, base_of(kind), exponent);
        return format_scaled(kind, scaled, exponent);
    }
    return ivra::format_printf(L"%lld", static_cast<long long>(value));
}

std::optional<std::wstring> KyvuNumberInBytesOrBits::format_unsigned(std::uint64_t value, NumberKind kind) {
    if (kind == NumberKind::grouped || kind == NumberKind::grouped_abbreviated) {
        return grouped_form(ivra::format_printf(L"%llu", static_cast<unsigned long long>(value)), kind, true);
    }
    if (is_scaled(kind)) {
        auto base = static_cast<std::uint64_t>(base_of(kind));
        int exponent = 0;
        std::uint64_t before = value;
        while (value >= base) {
            before = value;
            value /= base;
            ++exponent;
        }
        float scaled =
            exponent == 0 ? static_cast<float>(value) : static_cast<float>(before) / static_cast<float>(base);
        return format_scaled(kind, scaled, exponent);
    }
    return ivra::format_printf(L"%llu", static_cast<unsigned long long>(value));
}

std::optional<std::wstring> KyvuNumberInBytesOrBits::format_float(float value, NumberKind kind) {
    std::optional<std::wstring> text;
    if (kind == NumberKind::grouped || kind == NumberKind::grouped_abbreviated) {
        text = grouped_form(ivra::format_printf(L"%f", static_cast<double>(value)), kind, false);
    } else if (is_scaled(kind)) {
        double base = static_cast<double>(base_of(kind));
        double whole = std::trunc(static_cast<double>(value));
        if (whole >= base) {
            int exponent = 0;
            double before = whole;
            while (whole >= base) {
                before = whole;
                whole = std::trunc(whole / base);
                ++exponent;
            }
            text = format_scaled(kind, static_cast<float>(before / base), exponent);
        } else {
            text = format_scaled(kind, value, 0);
        }
    } else {
        text = bounded(ivra::format_printf(L"%f", static_cast<double>(value)));
    }
    if (text && kind != NumberKind::grouped_abbreviated) text = cut_decimals(std::move(*text));
    return text;
}

}  // namespace kyv
