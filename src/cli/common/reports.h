// The informational answers of every client program: --version, --config-test, --system-info and
// --show-config-options, and the installation prefix in front of absolute configuration paths. Each text is built
// as wide text and printed on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyv {

class KyvCLIClientCommandProperties;
class KyvCLIClientConfigurationProperties;

// What a program says about itself.
struct ProgramIdentity {
    std::wstring description;  // "ksync client (ksync)"
    std::wstring version;      // "1.5.5_28"
    std::wstring platform = L"Linux";
};

namespace KyvCLIUtility {

// "-- [" TITLE "] " padded with "-" to 76 characters, and the closing rule of 76 "-"; neither ends in a newline.
std::wstring section_header(std::wstring_view title);
std::wstring closing_rule();

std::wstring version_text(int verbosity, const ProgramIdentity& program, bool compact);
void print_version_text(int verbosity, const ProgramIdentity& program, bool no_separator);
void print_version(const KyvCLIClientCommandProperties& options, const ProgramIdentity& program);

void init_prefix(std::wstring_view default_command_path);
std::wstring prefixed_path(std::wstring_view path);

void print_config_test(const KyvCLIClientCommandProperties& options,
                       const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                       std::wstring_view diagnostic_log);
std::wstring config_test_text(const KyvCLIClientCommandProperties& options,
                              const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                              std::wstring_view diagnostic_log);

std::wstring system_information_text(int verbosity, std::wstring_view trailer);
void print_system_information(int verbosity, bool compact);
std::wstring cpu_information();
std::wstring cipher_acceleration_information();
std::wstring memory_information();
std::wstring os_information();
std::wstring host_information();
// The processor's name as the system describes it, or an empty text.
std::wstring query_cpu_name();
std::wstring lines_containing(std::wstring_view text, std::wstring_view word);

// The names sorted and laid out in columns of the console's width (0: one name a line).
std::wstring name_list_text(std::span<const std::wstring> names, int console_width);
std::wstring name_list_text(std::span<const std::wstring> names);
void print_name_list(std::span<const std::wstring> names);

void print(std::wstring_view text);

}  // namespace KyvCLIUtility
}  // namespace kyv
