#include "cli/common/configuration.h"

#include <filesystem>
#include <fstream>

#include "base/number_in_bytes_or_bits.h"
#include "base/system.h"
#include "cli/common/cipher_hardware.h"
#include "cli/common/config_keys.h"
#include "platform/environment.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

constexpr wchar_t owner[] = KYV_PROP_OWNER(L"KyvCLIClientConfigurationProperties");
constexpr std::size_t max_line_bytes = 256;
// What a line may hold after a CR or NUL, which is ignored.
constexpr std::size_t skip_limit = std::size_t{64} * 1024;
constexpr std::size_t max_values = 7;

KyvCLIPropertyException refusal(std::uint8_t code) {
    return KyvCLIPropertyException(owner, code);
}

const std::wstring& one_value(std::span<const std::wstring> values) {
    if (values.size() != 1) throw refusal(config_error::value_count);
    return values[0];
}

template <class T>
T& member(CommonConfigurationKeys& keys, const ConfigKey& key) {
    return keys.*std::get<T K::*>(key.member);
}
template <class T>
const T& member(const CommonConfigurationKeys& keys, const ConfigKey& key) {
    return keys.*std::get<T K::*>(key.member);
}

// The lines are scanned for line ends, blanks, tabs, quotes and "#" as bytes. A host character set must keep them
// as they are, which no UTF-16 or UTF-32 form does, and no other character may hold one of those bytes, which the
// 7-bit forms that shift into other sets do (in ISO-2022-JP the full-width A holds a "#").
bool keeps_scanned_bytes(const std::wstring& name) {
    constexpr std::wstring_view probe = L" \t'\"#Az09";
    if (ivra::string::encode(probe, name) != ivra::text::to_utf8(probe)) return false;
    constexpr std::string_view scanned("\0\t\n\r \"#'", 8);
    for (std::wstring_view other : {L"\u3042", L"\uff21", L"\u00e9", L"\u0430"}) {
        const std::string bytes = ivra::string::encode(other, name);
        if (bytes != "?" && bytes.find_first_of(scanned) != std::string::npos) return false;
    }
    return true;
}

void apply(CommonConfigurationKeys& keys, const ConfigKey& key, std::span<const std::wstring> values) {
    switch (key.rule) {
        case KeyRule::yes_word:
            member<Setting<bool>>(keys, key).assign(parse_boolean(one_value(values)));
            return;
        case KeyRule::text:
            member<Setting<std::wstring>>(keys, key).assign(one_value(values));
            return;
        case KeyRule::encoding: {
            // From here on the host converts with it: the following lines of the file, the key and list files,
            // the names of owners and groups.
            const std::wstring& name = one_value(values);
            try {
                if (!keeps_scanned_bytes(name)) throw refusal(config_error::bad_value);
                KyvSystem::set_charset(name);
            } catch (const ivra::IvraIllegalArgumentException&) {
                throw refusal(config_error::bad_value);
            }
            member<Setting<std::wstring>>(keys, key).assign(name);
            return;
        }
        case KeyRule::host_key:
            member<Setting<std::wstring>>(keys, key).assign(parse_strict_host_key_checking(one_value(values)));
            return;
        case KeyRule::int32:
            member<Setting<std::int32_t>>(keys, key).assign(parse_integer(one_value(values), owner));
            return;
        case KeyRule::uint32: {
            const std::int64_t v = decimal_signed(one_value(values));
            if (v > 4294967295) throw refusal(config_error::bad_value);
            member<Setting<std::uint32_t>>(keys, key).assign(static_cast<std::uint32_t>(v));
            return;
        }
        case KeyRule::level: {
            const std::int32_t v = decimal_int32(one_value(values));
            if (v < -1 || v > 9) throw refusal(config_error::bad_value);
            member<Setting<std::int32_t>>(keys, key).assign(v);
            return;
        }
        case KeyRule::version: {
            const std::int32_t v = decimal_int32(one_value(values));
            if (v != 2) throw refusal(config_error::bad_value);
            member<Setting<std::uint32_t>>(keys, key).assign(static_cast<std::uint32_t>(v));
            return;
        }
        case KeyRule::count:
            member<Setting<std::uint64_t>>(keys, key).assign(
                static_cast<std::uint64_t>(decimal_signed(one_value(values))));
            return;
        case KeyRule::size: {
            const std::uint64_t v = KyvuNumberInBytesOrBits::parse_bytes(one_value(values));
            if (v == 0) throw refusal(config_error::bad_value);
            member<Setting<std::uint64_t>>(keys, key).assign(v);
            return;
        }
        case KeyRule::size_or_0:
            member<Setting<std::uint64_t>>(keys, key).assign(KyvuNumberInBytesOrBits::parse_bytes(one_value(values)));
            return;
        case KeyRule::identity_file:
            member<KyvCLIIdentityFilesProperty>(keys, key).parse(one_value(values));
            return;
        case KeyRule::method_list:
            member<KyvCLIWordListProperty>(keys, key).add_values(values);
            return;
        case KeyRule::log_line: {
            std::wstring joined;
            for (const auto& v : values) joined += (joined.empty() ? L"" : L" ") + v;
            if (std::holds_alternative<KyvCLIApplicationLogProperty K::*>(key.member))
                member<KyvCLIApplicationLogProperty>(keys, key).parse(joined);
            else
                member<KyvCLIStatLogProperty>(keys, key).parse(joined);
            return;
        }
        case KeyRule::fixed:
            return;
    }
}

// Fills an empty method list with its defaults. The defaults are not a given value: the first line that sets the
// key later still replaces them.
void fill_defaults(KyvCLIWordListProperty& list, std::initializer_list<std::wstring> defaults) {
    const std::vector<std::wstring> words(defaults);
    list.values_given = false;
    list.add_values(words);
    list.values_given = false;
}

std::wstring yes_no(bool value) {
    return value ? L"yes" : L"no";
}

std::wstring rotation_text(const KyvCLIRollingSupportedLogProperty& log) {
    return ivra::format_printf(L"Rotation[size=%ls:%lld:%d, pattern=%ls:%ls]", yes_no(log.rolling_in_file_size.value),
                               static_cast<long long>(log.rolling_file_size.value),
                               log.rolling_file_size_number_of_backups.value, yes_no(log.rolling_in_date_pattern.value),
                               log.rolling_date_pattern.value);
}

std::wstring line(std::wstring_view name, std::wstring_view value) {
    return ivra::format_printf(L" %-32ls : %ls\n", name, value);
}

std::wstring report_line(const CommonConfigurationKeys& keys, const ConfigKey& key) {
    const std::wstring_view name = key.shown_name.empty() ? key.name : key.shown_name;
    const auto u64 = [&] { return member<Setting<std::uint64_t>>(keys, key).value; };
    switch (key.show) {
        case KeyShow::hidden:
            return {};
        case KeyShow::yes_no:
            return line(name, yes_no(member<Setting<bool>>(keys, key).value));
        case KeyShow::text:
            return line(name, member<Setting<std::wstring>>(keys, key).value);
        case KeyShow::text_or_dash: {
            const auto& s = member<Setting<std::wstring>>(keys, key);
            return line(name, s.assigned ? s.value : L"-");
        }
        case KeyShow::text_or_default: {
            const auto& s = member<Setting<std::wstring>>(keys, key);
            return line(name, s.assigned ? s.value
                                         : L"- [" + system_directory() + L"/" + std::wstring(key.default_file) + L"]");
        }
        case KeyShow::int32:
            return ivra::format_printf(L" %-32ls : %d\n", name, member<Setting<std::int32_t>>(keys, key).value);
        case KeyShow::uint32:
            return ivra::format_printf(L" %-32ls : %u\n", name, member<Setting<std::uint32_t>>(keys, key).value);
        case KeyShow::uint64:
            return ivra::format_printf(L" %-32ls : %llu\n", name, static_cast<unsigned long long>(u64()));
        case KeyShow::count_lu:
            return ivra::format_printf(L" %-32ls : %lu\n", name, static_cast<unsigned long>(u64()));
        case KeyShow::count_zu:
            return ivra::format_printf(L" %-32ls : %zu\n", name, static_cast<std::size_t>(u64()));
        case KeyShow::unlimited_or_uint64:
            if (u64() >= unlimited_size) return ivra::format_printf(L" %-32ls : unlimited\n", name);
            return ivra::format_printf(L" %-32ls : %llu\n", name, static_cast<unsigned long long>(u64()));
        case KeyShow::rate_bits:
            return ivra::format_printf(L" %-32ls : %llu\n", name, static_cast<unsigned long long>(u64() * 8));
        case KeyShow::yes_when_true:
            return member<Setting<bool>>(keys, key).value ? line(name, L"yes") : std::wstring();
        case KeyShow::no_when_false:
            return member<Setting<bool>>(keys, key).value ? std::wstring() : line(name, L"no");
        case KeyShow::rotation: {
            const auto& log = member<KyvCLIStatLogProperty>(keys, key);
            return ivra::format_printf(L" %-32ls : %ls %ls\n", name, yes_no(log.enabled.value), rotation_text(log));
        }
        case KeyShow::word_list:
        case KeyShow::crypt_list: {
            std::wstring out = ivra::format_printf(L" %-32ls :", std::wstring(name) + L" ");
            for (const auto& v : member<KyvCLIWordListProperty>(keys, key).values) out += L" " + v;
            if (key.show == KeyShow::crypt_list) {
                const CipherHardware hw = detect_cipher_hardware();
                if (hw.x86)
                    out += ivra::format_printf(L" [Intel:AES-NI=%ls]", yes_no(hw.aes_ni));
                else if (hw.arm)
                    out += ivra::format_printf(L" [ARM:AES=%ls]", yes_no(hw.arm_aes));
            }
            return out + L"\n";
        }
        case KeyShow::diagnostic_log: {
            const auto& log = member<KyvCLIApplicationLogProperty>(keys, key);
            return ivra::format_printf(L" %-32ls : %ls %ls %ls %ls\n", name, log.value_as_string.value,
                                       yes_no(log.enabled.value), rotation_text(log), log.path.value);
        }
        case KeyShow::identity_files: {
            const auto& files = member<KyvCLIIdentityFilesProperty>(keys, key);
            return line(name, files.assigned ? files.to_text() : L"- [" + files.to_text() + L"]");
        }
    }
    return {};
}

enum class LineRead { end, line, too_long };

// Reads the next line's text, its bytes up to the first CR, LF or NUL, into `text`. What follows a CR or NUL in
// the same line is skipped up to its LF. Reading stops one byte past `limit` of text, or past `skip_limit` bytes
// skipped, so that a file of one endless line (a device) is refused, not read whole.
LineRead read_bounded_line(std::streambuf& in, std::string& text, std::size_t limit) {
    text.clear();
    using traits = std::streambuf::traits_type;
    bool any = false;
    bool text_ended = false;
    std::size_t skipped = 0;
    for (int c = in.sbumpc();; c = in.sbumpc()) {
        if (traits::eq_int_type(c, traits::eof())) return any ? LineRead::line : LineRead::end;
        any = true;
        if (c == '\n') return LineRead::line;
        if (text_ended) {
            if (++skipped > skip_limit) return LineRead::too_long;
        } else if (c == '\r' || c == '\0') {
            text_ended = true;
        } else {
            text += traits::to_char_type(c);
            if (text.size() > limit) return LineRead::too_long;
        }
    }
}

}  // namespace

void KyvCLIClientConfigurationProperties::record_error(std::int32_t code, std::wstring message, std::wstring location,
                                                       bool only_if_none) {
    if (only_if_none && error_.code > 0) return;
    error_ = {code, std::move(message), std::move(location)};
}

std::wstring KyvCLIClientConfigurationProperties::error_text() const {
    return ivra::format_printf(L"%ls: [%03u] %ls\n", error_.location, static_cast<unsigned>(error_.code),
                               error_.message);
}

bool KyvCLIClientConfigurationProperties::set_common_key(const std::wstring& key,
                                                         std::span<const std::wstring> values) {
    if (key.empty()) throw refusal(config_error::empty_key);
    const ConfigKey* entry = find_common_key(key);
    if (entry == nullptr) return false;
    apply(keys, *entry, values);
    return true;
}

void KyvCLIClientConfigurationProperties::validate() {
    if (keys.acceptable_crypt_method.values.empty())
        fill_defaults(keys.acceptable_crypt_method, {L"AES256/GCM", L"AES256/CTR/VMAC", L"AES256/CBC", L"AES128/CBC"});
    if (keys.acceptable_digest_method.values.empty())
        fill_defaults(keys.acceptable_digest_method, {L"XXH3", L"SHA256", L"SHA160"});
    if (keys.transport_char_encoding.is_unset()) fill_defaults(keys.transport_char_encoding, {L"UTF8"});
    if (error_.code > 0) return;
    if (keys.max_content_block_size.value < keys.init_content_block_size.value) {
        record_error(config_error::bad_value, L"InitContentBlockSize is over MaxContentBlockSize.", L"-", true);
        return;
    }
    if (keys.max_header_block_size.value < keys.init_header_block_size.value)
        record_error(config_error::bad_value, L"InitHeaderBlockSize is over MaxHeaderBlockSize.", L"-", true);
}

void KyvCLIClientConfigurationProperties::load_config_file(const std::wstring& path, bool include_from_cwd,
                                                           bool must_exist) {
    config_path = path;
    include_conf_from_cwd = include_from_cwd;
    keys.acceptable_crypt_method.values_given = false;
    keys.acceptable_digest_method.values_given = false;
    keys.transport_char_encoding.values_given = false;
    keys.identity_file.values_given = false;
    keys.deep_disk_benchmark_block_sizes.values_given = false;
    parse_config(path, must_exist, false);
}

void KyvCLIClientConfigurationProperties::apply_config_option(const std::wstring& text) {
    const auto failed = [&](std::int32_t code) {
        record_error(code, ivra::format_printf(L"Configuration parse error by --config-option : %ls", text), L"-");
    };
    try {
        parse_key_line(ivra::string::to_host_bytes(text), false);
    } catch (const KyvCLIPropertyException& e) {
        failed(e.code());
    } catch (const ivra::IvraException& e) {
        failed(config_error::other);
    } catch (const std::exception& e) {
        ivra::log_info_always(L"_kyv::_cli::_common::prop::KyvCLIClientConfigurationProperties",
                              L"Unexpected std::exception was caught.%hs", e.what());
        failed(config_error::other);
    } catch (...) {
        ivra::log_info_always(L"_kyv::_cli::_common::prop::KyvCLIClientConfigurationProperties",
                              L"Unexpected something as exception was caught.");
        failed(config_error::other);
    }
}

std::wstring KyvCLIClientConfigurationProperties::resolve_include(const std::wstring& path) const {
    namespace fs = std::filesystem;
    if (path.starts_with(L'/')) return path;
    if (path.starts_with(L'~')) {
        const std::wstring home = home_directory();
        if (home.empty()) throw ivra::IvraIllegalStateException(owner, L"The home directory is not known.");
        std::wstring_view child = std::wstring_view(path).substr(1);
        while (child.starts_with(L'/')) child.remove_prefix(1);
        return home + (home.ends_with(L'/') ? L"" : L"/") + std::wstring(child);
    }
    if (include_conf_from_cwd) return path;
    if (config_path.empty()) throw ivra::IvraIllegalStateException(owner, L"No configuration file was loaded.");
    const fs::path parent = fs::path(ivra::text::to_system(config_path)).parent_path();
    if (parent.empty())
        throw ivra::IvraIllegalArgumentException(owner, L"The configuration file has no parent folder.");
    std::wstring_view child = path;
    if (child.starts_with(L"./")) child.remove_prefix(2);
    return ivra::text::from_system(parent.string()) + L"/" + std::wstring(child);
}

void KyvCLIClientConfigurationProperties::parse_config(const std::wstring& given, bool must_exist, bool include_mode) {
    namespace fs = std::filesystem;
    const std::wstring path = include_mode ? resolve_include(given) : given;
    const fs::path file(ivra::text::to_system(path));
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (must_exist && error_.code <= 0)
            record_error(config_error::file_missing,
                         ivra::format_printf(L"Specified config file does not exist.: %ls", path), path);
        else
            ivra::log_debug(owner, L"parse_config skipped [file_not_found] (%ls).", path);
        return;
    }
    std::ifstream in;
    if (!fs::is_directory(file, ec)) in.open(file, std::ios::binary);
    if (!in.is_open()) {
        record_error(config_error::file_unreadable, ivra::format_printf(L"Could not open config file : %ls", path),
                     path);
        return;
    }
    const auto stop = [&](std::int32_t code, std::wstring message) { record_error(code, std::move(message), path); };
    std::string text;
    for (int number = 1;; ++number) {
        const LineRead read = read_bounded_line(*in.rdbuf(), text, max_line_bytes);
        if (read == LineRead::end) break;
        if (read == LineRead::too_long)
            return stop(config_error::line_too_long,
                        ivra::format_printf(L"Exceed length in line %d : %hs", number, text));
        if (text.empty()) continue;
        std::string kept;
        char quote = 0;
        for (char c : text) {
            if (quote == 0 && (c == '\'' || c == '"'))
                quote = c;
            else if (quote != 0 && c == quote)
                quote = 0;
            else if (c == '#' && quote != 0)
                return stop(config_error::open_quote_comment,
                            ivra::format_printf(L"Quote string is not completed in line %d : %hs", number, text));
            else if (c == '#')
                break;
            kept += c;
        }
        if (kept.empty()) continue;
        ivra::log_debug(owner, L"parse_config line %d : %hs (%d chars)", number, kept, static_cast<int>(kept.size()));
        try {
            parse_key_line(kept, include_mode);
        } catch (const KyvCLIPropertyException& e) {
            return stop(e.code(),
                        ivra::format_printf(L"Configuration file parse error in line %d : %hs", number, text));
        } catch (const ivra::IvraException&) {
            return stop(config_error::other,
                        ivra::format_printf(L"Configuration file parse error in line %d : %hs", number, text));
        }
    }
    in.close();
    validate();
}

void KyvCLIClientConfigurationProperties::parse_key_line(std::string bytes, bool include_mode) {
    char quote = 0;
    for (char& c : bytes) {
        if (quote == 0) {
            if (c == '\'' || c == '"') quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '\'' || c == '"') {
            throw refusal(config_error::mixed_quotes);
        } else if (c == ' ') {
            c = '#';
        }
    }
    auto words = tokens(ivra::string::from_host_bytes(bytes), L" \t'\"");
    if (words.empty()) throw refusal(config_error::no_key);
    if (words.size() > 1 + max_values) throw refusal(config_error::too_many_values);
    const std::wstring key = words[0];
    std::vector<std::wstring> values(words.begin() + 1, words.end());
    for (auto& v : values)
        for (auto& c : v)
            if (c == L'#') c = L' ';
    if (!include_mode)
        set_key(key, values);
    else if (!set_common_key(key, values))
        throw refusal(config_error::unknown_key);
}

void KyvCLIClientConfigurationProperties::include(std::span<const std::wstring> values) {
    parse_config(one_value(values), true, true);
}

std::wstring KyvCLIClientConfigurationProperties::print_common_keys(int level) const {
    std::wstring out;
    if (level < 1) return out;
    for (const auto& key : common_config_keys())
        if (key.level > 0 && key.level <= level) out += report_line(keys, key);
    return out;
}

std::vector<std::wstring> KyvCLIClientConfigurationProperties::list_key_names() {
    return {L"RequireServerCertificateSecurity",
            L"RejectFallbackServerCertificateSecurity",
            L"IgnoreCertificateCNInvalid",
            L"IgnoreCertificateDateInvalid",
            L"IgnoreUnknownCA",
            L"IgnoreRevocation",
            L"CACertificateFile",
            L"CARevocationFile",
            L"OCSPRevocationEnabled",
            L"StrictHostKeyChecking",
            L"LocalPasswordAuthentication",
            L"PAMAuthentication",
            L"PubkeyAuthentication",
            L"WinLogonUserAuthentication",
            L"IdentitySearchDir",
            L"IdentityFile",
            L"AcceptableCryptMethod",
            L"AcceptableDigestMethod",
            L"TransportCharEncoding",
            L"CompressLevel",
            L"HeaderCompress",
            L"ContentCompress",
            L"MaxReceiveFileSize",
            L"MaxSendFileSize",
            L"MaxRequestFileEntryAtOnce",
            L"MaxBufferSize",
            L"MaxReceiveRate",
            L"MaxSendRate",
            L"MaxConnectionReceiveRate",
            L"MaxConnectionSendRate",
            L"InitHeaderBlockSize",
            L"InitContentBlockSize",
            L"MaxHeaderBlockSize",
            L"MaxContentBlockSize",
            L"FileLock",
            L"FileLockTrials",
            L"FileLockTrialInterval",
            L"TransportTimeout",
            L"DiagnosticLog",
            L"ApplicationStatLog",
            L"TransportStatLog",
            L"WSSIgnoreCertificateCNInvalid",
            L"WSSIgnoreCertificateDateInvalid",
            L"WSSIgnoreUnknownCA",
            L"WSSIgnoreRevocation",
            L"WSSCACertificateFile",
            L"WSSOptions",
            L"WSSCipherSuites",
            L"WSSCipherList"};
}

std::wstring system_directory() {
    return ivra::text::from_system(ivra::platform::system_directory());
}

std::wstring home_directory() {
    return ivra::text::from_system(ivra::platform::home_directory());
}

std::wstring system_config_path(std::wstring_view program) {
    return system_directory() + L"/" + std::wstring(program) + L".conf";
}

std::wstring user_config_path(std::wstring_view program) {
    const std::wstring home = home_directory();
    return home.empty() ? std::wstring() : home + L"/_kyv/" + std::wstring(program) + L".conf";
}

void load_configuration(KyvCLIClientConfigurationProperties& config, std::wstring_view program,
                        const std::wstring* config_file, std::span<const std::wstring> config_options,
                        bool include_conf_from_cwd) {
    config.load_config_file(system_config_path(program), include_conf_from_cwd, false);
    const std::wstring user = user_config_path(program);
    if (!user.empty()) config.load_config_file(user, include_conf_from_cwd, false);
    if (config_file != nullptr) config.load_config_file(*config_file, include_conf_from_cwd, true);
    for (const auto& option : config_options) config.apply_config_option(option);
    config.validate();
}

}  // namespace kyv
