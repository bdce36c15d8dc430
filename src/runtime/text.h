// Text is std::wstring. What goes to or comes from the system is UTF-8; bytes that are not UTF-8 map to
// U+DC80..U+DCFF and back, so that every file name survives the round trip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ivra::text {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view bytes);

// The system's narrow strings (paths, environment, arguments) to and from text.
inline std::string to_system(std::wstring_view text) {
    return to_utf8(text);
}
inline std::wstring from_system(std::string_view bytes) {
    return from_utf8(bytes);
}

// Lower-cases ASCII letters only: keywords, host names, charset names.
std::wstring ascii_lower(std::wstring_view text);
bool iequals_ascii(std::wstring_view a, std::wstring_view b) noexcept;

}  // namespace ivra::text
