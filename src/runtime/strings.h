// Small text operations that many layers share.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"

namespace ivra::string {

// Lower-case hexadecimal, two digits a byte.
std::wstring to_hex(ByteView bytes);
// Without blanks and tabs at either end.
std::wstring trim(std::wstring_view text);
// The text up to its first carriage return or line feed.
std::wstring first_line(std::wstring_view text);
// Replaces every occurrence of `token` (not empty) in place; answers how many were replaced.
std::size_t replace_all(std::wstring& text, std::wstring_view token, std::wstring_view replacement);
// The pieces between delimiters; two delimiters in a row give an empty piece between them.
std::vector<std::wstring> tokenize(std::wstring_view text, std::wstring_view delimiters);
// Blanks appended up to `width` characters; a width of 100 or more is refused (nullopt).
std::optional<std::wstring> pad_right(std::wstring_view text, std::size_t width);
// "%f".
std::wstring from_float(double value);

// Without one trailing "/" (a path of one character stays); unless `keep_dot`, a path longer than two characters
// loses a trailing "/." instead.
std::wstring trim_path_tail(std::wstring_view path, bool keep_dot = false);
// Without one leading "./".
std::wstring strip_dot_prefix(std::wstring_view path);

// The next line of a byte stream without its end: a CR, an LF, or a CR and an LF; nullopt at the end of the stream
// with nothing read. A line is never cut, however long.
std::optional<std::string> read_line(std::istream& in);

// The system's text for an error number.
std::wstring format_error_local(int error);

}  // namespace ivra::string
