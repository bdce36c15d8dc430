#include "hostile_mode.h"

#include <array>
#include <utility>

namespace kyv::test_server {

namespace {
constexpr std::array<std::pair<std::string_view, Hostility>, 9> words{{
    {"dotdot", Hostility::dotdot},
    {"absolute", Hostility::absolute},
    {"empty", Hostility::empty},
    {"dot", Hostility::dot},
    {"nul", Hostility::nul},
    {"through-link", Hostility::through_link},
    {"instead", Hostility::instead},
    {"walk-above", Hostility::walk_above},
    {"wider", Hostility::wider},
}};

// "d/" and "p" of "d/p" (the folder part keeps its "/"; empty for a name alone).
std::pair<std::wstring, std::wstring> split_last(std::wstring_view path) {
    const auto slash = path.rfind(L'/');
    if (slash == std::wstring_view::npos) return {{}, std::wstring(path)};
    return {std::wstring(path.substr(0, slash + 1)), std::wstring(path.substr(slash + 1))};
}
}  // namespace

std::optional<Hostility> hostility_named(std::string_view word) {
    for (const auto& [name, kind] : words) {
        if (name == word) return kind;
    }
    return std::nullopt;
}

std::wstring hostile_name(Hostility kind, std::wstring_view path) {
    const auto [folder, name] = split_last(path);
    switch (kind) {
        case Hostility::dotdot:
            return L"../" + std::wstring(path);
        case Hostility::absolute:
            return L"/elsewhere/" + std::wstring(path.starts_with(L"./") ? path.substr(2) : path);
        case Hostility::empty:
            return {};
        case Hostility::dot:
            return L".";
        case Hostility::nul:
            return std::wstring(path) + L'\0' + L"x";
        case Hostility::through_link:
            return folder + L"evil/" + name;
        case Hostility::instead:
            return folder + L"precious.txt";
        default:
            return std::wstring(path);
    }
}

std::wstring hostile_source(Hostility kind, std::wstring_view source) {
    std::wstring_view trimmed = source;
    while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.remove_suffix(1);
    const auto [folder, name] = split_last(trimmed);
    switch (kind) {
        case Hostility::walk_above:
            return folder.empty() ? L"." : folder.substr(0, folder.size() - 1);
        case Hostility::wider:
            return folder + L"*";
        default:
            return std::wstring(source);
    }
}

}  // namespace kyv::test_server
