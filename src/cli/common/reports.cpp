#include "cli/common/reports.h"

#include <unistd.h>
#include <zlib.h>

#include <cryptopp/config_ver.h>
#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <xxhash.h>
#include <algorithm>
#include <boost/version.hpp>
#include <cstdio>
#include <fstream>
#include <set>

#include "cli/common/cipher_hardware.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/structured_setting.h"
#include "platform/host.h"
#include "platform/terminal.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::KyvCLIUtility {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIUtility";
constexpr char transport_library_version[] = "2.0.0.91_25";
constexpr wchar_t websocket_api_version[] = L"0.0.1.36";
constexpr wchar_t not_detected[] = L"(not detected)";

struct Installation {
    std::wstring default_command_path;
    std::wstring prefix;
    std::wstring command_location;
};
Installation& installation() {
    static Installation value;
    return value;
}

// "KEY : VALUE" lines of a /proc file.
std::vector<std::pair<std::string, std::string>> proc_fields(const char* file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto trim = [](const std::string& s) {
            const std::size_t a = s.find_first_not_of(" \t");
            if (a == std::string::npos) return std::string();
            return s.substr(a, s.find_last_not_of(" \t") - a + 1);
        };
        out.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

std::wstring on_off(bool on) {
    return on ? L"ON" : L"OFF";
}

}  // namespace

void print(std::wstring_view text) {
    std::fputs(ivra::text::to_utf8(text).c_str(), stdout);
}

std::wstring section_header(std::wstring_view title) {
    std::wstring header = L"-- [" + std::wstring(title) + L"] ";
    if (header.size() < 76) header.append(76 - header.size(), L'-');
    return header;
}

std::wstring closing_rule() {
    return std::wstring(76, L'-');
}

std::wstring version_text(int verbosity, const ProgramIdentity& program, bool compact) {
    std::string websocket_version = lws_get_library_version();
    websocket_version.resize(std::min<std::size_t>(websocket_version.size(), 63));
    std::wstring text =
        ivra::format_printf(L"%ls %ls / %ls (Zulk2 %hs WSAPI %ls WS %hs)", program.description, program.version,
                            program.platform, transport_library_version, websocket_api_version, websocket_version);
    const Installation& i = installation();
    if (!i.prefix.empty()) {
        text += L"\nInstalled prefix : " + i.prefix + L" (" + prefixed_path(i.default_command_path) + L")";
    } else if (!i.command_location.empty() && !i.default_command_path.empty() &&
               !ivra::text::iequals_ascii(i.command_location, i.default_command_path)) {
        text += L"\nCommand placed at : " + i.command_location;
    }
    if (verbosity > 1) {
        if (!compact) text += L"\n";
        text += L"\n" + section_header(L"Linked Libraries") + L"\n";
        text +=
            ivra::format_printf(L"boost %hs\ncryptopp %u\nxxhash %u.%u.%u\nzlib %hs\n%hs", BOOST_LIB_VERSION,
                                static_cast<unsigned>(CRYPTOPP_VERSION), static_cast<unsigned>(XXH_VERSION_MAJOR),
                                static_cast<unsigned>(XXH_VERSION_MINOR), static_cast<unsigned>(XXH_VERSION_RELEASE),
                                zlibVersion(), OpenSSL_version(OPENSSL_VERSION));
    }
    return text;
}

void print_version_text(int verbosity, const ProgramIdentity& program, bool no_separator) {
    std::wstring text = version_text(verbosity, program, false);
    if (!no_separator && verbosity > 1) text += L"\n" + closing_rule();
    print(text + L"\n");
}

void print_version(const KyvCLIClientCommandProperties& options, const ProgramIdentity& program) {
    const bool no_separator = !options.is_version_only() && options.run_host_benchmark.value <= 0;
    print_version_text(options.version_count, program, no_separator);
}

void init_prefix(std::wstring_view default_command_path) {
    ivra::log_debug(owner, L"init_prefix def_cmd_path %ls ...", default_command_path);
    if (default_command_path.empty()) {
        ivra::log_debug(owner, L"init_prefix skipped [default_path_empty].");
        return;
    }
    Installation& i = installation();
    i.default_command_path = default_command_path;
    i.prefix.clear();
    i.command_location.clear();
    ivra::log_debug(owner, L"init_prefix done (%ls, %ls).", i.prefix, i.default_command_path);
}

std::wstring prefixed_path(std::wstring_view path) {
    const std::wstring& prefix = installation().prefix;
    if (!prefix.empty() && path.starts_with(L'/')) return prefix + std::wstring(path);
    return std::wstring(path);
}

std::wstring config_test_text(const KyvCLIClientCommandProperties& options,
                              const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                              std::wstring_view diagnostic_log) {
    const int level = options.config_test_count;
    std::wstring out;
    if (level <= 0) return out;
    out += version_text(options.version_count, program, false) + L"\n";
    if (options.version_count < 2) out += L"\n";
    if (options.system_info.value > 0)
        out += system_information_text(options.system_info.value, L"") + closing_rule() + L"\n";
    out += options.print_options(diagnostic_log, L"stat-log-file");
    out += section_header(L"Configuration Parameters") + L"\n";
    out += configuration.print_text(level);
    out += environment_variables_text(level);
    out += closing_rule() + L"\n";
    if (level <= 1) out += L"\nPlease type '--config-test --config-test ...' for more details.\n";
    if (options.run_host_benchmark.value > 0) {
        if (level > 1) out += L"\n";
        out += L"'--run-host-benchmark' was ignored since using '--config-test'.\n";
    }
    return out;
}

void print_config_test(const KyvCLIClientCommandProperties& options,
                       const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                       std::wstring_view diagnostic_log) {
    print(config_test_text(options, configuration, program, diagnostic_log));
}

std::wstring query_cpu_name() {
    std::wstring out;
    for (const auto& [key, value] : proc_fields("/proc/cpuinfo")) {
        if (key != "model name") continue;
        if (!out.empty()) out += L"\n";
        out += ivra::text::from_utf8(value);
    }
    return out;
}

std::wstring lines_containing(std::wstring_view text, std::wstring_view word) {
    std::wstring out;
    for (const auto& line : split_every(text, L'\n')) {
        if (line.find(word) == std::wstring::npos) continue;
        if (!out.empty()) out += L"\n";
        out += line;
    }
    return out;
}

std::wstring cpu_information() {
    const std::wstring names = query_cpu_name();
    std::wstring name = trim_blanks(names.substr(0, names.find_first_of(L"\r\n")));
    if (name.empty()) name = not_detected;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    for (const auto& [key, value] : proc_fields("/proc/cpuinfo")) {
        if (key == "physical id")
            physical = value;
        else if (key == "core id")
            cores.emplace(physical, value);
    }
    return ivra::format_printf(L"CPU     : %ls, physical %zu / logical %ld\n", name, cores.size(),
                               ivra::platform::online_processors());
}

std::wstring cipher_acceleration_information() {
    const CipherHardware hw = detect_cipher_hardware();
    std::wstring out = hw.arm ? L"AES/SHA : " : L"AES     : ";
    out += build_architecture();
    if (hw.x86)
        out += L" AES-NI " + on_off(hw.aes_ni);
    else if (hw.arm)
        out += L" ARM-AES " + on_off(hw.arm_aes) + L" ARM-SHA2/3/512 " + on_off(hw.arm_sha2) + L"/" +
               on_off(hw.arm_sha3) + L"/" + on_off(hw.arm_sha512);
    else
        out += L"(hardware acceleration not detected)";
    return out + L"\n";
}

std::wstring memory_information() {
    for (const auto& [key, value] : proc_fields("/proc/meminfo")) {
        if (key != "MemTotal") continue;
        const std::size_t digits = value.find_first_not_of("0123456789");
        const std::string kb = value.substr(0, digits);
        if (!kb.empty()) return L"RAM     : " + ivra::text::from_utf8(kb) + L"kB\n";
    }
    return L"RAM     : " + std::wstring(not_detected) + L"\n";
}

std::wstring os_information() {
    std::wstring out = L"OS      : ";
    if (const auto kernel = ivra::platform::kernel_name())
        out += ivra::text::from_utf8(kernel->name) + L" " + ivra::text::from_utf8(kernel->release);
    else
        out += L"Linux";
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string name = line.substr(12);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (!name.empty()) out += L" (" + ivra::text::from_utf8(name) + L")";
    }
    return out + L"\n";
}

std::wstring host_information() {
    std::string name = ivra::platform::host_name();
    name = name.substr(0, name.find('.'));
    if (name.empty()) return L"Host    : (not detected)\n";
    return L"Host    : " + ivra::text::from_utf8(name) + L"\n";
}

std::wstring system_information_text(int /*verbosity*/, std::wstring_view trailer) {
    return section_header(L"System Information") + L"\n" + cpu_information() + cipher_acceleration_information() +
           memory_information() + os_information() + host_information() + std::wstring(trailer);
}

void print_system_information(int verbosity, bool compact) {
    if (verbosity <= 0) return;
    const std::wstring text = system_information_text(verbosity, L"");
    if (compact)
        print(text);
    else
        print(text + closing_rule() + L"\n");
}

std::wstring name_list_text(std::span<const std::wstring> names, int console_width) {
    const std::size_t width = console_width > 0 ? static_cast<std::size_t>(console_width - 1) : 0;
    std::size_t cell = 0;
    for (const auto& n : names) cell = std::max(cell, n.size());
    ++cell;
    std::vector<std::wstring> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::wstring out;
    if (width > 0 && 2 * cell <= width) {
        const std::size_t per_row = width / cell;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            out += sorted[i] + std::wstring(cell - sorted[i].size(), L' ');
            if ((i + 1) % per_row == 0) out += L"\n";
        }
    } else {
        for (const auto& n : sorted) out += n + L"\n";
    }
    return out;
}

std::wstring name_list_text(std::span<const std::wstring> names) {
    return name_list_text(names, ivra::platform::terminal_columns(STDOUT_FILENO));
}

void print_name_list(std::span<const std::wstring> names) {
    print(name_list_text(names) + L"\n");
}

}  // namespace kyv::KyvCLIUtility
