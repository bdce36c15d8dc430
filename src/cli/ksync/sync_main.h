// The entry of ksync: the command line, the reports, the configuration, the library, the operands, the transfer
// properties, the run with its automatic reruns, and the exit code with its summary line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::ksync {

int sync_main(int argc, wchar_t** argv);

// Prints the reason's text (for a non-zero result) and returns the exit code: 1 usage and configuration, 2
// protocol version, 4 negotiation, 10 socket I/O, 23 some files not transferred, 255 anything else. `host` and
// `port` are those of the last connection attempt, for reason 0xB001; `missing` names the operands that were not
// found, for reason 0xA001.
int exit_code_of(std::uint8_t result, std::uint16_t reason, std::wstring_view host, std::uint16_t port,
                 std::wstring_view missing = {});
// The summary line of a non-zero exit code.
std::wstring summary_line(int code);
// exit_code_of, then the summary line on standard error.
int report_exit(std::uint8_t result, std::uint16_t reason, std::wstring_view missing = {});
[[noreturn]] void exit_with(std::uint8_t status);

}  // namespace kyv::ksync
