#include "cli/common/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/common/config_keys.h"
#include "runtime/charset.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

// A program's configuration with one key of its own, Include.
class TestConfiguration : public KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override {
        if (set_common_key(key, values)) return;
        if (ivra::text::iequals_ascii(key, L"Include")) return include(values);
        throw KyvCLIPropertyException(KYV_PROP_OWNER(L"KyvCLIClientConfigurationProperties"), 52);
    }
};

class Configuration : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-config-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::wstring write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return ivra::text::from_utf8(p.string());
    }
    // Loads one file and validates, as a program does at the end of loading.
    std::string load(TestConfiguration& c, const std::string& content) {
        c.load_config_file(write("test.conf", content), false, true);
        c.validate();
        return error(c);
    }
    static std::string error(const TestConfiguration& c) {
        return c.error().code == 0 ? "" : ivra::text::to_utf8(c.error_text());
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(Configuration, LineSyntaxAndErrors) {
    const std::string file = path("test.conf");
    const std::string long_line = "WSSOptions " + std::string(245, 'x');  // 256 bytes
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"\n# only a comment\nCompressLevel 5 # trailing\n", ""},
        {"CompressLevel\t5\n", ""},
        {"CompressLevel 5\r\n", ""},
        {"   \n", file + ": [050] Configuration file parse error in line 1 :    \n"},
        {"\n  # indented\n", file + ": [050] Configuration file parse error in line 2 :   # indented\n"},
        {long_line + "\n", ""},
        {long_line + "x\n", file + ": [099] Exceed length in line 1 : " + long_line + "x\n"},
        {long_line + "\r\n", ""},
        // What follows a CR is ignored, however long, and is not read as a line of its own.
        {"CompressLevel 5\r" + std::string(300, 'j') + "\nUnknown 1\n",
         file + ": [052] Configuration file parse error in line 2 : Unknown 1\n"},
        {"CompressLevel 5" + std::string(1, '\0') + std::string(300, 'j') + "\n", ""},
        {"WSSOptions 'a # b'\n", file + ": [060] Quote string is not completed in line 1 : WSSOptions 'a # b'\n"},
        {"WSSOptions 'a\"b'\n", file + ": [061] Configuration file parse error in line 1 : WSSOptions 'a\"b'\n"},
        {"WSSOptions \"a'b\"\n", file + ": [061] Configuration file parse error in line 1 : WSSOptions \"a'b\"\n"},
        {"Unknown 1\n", file + ": [052] Configuration file parse error in line 1 : Unknown 1\n"},
        {"CompressLevel 10\n", file + ": [054] Configuration file parse error in line 1 : CompressLevel 10\n"},
        {"CompressLevel 1 2\n", file + ": [071] Configuration file parse error in line 1 : CompressLevel 1 2\n"},
        {"AcceptableCryptMethod a b c d e f g h\n",
         file + ": [079] Configuration file parse error in line 1 : AcceptableCryptMethod a b c d e f g h\n"},
        {"NumberOfPasswordPrompts 3000000000\n",
         file + ": [255] Configuration file parse error in line 1 : NumberOfPasswordPrompts 3000000000\n"},
        {"DiskBenchmarkAsyncMaxEvents 8\n",
         file + ": [052] Configuration file parse error in line 1 : DiskBenchmarkAsyncMaxEvents 8\n"},
        {"CompressLevel 5\rjunk 1 2 3\n", ""},
    };
    for (const auto& c : cases) {
        TestConfiguration config;
        EXPECT_EQ(load(config, c.content), c.error) << c.content;
    }
}

// A line is read only up to its limit: a file of one endless line, read directly or through an Include, is
// refused at byte 257 instead of being read whole.
TEST_F(Configuration, AnEndlessLineIsRefusedAtItsLimit) {
    {
        TestConfiguration c;
        c.load_config_file(L"/dev/zero", false, true);
        EXPECT_EQ(c.error().code, 99);
        EXPECT_EQ(c.error().message, L"Exceed length in line 1 : ");
    }
    {
        TestConfiguration c;
        EXPECT_EQ(load(c, "CompressLevel 3\nInclude /dev/zero\nCompressLevel 4\n"),
                  "/dev/zero: [099] Exceed length in line 1 : \n");
        EXPECT_EQ(c.keys.compress_level.value, 4);  // the including file goes on
    }
}

// HostEncoding switches the host's character set at once: the following lines are read in it. A wide or unknown
// encoding is refused and the host keeps its own.
TEST_F(Configuration, HostEncodingTakesEffect) {
    const std::wstring before = ivra::string::host_encoding();
    struct Restore {
        std::wstring name;
        ~Restore() { ivra::string::set_host_encoding(name); }
    } restore{before};
    {
        TestConfiguration c;
        // "WSSOptions" and two kanji in CP932.
        EXPECT_EQ(load(c, "HostEncoding CP932\nWSSOptions \x93\xfa\x96\x7b\n"), "");
        EXPECT_EQ(c.keys.host_encoding.value, L"CP932");
        EXPECT_EQ(c.keys.wss_options.value, L"\u65e5\u672c");
        EXPECT_EQ(ivra::string::host_encoding(), L"CP932");
    }
    ivra::string::set_host_encoding(before);
    const std::string file = path("test.conf");
    for (const std::string kept : {"EUC-JP", "ISO-8859-1", "US-ASCII", "UTF8"}) {
        TestConfiguration c;
        EXPECT_EQ(load(c, "HostEncoding " + kept + "\n"), "") << kept;
        ivra::string::set_host_encoding(before);
    }
    // ISO-2022-JP keeps the ASCII bytes but writes other characters with them, quotes and "#" among them.
    for (const std::string refused : {"utf-16", "UTF32", "UTF-16LE", "UCS-4", "NO-SUCH-CHARSET", "ISO-2022-JP"}) {
        TestConfiguration c;
        const std::string line = "HostEncoding " + refused;
        EXPECT_EQ(load(c, line + "\n"), file + ": [054] Configuration file parse error in line 1 : " + line + "\n");
        EXPECT_EQ(ivra::string::host_encoding(), before);
    }
}

TEST_F(Configuration, ValueRules) {
    TestConfiguration c;
    EXPECT_EQ(load(c,
                   "compresslevel 9\n"
                   "RequireServerCertificateSecurity true\n"
                   "MaxBufferSize 64K\n"
                   "MaxReceiveRate 1Gbit\n"
                   "TcpTransportSocketSendBuffer abc\n"
                   "TransportTimeout -1\n"
                   "FileLockRetries 5\n"
                   "DiagnosticLog DEBUG\n"
                   "StrictHostKeyChecking ASK\n"
                   "WSSOptions 'a b'\n"
                   "IdentitySearchDir \"x y\" \n"
                   "HostEncoding UTF-8\n"),
              "");
    const auto& k = c.keys;
    EXPECT_EQ(k.compress_level.value, 9);
    EXPECT_FALSE(k.require_server_certificate_security.value);
    EXPECT_EQ(k.max_buffer_size.value, 65536u);
    EXPECT_EQ(k.max_receive_rate.value, 125000000u);
    EXPECT_EQ(k.tcp_transport_socket_send_buffer.value, 0u);
    EXPECT_EQ(k.transport_timeout.value, 4294967295u);
    EXPECT_EQ(k.file_lock_trials.value, 5u);
    EXPECT_EQ(k.application_log.value.value, 2);
    EXPECT_EQ(k.strict_host_key_checking.value, L"ASK");
    EXPECT_EQ(k.wss_options.value, L"a b");
    EXPECT_EQ(k.identity_search_dir.value, L"x y");

    const struct {
        std::string line;
        int code;
    } refusals[] = {{"CompressLevel -2", 54},
                    {"CompressLevel abc", 0},
                    {"MaxBufferSize 0", 54},
                    {"MaxBufferSize 1.5G", 54},
                    {"MaxBufferSize 1234567890123", 54},
                    {"TransportTimeout 4294967296", 54},
                    {"ProtocolVersion 2", 0},
                    {"ProtocolVersion 3", 54},
                    {"StrictHostKeyChecking maybe", 54},
                    {"FileLock", 71},
                    {"ApplicationLog INFO FileSize 10MB", 54}};
    for (const auto& r : refusals) {
        TestConfiguration one;
        load(one, r.line + "\n");
        EXPECT_EQ(one.error().code, r.code) << r.line;
    }
}

TEST_F(Configuration, ConfigOptionErrorsNameTheOption) {
    TestConfiguration c;
    c.apply_config_option(L"CompressLevel 10");
    EXPECT_EQ(ivra::text::to_utf8(c.error_text()),
              "-: [054] Configuration parse error by --config-option : CompressLevel 10\n");
    c.apply_config_option(L"WSSOptions a#b");
    EXPECT_EQ(c.keys.wss_options.value, L"a b");
    c.apply_config_option(L"NumberOfPasswordPrompts 3000000000");
    EXPECT_EQ(c.error().code, 255);
    // Nothing limits an option's length, and no text of it is taken as a format.
    const std::wstring huge = L"WSSOptions %s%n" + std::wstring(5000, L'x');
    c.apply_config_option(huge + L" y");
    EXPECT_EQ(c.error().message, L"Configuration parse error by --config-option : " + huge + L" y");
}

TEST_F(Configuration, MethodListsKeepARestriction) {
    {  // Defaults filled in by validation are replaced by a later option, not added to.
        TestConfiguration c;
        c.load_config_file(write("empty.conf", "CompressLevel 1\n"), false, true);
        EXPECT_EQ(c.keys.acceptable_crypt_method.values.size(), 4u);
        c.apply_config_option(L"AcceptableCryptMethod aes128/gcm");
        c.validate();
        EXPECT_EQ(c.keys.acceptable_crypt_method.values, std::vector<std::wstring>{L"AES128/GCM"});
        EXPECT_EQ(c.keys.acceptable_digest_method.values, (std::vector<std::wstring>{L"XXH3", L"SHA256", L"SHA160"}));
        EXPECT_EQ(c.keys.transport_char_encoding.values, std::vector<std::wstring>{L"UTF8"});
    }
    {  // Two lines of one file add up; the next file replaces them; an option adds to that file's values.
        TestConfiguration c;
        c.load_config_file(write("a.conf", "AcceptableCryptMethod PLAIN\nAcceptableCryptMethod AES256/GCM\n"), false,
                           true);
        EXPECT_EQ(c.keys.acceptable_crypt_method.values.size(), 2u);
        c.load_config_file(write("b.conf", "AcceptableCryptMethod AES128/CBC\n"), false, true);
        c.apply_config_option(L"AcceptableCryptMethod AES192/CBC");
        c.validate();
        EXPECT_EQ(c.keys.acceptable_crypt_method.values, (std::vector<std::wstring>{L"AES128/CBC", L"AES192/CBC"}));
    }
    {  // After an Include the defaults of the included file's validation are no given value either.
        TestConfiguration c;
        write("inc.conf", "CompressLevel 2\n");
        c.load_config_file(write("main.conf", "Include inc.conf\nAcceptableCryptMethod AES256/CBC\n"), false, true);
        EXPECT_EQ(c.error().code, 0);
        EXPECT_EQ(c.keys.compress_level.value, 2);
        EXPECT_EQ(c.keys.acceptable_crypt_method.values, std::vector<std::wstring>{L"AES256/CBC"});
    }
    {
        TestConfiguration c;
        load(c, "TransportCharEncoding\nAcceptableCryptMethod\n");
        EXPECT_TRUE(c.keys.transport_char_encoding.values.empty());
        EXPECT_EQ(c.keys.acceptable_crypt_method.values.size(), 4u);
    }
}

TEST_F(Configuration, IncludeFiles) {
    ::setenv("HOME", path("home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    write("home/inc.conf", "CompressLevel 3\n");
    write("sub/next.conf", "CompressLevel 4\nInclude x\n");
    {
        TestConfiguration c;
        EXPECT_EQ(load(c, "Include ~/inc.conf\n"), "");
        EXPECT_EQ(c.keys.compress_level.value, 3);
    }
    {  // A relative name is read next to the loaded file; a program key in an included file is unknown there,
       // and the error in the included file leaves the including file running.
        TestConfiguration c;
        c.load_config_file(write("sub/main.conf", "Include next.conf\nMaxBufferSize 1K\n"), false, true);
        EXPECT_EQ(c.keys.compress_level.value, 4);
        EXPECT_EQ(c.keys.max_buffer_size.value, 1024u);
        EXPECT_EQ(c.error().code, 52);
        EXPECT_EQ(c.error().location, ivra::text::from_utf8(path("sub/next.conf")));
    }
    {
        TestConfiguration c;
        load(c, "Include missing.conf\n");
        EXPECT_EQ(c.error().code, 200);
        EXPECT_EQ(c.error().message,
                  L"Specified config file does not exist.: " + ivra::text::from_utf8(path("missing.conf")));
    }
    {  // A relative Include in a file named without a folder is recorded, not thrown.
        const fs::path old = fs::current_path();
        fs::current_path(dir_);
        std::ofstream("bare.conf") << "Include other.conf\n";
        TestConfiguration c;
        c.load_config_file(L"bare.conf", false, true);
        EXPECT_EQ(c.error().code, 255);
        TestConfiguration cwd;
        std::ofstream("other.conf") << "CompressLevel 6\n";
        cwd.load_config_file(L"bare.conf", true, true);
        EXPECT_EQ(cwd.error().code, 0);
        EXPECT_EQ(cwd.keys.compress_level.value, 6);
        fs::current_path(old);
    }
}

TEST_F(Configuration, SourcesAndRecordedErrors) {
    ::setenv("KYV_SYSTEM_DIR", path("etc").c_str(), 1);
    ::setenv("HOME", path("home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    const std::wstring missing = ivra::text::from_utf8(path("nope.conf"));
    {  // Missing standard files are skipped; a missing --config-file is error 200.
        TestConfiguration c;
        load_configuration(c, L"ksync", &missing, {}, false);
        EXPECT_EQ(c.error().code, 200);
    }
    write("etc/ksync.conf", "CompressLevel 10\nMaxBufferSize 2K\n");
    write("home/_kyv/ksync.conf", "MaxSendRate 1K\n");
    {  // An error in the system file does not stop the user's file.
        TestConfiguration c;
        load_configuration(c, L"ksync", nullptr, {}, false);
        EXPECT_EQ(c.error().code, 54);
        EXPECT_EQ(c.keys.max_send_rate.value, 1024u);
        EXPECT_EQ(c.keys.max_buffer_size.value, 1073741824u);  // the system file stopped at its error
    }
    write("home/_kyv/ksync.conf", "Bad\n");
    {  // The later error replaces the earlier one, but not by a missing --config-file.
        TestConfiguration c;
        load_configuration(c, L"ksync", &missing, {}, false);
        EXPECT_EQ(c.error().code, 52);
    }
    fs::create_directories(dir_ / "folder.conf");
    {
        TestConfiguration c;
        const std::wstring folder = ivra::text::from_utf8(path("folder.conf"));
        c.load_config_file(folder, false, true);
        EXPECT_EQ(c.error().code, 201);
    }
    {  // The block sizes are checked after the file, even when a later file raises the maximum.
        TestConfiguration c;
        c.load_config_file(write("a.conf", "InitContentBlockSize 2M\n"), false, true);
        c.load_config_file(write("b.conf", "MaxContentBlockSize 4M\n"), false, true);
        c.validate();
        EXPECT_EQ(ivra::text::to_utf8(c.error_text()), "-: [054] InitContentBlockSize is over MaxContentBlockSize.\n");
    }
}

TEST_F(Configuration, KeyReport) {
    ::setenv("KYV_SYSTEM_DIR", "/etc/kyv", 1);
    TestConfiguration c;
    c.validate();
    const std::wstring one = c.print_common_keys(1);
    EXPECT_EQ(std::count(one.begin(), one.end(), L'\n'), 15);
    EXPECT_TRUE(c.print_common_keys(0).empty());
    const std::wstring three = c.print_common_keys(3);
    for (const wchar_t* expected : {
             L" PubkeyAuthentication             : yes\n",
             L" CompressLevel                    : -1\n",
             L" MaxReceiveRate                   : 100000000000\n",
             L" MaxReceiveFileSize               : unlimited\n",
             L" IdentityFile                     : - [~/_kyv/id_rsa ~/_kyv/id_ecdsa ~/_kyv/id_ed25519]\n",
             L" IdentitySearchDir                : - [/etc/kyv/keys]\n",
             L" WSSOptions                       : -\n",
             L" RejectFallbackServerCertificateSecurity : yes\n",
             L" MaxRequestFileEntryAtOnce        : 50\n",
             L" AcceptableDigestMethod           : XXH3 SHA256 SHA160\n",
             L" TransportStatLog                 : no Rotation[size=no:0:0, pattern=no:]\n",
             L" DiagnosticLog                    : INFO yes Rotation[size=no:0:0, pattern=no:] \n",
         })
        EXPECT_NE(three.find(expected), std::wstring::npos) << ivra::text::to_utf8(expected);
    EXPECT_NE(
        three.find(
            L" AcceptableCryptMethod            : AES256/GCM AES256/CTR/VMAC AES256/CBC AES128/CBC [Intel:AES-NI="),
        std::wstring::npos);
    EXPECT_EQ(three.find(L"AssignThreadUDPTransport"), std::wstring::npos);
    EXPECT_EQ(three.find(L"UDPTransportPaceControl"), std::wstring::npos);
    c.apply_config_option(L"IdentityFile /k1");
    c.apply_config_option(L"AssignThreadUDPTransport yes");
    const std::wstring changed = c.print_common_keys(3);
    EXPECT_NE(changed.find(L" IdentityFile                     : /k1\n"), std::wstring::npos);
    EXPECT_NE(changed.find(L" AssignThreadUDPTransport         : yes\n"), std::wstring::npos);
}

TEST(ConfigKeys, EveryListedNameIsAKey) {
    const auto names = KyvCLIClientConfigurationProperties::list_key_names();
    EXPECT_EQ(names.size(), 49u);
    for (const auto& name : names) EXPECT_NE(find_common_key(name), nullptr) << ivra::text::to_utf8(name);
    EXPECT_EQ(find_common_key(L"DeepDiskBenchmarkBlockSizes"), nullptr);
    EXPECT_EQ(find_common_key(L"udptransportextensionbuffersize")->name, L"UDPTransportExtensionBufferSize");
}

}  // namespace
}  // namespace kyv
