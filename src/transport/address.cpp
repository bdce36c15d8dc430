#include "transport/address.h"

namespace kyv::KyvtUtility {
namespace {

bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}
bool is_hex(wchar_t c) {
    return is_digit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

bool split_ipv4_address(std::wstring_view text, std::wstring& address, std::wstring& rest) {
    std::size_t pos = 0;
    int groups = 0;
    while (groups < 4) {
        std::size_t end = text.find(L'.', pos);
        const bool last = end == std::wstring_view::npos;
        if (last) end = text.size();
        const std::wstring_view group = text.substr(pos, end - pos);
        if (group.size() > 3) break;
        int value = 0;
        bool digits = true;
        for (wchar_t c : group) {
            if (!is_digit(c))
                digits = false;
            else
                value = value * 10 + (c - L'0');
        }
        if (!digits || value > 255) break;
        ++groups;
        pos = last ? end : end + 1;  // a '.' that ends a group belongs to the address
        if (last) break;
    }
    if (groups == 4 && pos <= 15) {
        address.assign(text.substr(0, pos));
        rest.assign(text.substr(pos));
        return true;
    }
    rest.assign(text);
    return false;
}

bool split_bracketed_ipv6_address(std::wstring_view text, std::wstring& address, std::wstring& rest) {
    const std::size_t close = text.find(L']');
    if (!text.starts_with(L'[') || close == std::wstring_view::npos) {
        rest.assign(text);
        return false;
    }
    const std::wstring_view inner = text.substr(1, close - 1);
    bool valid = inner.size() >= 2 && inner.size() <= 39;
    std::size_t group = 0;
    for (wchar_t c : inner) {
        if (!valid) break;
        if (c == L':')
            group = 0;
        else if (!is_hex(c) || ++group > 4)
            valid = false;
    }
    if (!valid) {
        rest.assign(text);
        return false;
    }
    address.assign(inner);
    std::wstring_view after = text.substr(close + 1);
    if (after.starts_with(L':')) after.remove_prefix(1);
    rest.assign(after);
    return true;
}

}  // namespace kyv::KyvtUtility
