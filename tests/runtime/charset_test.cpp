#include "runtime/charset.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace ivra::string {
namespace {

// Restores the host encoding after a test.
struct HostEncodingScope {
    std::wstring before = host_encoding();
    HostEncodingScope(const HostEncodingScope&) = delete;
    HostEncodingScope& operator=(const HostEncodingScope&) = delete;
    HostEncodingScope() = default;
    ~HostEncodingScope() { set_host_encoding(before); }
};

TEST(Charset, FixedVectorsAndRoundTrips) {
    struct Case {
        std::wstring charset;
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"UTF-8", L"\u65e5\u672c \U0001F600", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {L"utf8", L"a\u00e9", "a\xC3\xA9"},
        {L"UTF-16LE", L"A\u65e5\U0001F600", std::string("A\0\xE5\x65\x3D\xD8\x00\xDE", 8)},
        {L"UTF-32LE", L"A\U0001F600", std::string("A\0\0\0\x00\xF6\x01\x00", 8)},
        {L"CP932", L"\u65e5\u672c\uff71~\\", "\x93\xFA\x96\x7B\xB1~\\"},
        {L"US-ASCII", L"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.text, c.charset), c.bytes) << text::to_utf8(c.charset);
        EXPECT_EQ(decode(c.bytes, c.charset), c.text) << text::to_utf8(c.charset);
    }
    EXPECT_EQ(encode(L"x", CodePage::utf16le), std::string("x\0", 2)) << "no byte-order mark";
    EXPECT_EQ(decode(std::string("x\0\0\0", 4), CodePage::utf32le), L"x");
    EXPECT_EQ(charset_name(CodePage::utf32le), L"UTF-32LE");
    EXPECT_THROW(encode(L"x", L"NO-SUCH-CHARSET"), IvraIllegalArgumentException);
}

TEST(Charset, BytesThatDoNotDecodeComeBackUnchanged) {
    // A name that is not UTF-8 crosses every character set as escapes and returns as the same bytes.
    const std::string raw = "caf\xE9\xFF";
    std::wstring name = text::from_utf8(raw);
    for (const wchar_t* charset : {L"UTF-8", L"UTF-16LE", L"UTF-32LE", L"CP932", L"US-ASCII"}) {
        EXPECT_EQ(text::to_utf8(decode(encode(name, charset), charset)), raw) << text::to_utf8(charset);
    }
    EXPECT_EQ(decode("\x81", L"CP932"), L"\xDC81") << "an incomplete double byte is kept";
    EXPECT_EQ(encode(L"\u00e9\u65e5", L"US-ASCII"), "??") << "what the target cannot hold";
    EXPECT_EQ(encode(L"\u00e9", L"CP932"), "?");
    EXPECT_EQ(decode(std::string("\x00\xD8", 2), L"UTF-16LE"), L"\xD800") << "a lone surrogate stands for itself";
}

TEST(Charset, HostEncodingIsProcessWideAndSwitchable) {
    HostEncodingScope scope;
    EXPECT_EQ(host_encoding(), L"UTF-8");
    EXPECT_EQ(to_host_bytes(L"\u65e5"), "\xE6\x97\xA5");
    set_host_encoding(L"CP932");
    EXPECT_EQ(to_host_bytes(L"\u65e5"), "\x93\xFA");
    EXPECT_EQ(from_host_bytes(std::string_view("\x93\xFA")), L"\u65e5");
    EXPECT_EQ(from_host_bytes_n("\x96\x7B\x93\xFA", 2), L"\u672c");
    EXPECT_THROW(set_host_encoding(L"bogus"), IvraIllegalArgumentException);
    EXPECT_EQ(host_encoding(), L"CP932") << "a refused name keeps the one before";
}

TEST(Charset, DecimalTexts) {
    EXPECT_EQ(from_int(-2147483647 - 1), L"-2147483648");
    EXPECT_EQ(from_uint(4294967295u), L"4294967295");
    EXPECT_EQ(from_uint64(18446744073709551615ull), L"18446744073709551615");
}

}  // namespace
}  // namespace ivra::string
