// Readers of literal IP addresses at the start of a host text, for the host parts of connection targets.
#pragma once

#include <string>
#include <string_view>

namespace kyv::KyvtUtility {

// A dotted IPv4 literal at the start of `text`: four groups of at most three digits, each below 256 (an empty group
// counts as 0), the address at most 15 characters. On success `address` takes the literal and `rest` what follows
// it; otherwise `rest` takes the whole text and `address` is untouched.
bool split_ipv4_address(std::wstring_view text, std::wstring& address, std::wstring& rest);

// "[" ADDRESS "]" at the start of `text`, ADDRESS being 2 to 39 characters of ":"-separated groups of at most four
// hexadecimal digits. On success `address` takes the text between the brackets and `rest` the text after "]" less
// one leading ":"; otherwise `rest` takes the whole text.
bool split_bracketed_ipv6_address(std::wstring_view text, std::wstring& address, std::wstring& rest);

}  // namespace kyv::KyvtUtility
