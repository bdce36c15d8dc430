#include "cli/common/path_operand.h"

#include <cstdio>

#include "runtime/exception.h"
#include "runtime/text.h"
#include "transport/address.h"

namespace kyv {
namespace {

constexpr wchar_t path_owner[] = L"TargetFilePath";
constexpr wchar_t list_owner[] = L"_kyv::_cli::_common::KyvUnicastPathList";

bool is_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}
bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}
bool is_name_char(wchar_t c) {
    return is_letter(c) || is_digit(c) || c == L'_' || c == L'-';
}

}  // namespace

bool is_host_name(std::wstring_view name) {
    if (name.empty()) return false;
    const std::size_t last_dot = name.rfind(L'.');
    if (last_dot == std::wstring_view::npos) {
        if (name.size() == 1) return is_digit(name[0]) || name[0] == L'_' || name[0] == L'-';
        for (wchar_t c : name)
            if (!is_name_char(c)) return false;
        return true;
    }
    for (wchar_t c : name.substr(0, last_dot))
        if (c != L'.' && !is_name_char(c)) return false;
    const std::wstring_view top = name.substr(last_dot + 1);
    if (top.size() < 2) return false;
    for (wchar_t c : top)
        if (!is_letter(c)) return false;
    return true;
}

TargetFilePath::TargetFilePath(std::wstring_view text, std::uint16_t fallback_port, bool allow_bare_host,
                               bool allow_user) {
    if (text.empty()) throw ivra::IvraIllegalArgumentException(path_owner);
    if (text.size() >= 6 && ivra::text::iequals_ascii(text.substr(0, 6), L"LOCAL:")) {
        local_specified = true;
        path = text.substr(6);
        return;
    }
    if (text.starts_with(L':')) {
        colon_specified = true;
        path = text.substr(1);
        return;
    }
    std::wstring remainder;
    bool accepted = allow_user && read_user(text, remainder);
    if (!accepted) accepted = read_host(text, allow_bare_host, remainder);
    if (accepted)
        read_port_and_path(remainder, fallback_port);
    else
        path = text;
}

// An "@" names a user only when it stands before the first "/" and the first ":", so that local paths such as
// "/data/a@b" or "srv:/a@b" are not taken apart at it.
bool TargetFilePath::read_user(std::wstring_view text, std::wstring& remainder) {
    const std::size_t at = text.find(L'@');
    if (at == std::wstring_view::npos || at > text.find_first_of(L"/:")) return false;
    const std::wstring_view after = text.substr(at + 1);
    TargetFilePath probe = *this;
    if (after.empty() || !probe.read_host(after, true, remainder))
        throw ivra::IvraIllegalArgumentException(path_owner,
                                                 L"The path includes a user name, but it dose not have a host name.");
    user = text.substr(0, at);
    host = probe.host;
    remote = true;
    return true;
}

bool TargetFilePath::read_host(std::wstring_view text, bool allow_bare_host, std::wstring& remainder) {
    remote = false;
    std::wstring address, rest;
    if (KyvtUtility::split_bracketed_ipv6_address(text, address, rest)) {
        host = address;
        remote = true;
        remainder = rest;
        return true;
    }
    const std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos && !allow_bare_host) return false;
    const std::wstring_view candidate = text.substr(0, colon);
    if (!KyvtUtility::split_ipv4_address(candidate, address, rest) && !is_host_name(candidate)) return false;
    remote = true;
    host = candidate;
    remainder = colon == std::wstring_view::npos ? std::wstring() : std::wstring(text.substr(colon + 1));
    return true;
}

void TargetFilePath::read_port_and_path(std::wstring_view remainder, std::uint16_t fallback_port) {
    const std::size_t colon = remainder.find(L':');
    const std::wstring_view port_text = remainder.substr(0, colon);
    bool numeric = port_text.size() <= 5;
    std::uint32_t value = 0;
    for (wchar_t c : port_text) {
        if (!is_digit(c))
            numeric = false;
        else
            value = value * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    if (!numeric) {
        port = fallback_port;
        path = remainder;
        return;
    }
    // Five digits can exceed the 16-bit port: refuse rather than wrap to another port.
    if (value > 65535) throw ivra::IvraIllegalArgumentException(path_owner, L"The port number is over the range.");
    port = port_text.empty() ? fallback_port : static_cast<std::uint16_t>(value);
    path = colon == std::wstring_view::npos ? std::wstring() : std::wstring(remainder.substr(colon + 1));
}

void TargetFilePath::set_host_and_port(std::wstring_view new_host, std::uint16_t new_port, bool require_colon) {
    if (new_host.empty()) throw ivra::IvraIllegalArgumentException(path_owner);
    if (local_specified)
        throw ivra::IvraIllegalStateException(path_owner,
                                              L"The local specifier of 'LOCAL:' is specified, but trying to set a "
                                              L"host and a port of remote server.");
    if (remote || !host.empty()) {
        if (ivra::text::iequals_ascii(host, new_host) && port == new_port) return;
        throw ivra::IvraIllegalArgumentException(path_owner);
    }
    if (require_colon && !colon_specified)
        throw ivra::IvraIllegalStateException(path_owner, L"The remote specifier of ':' is required.");
    remote = true;
    host = new_host;
    port = new_port;
}

std::wstring TargetFilePath::print_text() const {
    std::wstring out = remote ? host + L":" + std::to_wstring(port) + L":" + path : L"LOCAL:" + path;
    const std::size_t slash = path.find_last_of(L"/\\");
    const std::wstring_view name =
        slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1);
    if (name.find_first_of(L"*?") != std::wstring_view::npos) out += L" <include Wildcard>";
    return out + L"\n";
}

void TargetFilePath::print() const {
    std::fputs(ivra::text::to_utf8(print_text()).c_str(), stdout);
}

TargetFilePath& KyvUnicastPathList::add_path(std::wstring_view text, std::uint16_t fallback_port,
                                             bool allow_bare_host) {
    auto entry = std::make_unique<TargetFilePath>(text, fallback_port, allow_bare_host, allow_user);
    if (allow_user && refuse_later_user && !entries_.empty() && !entry->user.empty())
        throw ivra::IvraIllegalArgumentException(path_owner,
                                                 L"A path specified after the first one cannot include a user name.");
    if (!entries_.empty()) {
        const TargetFilePath& head = *entries_.front();
        if (head.remote) {
            if (!entry->remote && !entry->colon_specified)
                throw ivra::IvraIllegalArgumentException(
                    list_owner, L"The first source entry is remote, but the new target is not remote.");
            entry->set_host_and_port(head.host, head.port, true);
        } else if (entry->remote || entry->colon_specified) {
            throw ivra::IvraIllegalArgumentException(
                list_owner, L"The first source entry is not remote, but the new target is remote.");
        }
    }
    entries_.push_back(std::move(entry));
    return *entries_.back();
}

void KyvUnicastPathList::set_host_and_port(std::wstring_view host, std::uint16_t port, bool require_colon) {
    for (auto& entry : entries_) entry->set_host_and_port(host, port, require_colon);
}

void KyvUnicastPathList::propagate_first_host() {
    if (entries_.empty() || !entries_.front()->remote) throw ivra::IvraIllegalStateException(list_owner);
    const std::wstring host = entries_.front()->host;
    const std::uint16_t port = entries_.front()->port;
    set_host_and_port(host, port, true);
}

void KyvUnicastPathList::set_port(std::uint16_t port) {
    for (auto& entry : entries_) {
        if (!entry->remote || entry->host.empty())
            throw ivra::IvraIllegalStateException(path_owner,
                                                  L"The path is not remote or dose not include a host name.");
        entry->port = port;
    }
}

TargetFilePath& KyvUnicastPathList::first() {
    if (entries_.empty()) throw ivra::IvraIllegalStateException(list_owner);
    return *entries_.front();
}

TargetFilePath& KyvUnicastPathList::next() {
    if (cursor_ == entries_.end()) throw ivra::IvraIllegalStateException(list_owner);
    return **cursor_++;
}

}  // namespace kyv
