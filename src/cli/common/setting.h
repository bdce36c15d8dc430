// The typed setting behind every option and configuration key: a value, and whether it was assigned or is still
// its default (reports show a default as "- [value]"). The parse functions are the text rules of the settings;
// the composite settings of the other headers are plain structs of these.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/exception.h"

namespace kyv {

// Owner texts of the settings' exceptions.
#define KYV_PROP_OWNER(Name) L"_kyv::_cli::_common::prop::" Name

// A refused word or structured text, with the error code that the configuration reader prints as "[%03u]".
class KyvCLIPropertyException : public ivra::ExceptionOf<KyvCLIPropertyException, ivra::IvraIllegalArgumentException> {
  public:
    static constexpr std::string_view type = "_kyv::_cli::_common::prop::KyvCLIPropertyException";
    KyvCLIPropertyException(std::wstring owner, std::uint8_t code,
                            std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::wstring{}, where), code_(code) {}
    std::uint8_t code() const noexcept { return code_; }

  private:
    std::uint8_t code_ = 0;
};

// Error codes of a configuration line.
namespace config_error {
inline constexpr std::uint8_t no_key = 50;
inline constexpr std::uint8_t empty_key = 51;
inline constexpr std::uint8_t unknown_key = 52;
inline constexpr std::uint8_t bad_value = 54;
inline constexpr std::uint8_t open_quote_comment = 60;
inline constexpr std::uint8_t mixed_quotes = 61;
inline constexpr std::uint8_t value_count = 71;
inline constexpr std::uint8_t too_many_values = 79;
inline constexpr std::uint8_t line_too_long = 99;
inline constexpr std::uint8_t file_missing = 200;
inline constexpr std::uint8_t file_unreadable = 201;
inline constexpr std::uint8_t other = 255;
}  // namespace config_error

template <class T>
struct Setting {
    T value{};
    bool assigned = false;

    bool is_unset() const noexcept { return !assigned; }
    void assign(T v) {
        value = std::move(v);
        assigned = true;
    }
};

// The single-value settings by the names of their kinds.
using KyvCLIBooleanProperty = Setting<bool>;
using KyvCLIIntegerProperty = Setting<std::int32_t>;
using KyvCLIUIntegerProperty = Setting<std::uint32_t>;
using KyvCLIUShortProperty = Setting<std::uint16_t>;
using KyvCLILongProperty = Setting<std::int64_t>;
using KyvCLIULongProperty = Setting<std::uint64_t>;
using KyvCLISizeProperty = Setting<std::uint64_t>;
using KyvCLIStringProperty = Setting<std::wstring>;

// A default: present, but unset until an option or key assigns it.
template <class T>
Setting<T> by_default(T value) {
    return {std::move(value), false};
}
// A default that already counts as assigned.
template <class T>
Setting<T> assigned_default(T value) {
    return {std::move(value), true};
}

// Decimal conversions of the standard library: leading white space, one optional sign, then digits up to the first
// other character; no digits give 0. The signed one clamps to the 64-bit limits; the unsigned one clamps an overflow
// to the largest value and negates a leading minus in two's complement; the 32-bit one clamps to 32 bits.
std::int64_t decimal_signed(std::wstring_view text) noexcept;
std::uint64_t decimal_unsigned(std::wstring_view text) noexcept;
std::int32_t decimal_int32(std::wstring_view text) noexcept;

// The range-checked rules; a refusal is an IvraIllegalArgumentException owned by `owner`.
std::int32_t parse_integer(std::wstring_view text, std::wstring_view owner = KYV_PROP_OWNER(L"KyvCLIIntegerProperty"));
std::uint32_t parse_uinteger(std::wstring_view text,
                             std::wstring_view owner = KYV_PROP_OWNER(L"KyvCLIUIntegerProperty"));
std::uint16_t parse_ushort(std::wstring_view text, std::wstring_view owner = KYV_PROP_OWNER(L"KyvCLIUShortProperty"));
// True exactly for "yes" in any case.
bool parse_boolean(std::wstring_view text) noexcept;

// "yes", "no" or "ask" in any case, kept as written; otherwise code 54.
std::wstring parse_strict_host_key_checking(std::wstring_view text);

// Pieces of `text` between runs of the delimiters; empty pieces are skipped (the standard wide tokenizer).
std::vector<std::wstring> tokens(std::wstring_view text, std::wstring_view delimiters);
// Pieces between every delimiter; two in a row give an empty piece.
std::vector<std::wstring> split_every(std::wstring_view text, wchar_t delimiter);
std::wstring trim_blanks(std::wstring_view text);

// NUM_FILES:FILE_SIZE of a transfer without local disk I/O.
struct KyvCLINoDiskIOProperty {
    Setting<std::uint32_t> number_of_files;
    Setting<std::uint64_t> file_size;
    bool assigned = false;

    static KyvCLINoDiskIOProperty create(std::wstring_view text);
    void parse(std::wstring_view text);
};

}  // namespace kyv
