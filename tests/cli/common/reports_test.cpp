#include "cli/common/reports.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cryptopp/config_ver.h>
#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <xxhash.h>
#include <boost/version.hpp>

#include "cli/common/benchmark.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using namespace KyvCLIUtility;

const ProgramIdentity program{L"ksync client (ksync)", L"1.5.5_28"};

std::vector<std::wstring> lines(const std::wstring& text) {
    return split_every(text, L'\n');
}

class NoOwnKeys : public KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override {
        if (!set_common_key(key, values)) throw KyvCLIPropertyException(L"test", 52);
    }
};

TEST(Reports, VersionText) {
    const std::wstring one = version_text(1, program, false);
    EXPECT_TRUE(one.starts_with(L"ksync client (ksync) 1.5.5_28 / Linux (Zulk2 2.0.0.91_25 WSAPI 0.0.1.36 WS "));
    EXPECT_EQ(one.find(L'\n'), std::wstring::npos);
    const auto two = lines(version_text(2, program, false));
    ASSERT_EQ(two.size(), 8u);
    EXPECT_EQ(two[1], L"");
    EXPECT_EQ(two[2], section_header(L"Linked Libraries"));
    EXPECT_EQ(two[2].size(), 76u);
    EXPECT_TRUE(two[3].starts_with(L"boost 1_"));
    EXPECT_TRUE(two[4].starts_with(L"cryptopp 8"));
    EXPECT_TRUE(two[5].starts_with(L"xxhash 0."));
    EXPECT_TRUE(two[6].starts_with(L"zlib 1."));
    EXPECT_TRUE(two[7].starts_with(L"OpenSSL 3"));
    EXPECT_EQ(lines(version_text(2, program, true)).size(), 7u);  // compact: no empty line
}

TEST(Reports, ConfigTestHidesSecretsAndEndsWithTheHint) {
    KyvCLIClientCommandProperties options;
    for (const wchar_t* o : {L"config-test", L"run-host-benchmark"}) options.set_common_option(o, nullptr);
    options.set_common_option(L"password", L"Pa55-word");
    NoOwnKeys config;
    config.validate();
    const std::wstring text = config_test_text(options, config, program, L"");
    EXPECT_EQ(text.find(L"Pa55-word"), std::wstring::npos);
    EXPECT_NE(text.find(section_header(L"Configuration Parameters")), std::wstring::npos);
    EXPECT_TRUE(text.ends_with(closing_rule() + L"\n\nPlease type '--config-test --config-test ...' for more details.\n"
                                                L"'--run-host-benchmark' was ignored since using '--config-test'.\n"));
    options.set_common_option(L"config-test", nullptr);
    const std::wstring twice = config_test_text(options, config, program, L"");
    EXPECT_EQ(twice.find(L"Please type"), std::wstring::npos);
    EXPECT_TRUE(
        twice.ends_with(closing_rule() + L"\n\n'--run-host-benchmark' was ignored since using '--config-test'.\n"));
    EXPECT_NE(twice.find(L" ws             : disable\n"), std::wstring::npos);
}

TEST(Reports, SystemInformationReadsTheHost) {
    const auto block = lines(system_information_text(1, L"tail"));
    ASSERT_EQ(block.size(), 7u);
    EXPECT_EQ(block[0], section_header(L"System Information"));
    EXPECT_TRUE(block[1].starts_with(L"CPU     : ")) << ivra::text::to_utf8(block[1]);
    EXPECT_NE(block[1].find(L", physical "), std::wstring::npos);
    EXPECT_NE(block[1].find(L" / logical " + std::to_wstring(::sysconf(_SC_NPROCESSORS_ONLN))), std::wstring::npos);
    EXPECT_TRUE(block[2].starts_with(L"AES     : x86_64 AES-NI ") || block[2].starts_with(L"AES/SHA : "));
    EXPECT_TRUE(block[3].starts_with(L"RAM     : ") && block[3].ends_with(L"kB")) << ivra::text::to_utf8(block[3]);
    EXPECT_TRUE(block[4].starts_with(L"OS      : Linux ")) << ivra::text::to_utf8(block[4]);
    EXPECT_TRUE(block[5].starts_with(L"Host    : ") && block[5].size() > 10);
    EXPECT_EQ(block[6], L"tail");
    EXPECT_EQ(lines_containing(L"Name\nIntel CPU X\nAMD EPYC\nCPU2", L"CPU"), L"Intel CPU X\nCPU2");
    EXPECT_EQ(lines_containing(L"Name\nAMD EPYC", L"CPU"), L"");
}

TEST(Reports, NameListColumns) {
    const std::vector<std::wstring> names38 = {std::wstring(38, L'b'), L"a", L"c"};
    EXPECT_EQ(name_list_text(names38, 80),
              L"a" + std::wstring(38, L' ') + std::wstring(38, L'b') + L" \nc" + std::wstring(38, L' '));
    const std::vector<std::wstring> names40 = {std::wstring(40, L'b'), L"a"};
    EXPECT_EQ(name_list_text(names40, 80), L"a\n" + std::wstring(40, L'b') + L"\n");
    EXPECT_EQ(name_list_text(names38, 0), L"a\n" + std::wstring(38, L'b') + L"\nc\n");
    EXPECT_EQ(name_list_text(std::vector<std::wstring>{}, 80), L"");
}

// What a program prints: the report functions write to standard output.
template <class F>
std::wstring printed(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ivra::text::from_utf8(::testing::internal::GetCapturedStdout());
}

KyvCLIClientCommandProperties options_of(std::initializer_list<const wchar_t*> names) {
    KyvCLIClientCommandProperties options;
    for (const wchar_t* n : names) options.set_common_option(n, nullptr);
    return options;
}

TEST(Reports, ProgramsPrintTheWholeVersionReport) {
    const std::wstring first = L"ksync client (ksync) 1.5.5_28 / Linux (Zulk2 2.0.0.91_25 WSAPI 0.0.1.36 WS " +
                               ivra::text::from_utf8(std::string(lws_get_library_version()).substr(0, 63)) + L")";
    const std::wstring libraries =
        ivra::format_printf(L"boost %hs\ncryptopp %u\nxxhash %u.%u.%u\nzlib %hs\n%hs", BOOST_LIB_VERSION,
                            unsigned{CRYPTOPP_VERSION}, unsigned{XXH_VERSION_MAJOR}, unsigned{XXH_VERSION_MINOR},
                            unsigned{XXH_VERSION_RELEASE}, zlibVersion(), OpenSSL_version(OPENSSL_VERSION));
    const auto once = options_of({L"version"});
    EXPECT_TRUE(once.is_version_only());
    EXPECT_EQ(printed([&] { print_version(once, program); }), first + L"\n");
    const auto twice = options_of({L"version", L"version"});
    EXPECT_EQ(printed([&] { print_version(twice, program); }), first + L"\n\n" + section_header(L"Linked Libraries") +
                                                                   L"\n" + libraries + L"\n" + std::wstring(76, L'-') +
                                                                   L"\n");
    // Ahead of another report the version closes without the rule.
    const auto with_test = options_of({L"version", L"version", L"config-test"});
    EXPECT_EQ(printed([&] { print_version(with_test, program); }),
              first + L"\n\n" + section_header(L"Linked Libraries") + L"\n" + libraries + L"\n");
}

TEST(Reports, ProgramsPrintSystemInformationAndTheConfigTest) {
    NoOwnKeys config;
    config.validate();
    const std::wstring block = system_information_text(1, L"");
    const auto info = options_of({L"system-info"});
    EXPECT_EQ(printed([&] { run_host_benchmark(info, config, program); }), block + closing_rule() + L"\n");
    const auto info_and_version = options_of({L"system-info", L"version"});
    EXPECT_EQ(printed([&] { run_host_benchmark(info_and_version, config, program); }),
              version_text(1, program, false) + L"\n" + block + closing_rule() + L"\n");
    EXPECT_EQ(printed([&] { run_host_benchmark(options_of({}), config, program); }), L"");

    const auto test = options_of({L"config-test"});
    const std::wstring text = printed([&] { print_config_test(test, config, program, L""); });
    EXPECT_EQ(text, config_test_text(test, config, program, L""));
    EXPECT_TRUE(text.starts_with(version_text(1, program, false) + L"\n\n user           : -\n"));
    const std::size_t keys = text.find(section_header(L"Configuration Parameters") + L"\n");
    ASSERT_NE(keys, std::wstring::npos);
    EXPECT_EQ(text.substr(keys + 77, config.print_text(1).size()), config.print_text(1));
    EXPECT_EQ(printed([&] { print_name_list(std::vector<std::wstring>{}); }), L"\n");
}

TEST(Reports, InstallationPrefix) {
    init_prefix(L"/usr/bin/ksync");
    EXPECT_EQ(prefixed_path(L"/etc/kyv/ksync.conf"), L"/etc/kyv/ksync.conf");
    EXPECT_EQ(prefixed_path(L""), L"");
}

}  // namespace
}  // namespace kyv
