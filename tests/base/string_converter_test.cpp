/*
 * Checks the converter that turns wide text into the bytes sent to the peer and back. It is built
 * from a host charset name and a numeric code page for the transfer, and it logs one set-up line.
 * The tests cover the normalised names, round trips in several encodings and the length limit on
 * encoded strings.
 */
#include "base/string_converter.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv {
namespace {

struct Recorder : ivra::LogSink {
    std::vector<std::wstring> lines;
    void write(ivra::LogLevel, std::wstring_view text) override { lines.emplace_back(text); }
};

TEST(StringConverter, NamesAndSetUpLine) {
    Recorder recorder;
    // The sink and the level are global, so both are put back before the first ASSERT: it may
    // leave the test early, and the log would then hold a pointer to a dead recorder.
    ivra::set_log_sink(&recorder);
    ivra::set_application_log_level(ivra::LogLevel::debug);
    KyvdStringConverter converter(L"cp932", 65001);
    ivra::set_application_log_level(ivra::LogLevel::info);
    ivra::reset_log_sink();
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_TRUE(recorder.lines[0].ends_with(L":setup host=CP932, transfer=UTF8.")) << recorder.lines[0];
    EXPECT_EQ(converter.transfer_locale_name(), L".UTF8");
    EXPECT_EQ(converter.host_locale_name(), L".CP932");
    try {
        KyvdStringConverter(L"UTF-8", 20127);
        ADD_FAILURE();
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The given code page on transport is invalid.");
    }
}

TEST(StringConverter, RoundTripsInEveryTransferEncoding) {
    struct Case {
        // U+1F600 lies outside the 16-bit range, so page 1200 sends the surrogates D83D DE00, low
        // byte first. Page 12000 spends four bytes on each character.
        std::uint16_t page;
        std::wstring text;
        ivra::Bytes bytes;
    } cases[] = {
        {65001, L"d\u00e9j\u00e0", {'d', 0xC3, 0xA9, 'j', 0xC3, 0xA0}},
        {1200, L"a\U0001F600", {'a', 0, 0x3D, 0xD8, 0x00, 0xDE}},
        {12000, L"a\u00e9", {'a', 0, 0, 0, 0xE9, 0, 0, 0}},
        {1, L"plain/path", {'p', 'l', 'a', 'i', 'n', '/', 'p', 'a', 't', 'h'}},
        {65001, L"", {}},
    };
    for (const Case& c : cases) {
        KyvdStringConverter converter(L"UTF-8", c.page);
        ivra::Bytes bytes = converter.encode_for_transfer(c.text);
        EXPECT_EQ(bytes, c.bytes) << c.page;
        EXPECT_EQ(converter.decode_from_transfer(bytes), c.text) << c.page;
    }
}

// The limit is 65535 bytes after encoding, not characters. In UTF-16, 32767 characters make 65534
// bytes and fit, while one more makes 65536 and is refused.
TEST(StringConverter, RefusesTextsLongerThanAProtocolString) {
    KyvdStringConverter utf16(L"UTF-8", 1200);
    EXPECT_EQ(utf16.encode_for_transfer(std::wstring(32767, L'x')).size(), 65534u);
    EXPECT_THROW(utf16.encode_for_transfer(std::wstring(32768, L'x')), KyvdException);
    KyvdStringConverter utf8(L"UTF-8", 65001);
    EXPECT_EQ(utf8.encode_for_transfer(std::wstring(65535, L'y')).size(), 65535u);
    EXPECT_THROW(utf8.encode_for_transfer(std::wstring(65536, L'y')), KyvdException);
}

}  // namespace
}  // namespace kyv
