// The names and numbers that the negotiation exchanges: transport encodings, digest methods, crypt methods and
// deflate levels. Names compare exactly, with case. An unknown name or number throws IvraIllegalArgumentException
// with the owner "_kyv::driver::_session::KyvdSessionNegotiationIntercepter".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::negotiation {

inline constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter";

// "UTF8" 65001, "UTF16" 1200, "UTF32" 12000, "US-ASCII" 1.
std::uint16_t parse_encoding(std::wstring_view name);
// "NONE" 1, "MD5" 4, "SHA160" 5 ... "XXH32" 21.
std::uint8_t parse_digest_method(std::wstring_view name);
std::wstring digest_method_name(std::uint8_t id);
std::uint8_t parse_crypt_method(std::wstring_view name);
// Level 255 (the default) travels as 0x1, levels 0-9 as 0x2 to 0x400.
std::uint16_t deflate_flag_from_level(std::uint8_t level);
std::uint8_t deflate_level_from_flag(std::uint16_t flag);

}  // namespace kyv::negotiation
