#include "auth/identity_files.h"

#include <cwctype>
#include <filesystem>

#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::auth {

namespace {

constexpr const wchar_t* owner = L"_kyv::auth::KyvsaKeyFileFinder";

bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

bool accepted_name(std::wstring_view name, const IdentityFileSearch& s) {
    if (s.local_user.empty()) {
        return s.extension.empty() || (name.size() >= s.extension.size() &&
                                       iequal(name.substr(name.size() - s.extension.size()), s.extension));
    }
    std::wstring wanted = s.local_user;
    if (!s.extension.empty() && s.extension.front() != L'.') wanted += L'.';
    return iequal(name, wanted + s.extension);
}

bool is_file(const std::wstring& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(ivra::text::to_system(path), ec);
}

}  // namespace

std::optional<std::wstring> expand_identity_path(std::wstring_view path, const IdentityFileSearch& s) {
    if (s.home.empty() || s.local_user.empty() || s.remote_user.empty()) {
        ivra::log_debug(owner, L"expand_private_key_file_tokens aborted [illegal_arg_exception, some_arg_empty].");
        return std::nullopt;
    }
    std::wstring_view in = path;
    std::wstring out;
    if (in.starts_with(L'~')) {
        out = s.home;
        in.remove_prefix(1);
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != L'%' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        switch (in[i + 1]) {
            case L'd':
                out += s.home;
                break;
            case L'i':
                out += L"4294967295";
                break;
            case L'r':
                out += s.remote_user;
                break;
            case L'u':
                out += s.local_user;
                break;
            case L'%':
                out += L'%';
                break;
            default:
                out += in[i];
                continue;
        }
        ++i;
    }
    if (out.empty() || out.front() != L'/') {
        ivra::log_debug(owner, L"expand_relative_or_check_absolute aborted [illegal_arg_exception].");
        return std::nullopt;
    }
    return out;
}

std::vector<std::wstring> find_identity_files(const IdentityFileSearch& s) {
    std::vector<std::wstring> found;
    if (!s.key_directory.empty()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(ivra::text::to_system(s.key_directory), ec)) {
            std::wstring name = ivra::text::from_utf8(entry.path().filename().string());
            if (accepted_name(name, s)) found.push_back(s.key_directory + L"/" + name);
        }
    }
    std::optional<std::wstring> selector;
    if (!s.selector.empty()) {
        selector = expand_identity_path(s.selector, s);
        if (!selector) return found;  // a selector that cannot be expanded selects nothing
    }
    for (const std::wstring& path : s.identity_files) {
        std::optional<std::wstring> expanded = expand_identity_path(path, s);
        if (!expanded) continue;
        if (selector && *expanded != *selector) continue;
        if (is_file(*expanded)) found.push_back(*expanded);
    }
    return found;
}

}  // namespace kyv::auth
