#include "driver/negotiation_tables.h"

#include <array>
#include <utility>

#include "runtime/exception.h"

namespace kyv::negotiation {

namespace {
template <class Number, std::size_t N>
using Table = std::array<std::pair<std::wstring_view, Number>, N>;

constexpr Table<std::uint16_t, 4> encodings{{{L"UTF8", 65001}, {L"UTF16", 1200}, {L"UTF32", 12000}, {L"US-ASCII", 1}}};

constexpr Table<std::uint8_t, 13> digests{{{L"NONE", 1},
                                           {L"MD5", 4},
                                           {L"SHA160", 5},
                                           {L"SHA224", 6},
                                           {L"SHA256", 7},
                                           {L"SHA384", 8},
                                           {L"SHA512", 9},
                                           {L"MM32", 16},
                                           {L"MM128", 17},
                                           {L"XXH3", 18},
                                           {L"XXH128", 19},
                                           {L"XXH64", 20},
                                           {L"XXH32", 21}}};

constexpr Table<std::uint8_t, 25> crypts{{{L"PLAIN", 1},
                                          {L"AES128/CBC", 2},
                                          {L"AES128/CBC/HMAC", 2},
                                          {L"AES192/CBC", 4},
                                          {L"AES192/CBC/HMAC", 4},
                                          {L"AES256/CBC", 8},
                                          {L"AES256/CBC/HMAC", 8},
                                          {L"AES128/CBC/VMAC", 25},
                                          {L"AES192/CBC/VMAC", 26},
                                          {L"AES256/CBC/VMAC", 27},
                                          {L"AES128/CBC/VMAC64", 29},
                                          {L"AES192/CBC/VMAC64", 30},
                                          {L"AES256/CBC/VMAC64", 31},
                                          {L"AES128/CTR/HMAC", 37},
                                          {L"AES192/CTR/HMAC", 38},
                                          {L"AES256/CTR/HMAC", 39},
                                          {L"AES128/CTR/VMAC", 41},
                                          {L"AES192/CTR/VMAC", 42},
                                          {L"AES256/CTR/VMAC", 43},
                                          {L"AES128/CTR/VMAC64", 45},
                                          {L"AES192/CTR/VMAC64", 46},
                                          {L"AES256/CTR/VMAC64", 47},
                                          {L"AES128/GCM", 49},
                                          {L"AES192/GCM", 50},
                                          {L"AES256/GCM", 51}}};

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
    return find(digests, name, L"The given digest method is not supported.");
}

std::wstring digest_method_name(std::uint8_t id) {
    for (const auto& [name, number] : digests) {
        if (number == id) {
            return std::wstring(name);
        }
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                             L"The given digest method on transport is not supported.");
}

std::uint8_t parse_crypt_method(std::wstring_view name) {
    return find(crypts, name, L"The given crypt method is not supported.");
}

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
    for (std::uint8_t level = 0; level <= 9; ++level) {
        if (flag == (0x2 << level)) {
            return level;
        }
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                             L"The given deflate level on transport is not supported.");
}

}  // namespace kyv::negotiation
