#include "runtime/charset.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace ivra::string {

namespace {

// What iconv_open answers when it fails: the value -1 as a handle.
iconv_t failed_converter() noexcept {
    return reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
}

constexpr std::wstring_view owner = L"ivra::_rt::IvraStringBytesConverter";
constexpr char32_t escape_base = 0xDC00;

bool is_escape(char32_t c) {
    return c >= 0xDC80 && c <= 0xDCFF;
}

enum class Kind { utf8, utf16le, utf32le, ascii, iconv };

struct Charset {
    Kind kind = Kind::utf8;
    std::string iconv_name;
};

std::string narrow_ascii(std::wstring_view name) {
    std::string out;
    for (wchar_t c : name) out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

// One iconv descriptor per direction and name for each thread: iconv state is not shared.
class IconvCache {
  public:
    iconv_t get(const std::string& to, const std::string& from) {
        auto key = to + '\n' + from;
        auto found = open_.find(key);
        if (found != open_.end()) {
            ::iconv(found->second, nullptr, nullptr, nullptr, nullptr);
            return found->second;
        }
        iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
        if (cd == failed_converter()) return cd;
        open_.emplace(std::move(key), cd);
        return cd;
    }
    IconvCache() = default;
    IconvCache(const IconvCache&) = delete;
    IconvCache& operator=(const IconvCache&) = delete;
    ~IconvCache() {
        for (auto& [key, cd] : open_) ::iconv_close(cd);
    }

  private:
    std::map<std::string, iconv_t> open_;
};

iconv_t converter(const std::string& to, const std::string& from) {
    thread_local IconvCache cache;
    return cache.get(to, from);
}

std::optional<Charset> find_charset(std::wstring_view name) {
    std::wstring lower = text::ascii_lower(name);
    if (lower == L"utf-8" || lower == L"utf8") return Charset{Kind::utf8, {}};
    if (lower == L"utf-16le" || lower == L"utf16le") return Charset{Kind::utf16le, {}};
    if (lower == L"utf-32le" || lower == L"utf32le") return Charset{Kind::utf32le, {}};
    if (lower == L"us-ascii" || lower == L"ascii") return Charset{Kind::ascii, {}};
    if (lower.empty()) return std::nullopt;
    std::string iconv_name = narrow_ascii(name);
    if (converter(iconv_name, "UTF-32LE") == failed_converter()) return std::nullopt;
    return Charset{Kind::iconv, iconv_name};
}

Charset require_charset(std::wstring_view name) {
    auto charset = find_charset(name);
    if (!charset)
        throw IvraIllegalArgumentException(std::wstring(owner), L"Unknown character set: " + std::wstring(name));
    return *charset;
}

void put_u16(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

std::string encode_utf16(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t wc : text) {
        // A negative unit becomes a value above U+10FFFF, which the next line replaces.
        auto c = static_cast<std::uint32_t>(wc);  // NOLINT(bugprone-signed-char-misuse)
        if (c > 0x10FFFF) c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            put_u16(out, 0xD800 | (c >> 10));
            put_u16(out, 0xDC00 | (c & 0x3FF));
        } else {
            put_u16(out, c);
        }
    }
    return out;
}

std::wstring decode_utf16(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        out += static_cast<wchar_t>(u);
    }
    if (i < bytes.size()) out += L'\xFFFD';  // an odd byte at the end
    return out;
}

std::string encode_utf32(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 4);
    for (wchar_t wc : text) {
        // A negative unit becomes a value above U+10FFFF, which the next line replaces.
        auto c = static_cast<std::uint32_t>(wc);  // NOLINT(bugprone-signed-char-misuse)
        if (c > 0x10FFFF) c = 0xFFFD;
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((c >> shift) & 0xFF);
    }
    return out;
}

std::wstring decode_utf32(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 4);
    std::size_t i = 0;
    for (; i + 3 < bytes.size(); i += 4) {
        std::uint32_t c = 0;
        for (int k = 3; k >= 0; --k) c = (c << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
        out += static_cast<wchar_t>(c > 0x10FFFF ? 0xFFFD : c);
    }
    if (i < bytes.size()) out += L'\xFFFD';
    return out;
}

std::string encode_ascii(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (is_escape(c)) {
            out += static_cast<char>(c - escape_base);
        } else {
            out += '?';
        }
    }
    return out;
}

std::wstring decode_ascii(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        auto u = static_cast<unsigned char>(b);
        out += static_cast<wchar_t>(u < 0x80 ? u : escape_base + u);
    }
    return out;
}

std::string encode_iconv(std::wstring_view text, const std::string& name) {
    iconv_t cd = converter(name, "UTF-32LE");
    if (cd == failed_converter())
        throw IvraIllegalStateException(std::wstring(owner),
                                        L"Getting an instance for string conversion to bytes was failed.");
    std::string in = encode_utf32(text);
    std::string out;
    char buffer[4096];
    char* from = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        std::size_t rc = ::iconv(cd, &from, &left, &to, &room);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A character that the character set cannot hold: an escape goes back as its byte, others as "?".
        std::size_t index = static_cast<std::size_t>(from - in.data()) / 4;
        auto c = static_cast<char32_t>(text[index]);
        out += is_escape(c) ? static_cast<char>(c - escape_base) : '?';
        from += 4;
        left -= 4;
    }
    char* to = buffer;
    std::size_t room = sizeof buffer;
    ::iconv(cd, nullptr, nullptr, &to, &room);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    return out;
}

std::wstring decode_iconv(std::string_view bytes, const std::string& name) {
    iconv_t cd = converter("UTF-32LE", name);
    if (cd == failed_converter())
        throw IvraIllegalStateException(std::wstring(owner),
                                        L"Getting an instance for string conversion to wide strings was failed.");
    std::string in(bytes);
    std::string wide;
    char buffer[4096];
    char* from = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        std::size_t rc = ::iconv(cd, &from, &left, &to, &room);
        wide.append(buffer, static_cast<std::size_t>(to - buffer));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A byte that does not decode (or an incomplete sequence at the end) is kept as an escape.
        auto b = static_cast<unsigned char>(*from);
        char32_t c = b < 0x80 ? 0xFFFD : escape_base + b;
        for (int shift = 0; shift < 32; shift += 8) wide += static_cast<char>((c >> shift) & 0xFF);
        ++from;
        --left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return decode_utf32(wide);
}

std::mutex host_mutex;
std::wstring host_name = L"UTF-8";  // guarded by host_mutex

}  // namespace

std::wstring_view charset_name(CodePage page) noexcept {
    switch (page) {
        case CodePage::cp932:
            return L"CP932";
        case CodePage::utf16le:
            return L"UTF-16LE";
        case CodePage::utf32le:
            return L"UTF-32LE";
        case CodePage::us_ascii:
            return L"US-ASCII";
        case CodePage::utf8:
            break;
    }
    return L"UTF-8";
}

std::string encode(std::wstring_view text, std::wstring_view charset) {
    Charset found = require_charset(charset);
    switch (found.kind) {
        case Kind::utf8:
            return text::to_utf8(text);
        case Kind::utf16le:
            return encode_utf16(text);
        case Kind::utf32le:
            return encode_utf32(text);
        case Kind::ascii:
            return encode_ascii(text);
        case Kind::iconv:
            break;
    }
    return encode_iconv(text, found.iconv_name);
}

std::wstring decode(std::string_view bytes, std::wstring_view charset) {
    Charset found = require_charset(charset);
    switch (found.kind) {
        case Kind::utf8:
            return text::from_utf8(bytes);
        case Kind::utf16le:
            return decode_utf16(bytes);
        case Kind::utf32le:
            return decode_utf32(bytes);
        case Kind::ascii:
            return decode_ascii(bytes);
        case Kind::iconv:
            break;
    }
    return decode_iconv(bytes, found.iconv_name);
}

void set_host_encoding(std::wstring_view name) {
    require_charset(name);
    std::lock_guard lock(host_mutex);
    host_name = name;
}

std::wstring host_encoding() {
    std::lock_guard lock(host_mutex);
    return host_name;
}

std::string to_host_bytes(std::wstring_view text) {
    return encode(text, host_encoding());
}

std::wstring from_host_bytes(std::string_view bytes) {
    return decode(bytes, host_encoding());
}

std::wstring from_int(std::int32_t value) {
    return std::to_wstring(value);
}
std::wstring from_uint(std::uint32_t value) {
    return std::to_wstring(value);
}
std::wstring from_uint64(std::uint64_t value) {
    return std::to_wstring(value);
}

}  // namespace ivra::string
