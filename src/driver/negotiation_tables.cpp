/*
 * Translates between configured names or levels and the numbers exchanged in a negotiation.
 * Encodings are looked up in a local table, digests and crypt methods through the proto functions,
 * and deflate levels by shifting a bit. The functions share no changing state, and a failed lookup
 * becomes an exception with its own message.
 */
#include "driver/negotiation_tables.h"

#include <array>
#include <utility>

#include "proto/struct/security_bodies.h"
#include "runtime/exception.h"

namespace kyv::negotiation {

namespace {
template <class Number, std::size_t N>
using Table = std::array<std::pair<std::wstring_view, Number>, N>;

// The size must match the entries. A larger one would add pairs with an empty name and the number
// 0, and an empty name would then be found.
constexpr Table<std::uint16_t, 4> encodings{{{L"UTF8", 65001}, {L"UTF16", 1200}, {L"UTF32", 12000}, {L"US-ASCII", 1}}};

template <class Number, std::size_t N>
Number find(const Table<Number, N>& table, std::wstring_view name, const wchar_t* failure) {
    for (const auto& [entry, number] : table) {
        if (entry == name) {
            return number;
        }
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner), failure);
}
}  // namespace

std::uint16_t parse_encoding(std::wstring_view name) {
    return find(encodings, name, L"The given encoding is not supported.");
}

std::uint8_t parse_digest_method(std::wstring_view name) {
    if (const auto id = proto::digest_id(name)) return *id;
    throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The given digest method is not supported.");
}

std::wstring digest_method_name(std::uint8_t id) {
    if (const auto name = proto::digest_name(id)) return std::wstring(*name);
    throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                             L"The given digest method on transport is not supported.");
}

std::uint8_t parse_crypt_method(std::wstring_view name) {
    if (const auto code = proto::cipher_suite_code(name)) return *code;
    throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The given crypt method is not supported.");
}

// Levels 0 to 9 each have a bit of their own: level 0 gives 0x2, level 6 gives 0x80. Values 10 to
// 254 throw.
std::uint16_t deflate_flag_from_level(std::uint8_t level) {
    if (level == 255) {
        return 0x1;
    }
    if (level <= 9) {
        return static_cast<std::uint16_t>(0x2 << level);
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                             L"The given deflate level on presentation is not supported.");
}

std::uint8_t deflate_level_from_flag(std::uint16_t flag) {
    if (flag == 0x1) {
        return 255;
    }
    // Tries the ten shifts in turn, so the flag must equal one of them exactly: 0x80 gives 6,
    // while 0, 0x6 with two bits set and 0x800 throw.
    for (std::uint8_t level = 0; level <= 9; ++level) {
        if (flag == (0x2 << level)) {
            return level;
        }
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                             L"The given deflate level on transport is not supported.");
}

}  // namespace kyv::negotiation
