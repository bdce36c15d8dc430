#include "cli/common/setting.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/list_setting.h"
#include "cli/common/log_setting.h"
#include "cli/common/structured_setting.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

std::string narrow(std::wstring_view w) {
    return ivra::text::to_utf8(w);
}

TEST(Setting, DecimalRules) {
    EXPECT_EQ(parse_integer(L"-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_integer(L"12abc"), 12);
    EXPECT_EQ(parse_integer(L"abc"), 0);
    EXPECT_EQ(parse_integer(L" 42"), 42);
    EXPECT_EQ(parse_uinteger(L"4294967295"), 4294967295u);
    EXPECT_EQ(parse_ushort(L"65535"), 65535);
    EXPECT_EQ(decimal_unsigned(L"-1"), UINT64_MAX);
    EXPECT_EQ(decimal_unsigned(L"99999999999999999999"), UINT64_MAX);
    EXPECT_EQ(decimal_signed(L"99999999999999999999"), INT64_MAX);
    EXPECT_EQ(decimal_signed(L"-99999999999999999999"), INT64_MIN);
    EXPECT_EQ(decimal_int32(L"70000"), 70000);

    const struct {
        std::wstring text;
        int kind;  // 0 integer, 1 uinteger, 2 ushort
        std::wstring message;
    } refusals[] = {
        {L"2147483648", 0, L"The given integer value in string is over the range."},
        {L"4294967296", 1, L"The given unsigned integer value in string is over the range."},
        {L"-1", 1, L"The given unsigned integer value in string is over the range."},
        {L"65536", 2, L"The given unsigned integer value in string is over the range."},
        {L"-1", 2, L"The given unsigned integer value in string is over the range."},
    };
    for (const auto& r : refusals) {
        try {
            if (r.kind == 0) parse_integer(r.text);
            if (r.kind == 1) parse_uinteger(r.text);
            if (r.kind == 2) parse_ushort(r.text);
            ADD_FAILURE() << narrow(r.text);
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), r.message);
        }
    }
    for (const wchar_t* yes : {L"yes", L"YES", L"Yes"}) EXPECT_TRUE(parse_boolean(yes));
    for (const wchar_t* no : {L"true", L"1", L"", L"on"}) EXPECT_FALSE(parse_boolean(no));
}

TEST(Setting, DefaultsAreUnsetUntilAssigned) {
    Setting<std::int32_t> s = by_default(3);
    EXPECT_TRUE(s.is_unset());
    s.assign(parse_integer(L"7"));
    EXPECT_EQ(s.value, 7);
    EXPECT_FALSE(s.is_unset());
}

TEST(Setting, ByteQuantities) {
    const struct {
        std::wstring text;
        std::uint64_t bytes;
    } cases[] = {
        {L"64K", 65536},
        {L"2MB", 2097152},
        {L"1Gbit", 125000000},
        {L"10mb", 10485760},
        {L"5", 5},
        {L"8EB", 1ull << 63},
        {L"9E", 0},
        {L"1.5G", 0},
        {L"abc", 0},
        {L"1234567890123", 0},
        {L"1KiB", 0},
        {L"", 0},
        {L"1Ebit", 125000000000000000ull},
    };
    for (const auto& c : cases) EXPECT_EQ(KyvuNumberInBytesOrBits::parse_bytes(c.text), c.bytes) << narrow(c.text);
    EXPECT_EQ(KyvuNumberInBytesOrBits::format_unsigned(100000000000ull, NumberKind::decimal_upper).value_or(L""),
              L"100.00G");
    EXPECT_EQ(KyvuNumberInBytesOrBits::format_unsigned(999, NumberKind::decimal_upper).value_or(L""), L"999.00");
    EXPECT_EQ(KyvuNumberInBytesOrBits::format_unsigned(1536, NumberKind::binary_upper).value_or(L""), L"1.50K");
}

TEST(Setting, NoDiskIO) {
    const struct {
        std::wstring text;
        bool accepted;
        std::uint32_t files;
        std::uint64_t size;
    } cases[] = {
        {L"3:1048576", true, 3, 1048576},
        {L"3::7", true, 3, 7},
        {L"3:1MB", true, 3, 1},
        {L"3:7:9", true, 3, 7},
        {L"3", false, 0, 0},
        {L":5", false, 0, 0},
        {L"", false, 0, 0},
    };
    for (const auto& c : cases) {
        if (!c.accepted) {
            EXPECT_THROW(KyvCLINoDiskIOProperty::create(c.text), ivra::IvraIllegalArgumentException) << narrow(c.text);
            continue;
        }
        const auto p = KyvCLINoDiskIOProperty::create(c.text);
        EXPECT_EQ(p.number_of_files.value, c.files);
        EXPECT_EQ(p.file_size.value, c.size);
    }
}

TEST(ListSetting, FirstAdditionReplacesTheDefaults) {
    KyvCLIDeepDiskBenchmarkBlockSizesProperty sizes;
    EXPECT_EQ(sizes.values.size(), 8u);
    EXPECT_TRUE(sizes.is_unset());
    sizes.parse(L"1M");
    EXPECT_EQ(sizes.values, std::vector<std::uint64_t>{1048576});
    EXPECT_FALSE(sizes.is_unset());
    sizes.parse(L"64K");
    EXPECT_EQ(sizes.values, (std::vector<std::uint64_t>{1048576, 65536}));
    EXPECT_THROW(sizes.parse(L"0"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(sizes.parse(L"abc"), ivra::IvraIllegalArgumentException);

    KyvCLIIdentityFilesProperty ids;
    EXPECT_EQ(ids.values.size(), 3u);
    ids.parse(L"/k1");
    ids.parse(L"/k2");
    EXPECT_EQ(ids.to_text(), L"/k1 /k2");
    const std::wstring two[] = {L"a", L"b"};
    EXPECT_THROW(ids.add_values(two), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(ids.parse(L""), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(ids.values.size(), 2u);
}

TEST(ListSetting, WordsAreCanonicalised) {
    const struct {
        const WordVocabulary* vocabulary;
        std::wstring word;
        std::wstring stored;  // empty: refused with code 54
    } cases[] = {
        {&transport_char_encodings, L"utf8", L"UTF8"},  {&transport_char_encodings, L"Us-Ascii", L"US-ASCII"},
        {&transport_char_encodings, L"UTF-8", L""},     {&digest_methods, L"md5", L"MD5"},
        {&digest_methods, L"xxh128", L"XXH128"},        {&digest_methods, L"SHA1", L""},
        {&crypt_methods, L"aes256/gcm", L"AES256/GCM"}, {&crypt_methods, L"AES128/CTR/VMAC64", L"AES128/CTR/VMAC64"},
        {&crypt_methods, L"AES256/CTR", L""},           {&crypt_methods, L"AES128/GCM/HMAC", L""},
    };
    for (const auto& c : cases) {
        const std::wstring words[] = {c.word, c.word};
        if (c.stored.empty()) {
            try {
                KyvCLIWordListProperty::create(*c.vocabulary, words);
                ADD_FAILURE() << narrow(c.word);
            } catch (const KyvCLIPropertyException& e) {
                EXPECT_EQ(e.code(), 54);
            }
            continue;
        }
        const auto list = KyvCLIWordListProperty::create(*c.vocabulary, words);
        EXPECT_EQ(list.values, (std::vector<std::wstring>{c.stored, c.stored}));  // duplicates stay
    }
}

std::string rotation(const KyvCLIRollingSupportedLogProperty& p) {
    return narrow(ivra::format_printf(L"%d:%lld:%d/%d:%ls", p.rolling_in_file_size.value, p.rolling_file_size.value,
                                      p.rolling_file_size_number_of_backups.value, p.rolling_in_date_pattern.value,
                                      p.rolling_date_pattern.value));
}

TEST(LogSetting, ApplicationLogTexts) {
    const struct {
        std::wstring text;
        std::string expected;  // level word/number, enabled, rotation, path
    } cases[] = {
        {L"debug", "debug/2 1 0:0:0/0: "},
        {L"INFO", "INFO/3 1 0:0:0/0: "},
        {L"TRACE", "INFO/3 1 0:0:0/0: "},
        {L"verbose", "INFO/3 1 0:0:0/0: "},
        {L"", "INFO/3 1 0:0:0/0: "},
        {L"WARNING no", "WARNING/4 0 0:0:0/0: "},
        {L"ERR yes FileSize 10MB 5 /logs/app.log", "ERR/5 1 1:10485760:5/0: /logs/app.log"},
        {L"INFO DatePattern P app.log", "INFO/3 1 0:0:0/1:P app.log"},
        {L"INFO /app.log", "INFO/3 1 0:0:0/0: /app.log"},
    };
    for (const auto& c : cases) {
        auto p = KyvCLIApplicationLogProperty::create(L"INFO", true);
        p.parse(c.text);
        const std::string got = narrow(p.value_as_string.value) + "/" + std::to_string(p.value.value) + " " +
                                std::to_string(p.enabled.value) + " " + rotation(p) + " " + narrow(p.path.value);
        EXPECT_EQ(got, c.expected) << narrow(c.text);
    }
    for (const wchar_t* text : {L"INFO FileSize 10MB", L"INFO DatePattern", L"INFO FileSize 0 3"}) {
        auto p = KyvCLIApplicationLogProperty::create(L"INFO", true);
        try {
            p.parse(text);
            ADD_FAILURE() << narrow(text);
        } catch (const KyvCLIPropertyException& e) {
            EXPECT_EQ(e.code(), 54);
        }
    }
}

TEST(LogSetting, StatisticsLogTexts) {
    EXPECT_FALSE(KyvCLIStatLogProperty::create(L"no", L"", true).enabled.value);
    EXPECT_TRUE(KyvCLIStatLogProperty::create(L"yes", L"", true).enabled.value);
    auto p = KyvCLIStatLogProperty::create(L"no", L"no", true);
    EXPECT_TRUE(p.is_unset());
    p.parse(L"YES");
    EXPECT_TRUE(p.enabled.value);
    p.parse(L"on");
    EXPECT_FALSE(p.enabled.value);
    p.parse(L"yes filesize 1GB 2");
    EXPECT_EQ(rotation(p), "1:1073741824:2/0:");
    p.parse(L"yes FileSize 8EB 1");
    EXPECT_EQ(rotation(p), "1:9223372036854775807:1/0:");
    p.parse(L"yes FileSize 1MB x");
    EXPECT_EQ(rotation(p), "1:1048576:0/0:");
    EXPECT_THROW(p.parse(L"yes Size 1MB 3"), KyvCLIPropertyException);
    try {
        p.parse(L"yes FileSize 1MB 3000000000");
        ADD_FAILURE();
    } catch (const KyvCLIPropertyException&) {
        ADD_FAILURE() << "range error expected";
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.message(), L"The given integer value in string is over the range.");
    }
}

TEST(StructuredSetting, HostKeyRemoteCallAndMultiRun) {
    EXPECT_EQ(parse_strict_host_key_checking(L"ASK"), L"ASK");
    EXPECT_THROW(parse_strict_host_key_checking(L"maybe"), KyvCLIPropertyException);

    auto roc = KyvCLIRemoteOperationCallProperty::create(L"srv:2222");
    EXPECT_EQ(roc.hostname.value, L"srv");
    EXPECT_EQ(roc.port->value, 2222);
    EXPECT_FALSE(KyvCLIRemoteOperationCallProperty::create(L"srv").port);
    roc = KyvCLIRemoteOperationCallProperty::create(L":2222");
    EXPECT_EQ(roc.hostname.value, L"2222");
    EXPECT_FALSE(roc.port);
    EXPECT_THROW(KyvCLIRemoteOperationCallProperty::create(L""), ivra::IvraIllegalArgumentException);
    // A port above 65535 is refused rather than wrapped to 4464.
    EXPECT_THROW(KyvCLIRemoteOperationCallProperty::create(L"srv:70000"), ivra::IvraIllegalArgumentException);

    const struct {
        std::wstring text;
        std::wstring path, choice;  // choice empty: refused
    } runs[] = {
        {L"C:\\runs", L"C:\\runs", L"THRU"},
        {L"C:\\runs:FULL", L"C:\\runs", L"FULL"},
        {L"runs:ATL", L"runs", L"ATL"},
        {L"runs:atl", L"", L""},
        {L"C:FULL", L"C", L"FULL"},
        {L"runs::FULL", L"runs", L"THRU"},
        {L"", L"", L"THRU"},
        {L"/var/runs:full", L"/var/runs", L"full"},
    };
    for (const auto& r : runs) {
        if (r.choice.empty()) {
            EXPECT_THROW(KyvCLIMultiRunProperty::create(r.text), ivra::IvraIllegalArgumentException);
            continue;
        }
        const auto m = KyvCLIMultiRunProperty::create(r.text);
        EXPECT_EQ(m.record_path.value, r.path) << narrow(r.text);
        EXPECT_EQ(m.output_switch.value, r.choice) << narrow(r.text);
    }
}

TEST(StructuredSetting, UdpTransportFields) {
    auto z = KyvCLIZulkProperty::create_from_text(L"D:D:D:D:D");
    EXPECT_EQ(z.port->value, 65520);
    EXPECT_EQ(z.cong_control.value, L"");
    EXPECT_EQ(z.sending_buffer_size.value, 104857600);
    EXPECT_EQ(z.receiving_buffer_size.value, 209715200);
    EXPECT_EQ(z.mss.value, -1);
    z = KyvCLIZulkProperty::create_from_text(L"7000:f:64MB:128MB:1400");
    EXPECT_EQ(z.port->value, 7000);
    EXPECT_EQ(z.cong_control.value, L"FAIR");
    EXPECT_EQ(z.sending_buffer_size.value, 67108864);
    EXPECT_EQ(z.receiving_buffer_size.value, 134217728);
    EXPECT_EQ(z.mss.value, 1400);
    EXPECT_THROW(KyvCLIZulkProperty::create_from_text(L"D:fast:D:D:D"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvCLIZulkProperty::create_from_text(L"D::D:D:D"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvCLIZulkProperty::create_from_text(L"70000:D:D:D:D"), ivra::IvraIllegalArgumentException);

    auto plain = KyvCLIZulkProperty::create();
    EXPECT_FALSE(plain.port);
    plain.set_cong_control(L"aggressive");
    EXPECT_EQ(plain.cong_control.value, L"aggressive");
    plain.set_cong_control(L"S");
    EXPECT_EQ(plain.cong_control.value, L"FAIR_FAST_START");
    plain.set_mss(L"none");
    EXPECT_EQ(plain.mss.value, -1);
    plain.set_sending_buffer_size(L"x");
    EXPECT_EQ(plain.sending_buffer_size.value, 0);
}

TEST(StructuredSetting, EnvironmentPortsAndBlock) {
    std::uint16_t port = 1;
    ::setenv("KYV_PORT", "", 1);
    ::setenv("KYV_TCP_PORT", "8080", 1);
    EXPECT_TRUE(port_from_environment("KYV_TCP_PORT", port));
    EXPECT_EQ(port, 8080);
    for (const char* bad : {"08080", " 80", "+80", "65536", "-1"}) {
        ::setenv("KYV_TCP_PORT", bad, 1);
        port = 1;
        EXPECT_FALSE(port_from_environment("KYV_TCP_PORT", port)) << bad;
        EXPECT_EQ(port, 1);
    }
    ::setenv("KYV_PORT", "2222", 1);
    EXPECT_TRUE(port_from_environment("KYV_TCP_PORT", port));
    EXPECT_EQ(port, 2222);
    ::unsetenv("KYV_PORT");
    ::unsetenv("KYV_TCP_PORT");

    ::setenv("KYV_PASSWORD", "s3cret-value", 1);
    ::setenv("KYV_WS_PROXY", "http://me:pa55word@proxy:8080", 1);
    const std::wstring one = environment_variables_text(1);
    const std::wstring two = environment_variables_text(2);
    EXPECT_EQ(std::count(one.begin(), one.end(), L'\n'), 5);
    EXPECT_EQ(std::count(two.begin(), two.end(), L'\n'), 11);
    for (const auto& text : {one, two}) {
        EXPECT_EQ(text.find(L"s3cret"), std::wstring::npos);
        EXPECT_EQ(text.find(L"pa55word"), std::wstring::npos);
    }
    EXPECT_NE(one.find(L"KYV_PASSWORD  : ********\n"), std::wstring::npos);
    EXPECT_NE(one.find(L"KYV_WS_PROXY  : http://me:********@proxy:8080\n"), std::wstring::npos);
    ::unsetenv("KYV_PASSWORD");
    ::unsetenv("KYV_WS_PROXY");
    EXPECT_NE(environment_variables_text(1).find(L"KYV_PASSWORD  : \n"), std::wstring::npos);
    EXPECT_EQ(mask_proxy_credentials(L"proxy:8080"), L"proxy:8080");
    EXPECT_EQ(mask_proxy_credentials(L"u:p@h:1"), L"u:********@h:1");
}

}  // namespace
}  // namespace kyv
