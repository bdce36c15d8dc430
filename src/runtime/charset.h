// Character sets: text to and from bytes in a named character set, and the process-wide host encoding that user
// names, passwords and pass phrases are converted with (UTF-8 unless `HostEncoding` names another, CP932 included).
//
// Nothing is lost on the way: bytes that a character set cannot decode become U+DC80..U+DCFF and are written back
// as the same bytes, so text that came from bytes goes back to the same bytes. A character that the target cannot
// hold is written as "?". UTF-16LE (code page 1200) and UTF-32LE (12000) have no byte-order mark; a lone surrogate
// in UTF-16 stands for itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra::string {

// The code pages that the wire names.
enum class CodePage : std::uint32_t {
    cp932 = 932,
    utf16le = 1200,
    utf32le = 12000,
    us_ascii = 20127,
    utf8 = 65001,
};

// The character-set name of a code page ("UTF-16LE", "CP932", ...).
std::wstring_view charset_name(CodePage page) noexcept;

// Text to bytes and back in a named character set; IvraIllegalArgumentException for an unknown name.
std::string encode(std::wstring_view text, std::wstring_view charset);
std::wstring decode(std::string_view bytes, std::wstring_view charset);
inline std::string encode(std::wstring_view text, CodePage page) {
    return encode(text, charset_name(page));
}
inline std::wstring decode(std::string_view bytes, CodePage page) {
    return decode(bytes, charset_name(page));
}

// The host encoding. Setting an unknown name raises IvraIllegalArgumentException and keeps the one before.
void set_host_encoding(std::wstring_view name);
std::wstring host_encoding();

std::string to_host_bytes(std::wstring_view text);
std::wstring from_host_bytes(std::string_view bytes);
inline std::wstring from_host_bytes_n(const void* bytes, std::size_t count) {
    return from_host_bytes({static_cast<const char*>(bytes), count});
}
inline std::wstring from_host_bytes(ByteView bytes) {
    return from_host_bytes(as_chars(bytes));
}

// Decimal text, in the C locale.
std::wstring from_int(std::int32_t value);
std::wstring from_uint(std::uint32_t value);
std::wstring from_uint64(std::uint64_t value);

}  // namespace ivra::string
