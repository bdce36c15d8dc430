// The command-line scanner of every client program: long options (--name, --name=value, --name value) and
// clusters of one-letter options (-abc, -T value). It never prints and never reorders: scanning stops at the first
// argument that is not an option. Errors are results: '?' for an unknown option, ':' for a missing value.
#pragma once

#include <cstdint>
#include <string>

namespace kyv {

struct option {
    const wchar_t* name = nullptr;  // without the leading dashes; nullptr ends the table
    std::int32_t has_arg = 0;       // no_argument, required_argument, optional_argument
    std::int32_t* flag = nullptr;   // where val is stored instead of being returned
    std::int32_t val = 0;
};

inline constexpr std::int32_t no_argument = 0;
inline constexpr std::int32_t required_argument = 1;
inline constexpr std::int32_t optional_argument = 2;

// Scanner state. The process-wide instance serves the programs; a test passes its own.
struct GetoptState {
    std::int32_t optind = 1;          // index of the next argument to examine
    const wchar_t* optarg = nullptr;  // value of the option just returned
    std::int32_t optopt = 0;          // the last one-letter option examined
    const wchar_t* nextchar = L"";    // rest of the current one-letter cluster
};
GetoptState& getopt_state() noexcept;

// Returns -1 at the end of the options (optind is then the first operand), the letter or val of an option, 0 for
// an option stored through its flag, 63 for an unknown option and 58 for a missing value. `longindex` is set for a
// recognised long option only.
std::int32_t getopt_long_w(std::int32_t argc, wchar_t* const* argv, const wchar_t* shortopts, const option* longopts,
                           std::int32_t* longindex, GetoptState& state = getopt_state());

}  // namespace kyv
