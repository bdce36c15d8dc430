#include "runtime/strings.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/text.h"

namespace ivra::string {

std::wstring to_hex(ByteView bytes) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::wstring trim(std::wstring_view text) {
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::wstring(text);
}

std::wstring first_line(std::wstring_view text) {
    return std::wstring(text.substr(0, text.find_first_of(L"\r\n")));
}

std::size_t replace_all(std::wstring& text, std::wstring_view token, std::wstring_view replacement) {
    if (token.empty()) return 0;
    std::size_t count = 0;
    for (std::size_t at = text.find(token); at != std::wstring::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), replacement);
        at += replacement.size();
        ++count;
    }
    return count;
}

std::vector<std::wstring> tokenize(std::wstring_view text, std::wstring_view delimiters) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find_first_of(delimiters, start);
        pieces.emplace_back(text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
        if (end == std::wstring_view::npos) return pieces;
        start = end + 1;
    }
}

std::optional<std::wstring> pad_right(std::wstring_view text, std::size_t width) {
    if (width >= 100) return std::nullopt;
    std::wstring out(text);
    if (out.size() < width) out.append(width - out.size(), L' ');
    return out;
}

std::wstring from_float(double value) {
    return format_printf(L"%f", value);
}

std::wstring trim_path_tail(std::wstring_view path, bool keep_dot) {
    if (!keep_dot && path.size() > 2 && path.ends_with(L"/.")) {
        path.remove_suffix(2);
    } else if (path.size() > 1 && path.ends_with(L'/')) {
        path.remove_suffix(1);
    }
    return std::wstring(path);
}

std::wstring strip_dot_prefix(std::wstring_view path) {
    if (path.starts_with(L"./")) path.remove_prefix(2);
    return std::wstring(path);
}

std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    bool any = false;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        any = true;
        if (c == '\n') return line;
        if (c == '\r') {
            if (in.peek() == '\n') in.get();
            return line;
        }
        line += static_cast<char>(c);
    }
    if (!any) return std::nullopt;
    return line;
}

std::wstring format_error_local(int error) {
    char buffer[256] = {};
    // The GNU strerror_r answers a pointer to the text, which may or may not be the buffer.
    const char* message = ::strerror_r(error, buffer, sizeof buffer);
    return text::from_utf8(message);
}

}  // namespace ivra::string
