// Hexadecimal fixtures for the protocol structure tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace kyv::proto::testing {

// "13190000 F1000010" -> bytes; blanks are ignored.
inline ivra::Bytes hex(std::string_view text) {
    ivra::Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline ivra::Bytes text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace kyv::proto::testing
