/*
 * Scans argv one option per call, keeping its place in a GetoptState between calls. getopt_long_w
 * starts a new argument when nextchar is empty and hands it to read_long or, one letter at a time,
 * to read_short. optind moves on once an argument is used up, so a caller repeats the call until
 * it returns -1 and then finds the operands from optind on.
 */
#include "cli/common/getopt.h"

#include <cwchar>
#include <string_view>

namespace kyv {

GetoptState& getopt_state() noexcept {
    // The instance lives as long as the process, so a second scan must first reset optind and
    // nextchar.
    static GetoptState state;
    return state;
}

namespace {

constexpr std::int32_t unknown_option = 63;
constexpr std::int32_t missing_value = 58;

std::int32_t read_short(std::int32_t argc, wchar_t* const* argv, const wchar_t* shortopts, GetoptState& s) {
    const wchar_t c = *s.nextchar++;
    s.optopt = static_cast<std::int32_t>(c);  // NOLINT(bugprone-signed-char-misuse): wchar_t is 32 bits wide here
    const wchar_t* spec = std::wcschr(shortopts, c);
    // wcschr also finds the terminating null, hence the separate test for it.
    if (spec == nullptr || c == L'\0') {
        if (*s.nextchar == L'\0') ++s.optind;
        return unknown_option;
    }
    if (spec[1] == L':') {
        // The value must be an argument of its own: "-T 5" is read, "-T5" is a missing value.
        if (*s.nextchar != L'\0') return missing_value;  // a value-taking letter inside a cluster
        ++s.optind;
        if (s.optind >= argc) return missing_value;
        s.optarg = argv[s.optind++];
        s.nextchar = L"";
        return c;
    }
    s.optarg = nullptr;
    if (*s.nextchar == L'\0') ++s.optind;
    return c;
}

std::int32_t read_long(std::int32_t argc, wchar_t* const* argv, const option* longopts, std::int32_t* longindex,
                       GetoptState& s) {
    const std::wstring_view arg = argv[s.optind] + 2;
    ++s.optind;
    if (arg.empty()) return -1;
    const std::size_t eq = arg.find(L'=');
    const std::wstring_view name = arg.substr(0, eq);
    const wchar_t* value = eq == std::wstring_view::npos ? nullptr : arg.data() + eq + 1;
    for (std::int32_t i = 0; longopts != nullptr && longopts[i].name != nullptr; ++i) {
        const option& o = longopts[i];
        if (name != o.name) continue;
        if (o.has_arg == required_argument || o.has_arg == optional_argument) {
            // An optional value is also taken from the next argument, unlike in GNU getopt_long.
            // "--name=" gives an empty value, not null. optind moves even at the end of argv, so
            // it may reach argc + 1.
            if (value == nullptr) {
                value = s.optind < argc ? argv[s.optind] : nullptr;
                ++s.optind;
            }
            s.optarg = value;
            if (o.has_arg == required_argument && value == nullptr) return missing_value;
        } else {
            s.optarg = nullptr;
        }
        if (longindex != nullptr) *longindex = i;
        if (o.flag != nullptr) {
            *o.flag = o.val;
            return 0;
        }
        return o.val;
    }
    return unknown_option;
}

}  // namespace

std::int32_t getopt_long_w(std::int32_t argc, wchar_t* const* argv, const wchar_t* shortopts, const option* longopts,
                           std::int32_t* longindex, GetoptState& s) {
    if (*s.nextchar == L'\0') {
        if (s.optind >= argc || argv[s.optind][0] != L'-') {
            s.nextchar = L"";
            return -1;
        }
        const wchar_t* arg = argv[s.optind];
        if (arg[1] == L'\0') return -1;  // a lone "-" is the first operand
        if (arg[1] == L'-') {
            s.nextchar = L"";
            return read_long(argc, argv, longopts, longindex, s);
        }
        s.nextchar = arg + 1;
    }
    return read_short(argc, argv, shortopts, s);
}

}  // namespace kyv
