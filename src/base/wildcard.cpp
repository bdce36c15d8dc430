#include "base/wildcard.h"

#include <array>
#include <utility>

#include <boost/regex.hpp>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {

struct CompiledPattern::Impl {
    std::wstring expression;
    boost::wregex regex;
};

CompiledPattern CompiledPattern::compile(std::wstring_view expression) {
    CompiledPattern pattern;
    try {
        auto impl = std::make_shared<Impl>();
        impl->expression = std::wstring(expression);
        impl->regex.assign(impl->expression);
        pattern.impl_ = std::move(impl);
    } catch (const boost::regex_error& e) {
        throw ivra::IvraIllegalArgumentException(
            L"_kyv::util::KyvuRegex",
            L"The pattern is not valid: " + std::wstring(expression) + L" (" + ivra::text::from_utf8(e.what()) + L").");
    }
    return pattern;
}

bool CompiledPattern::matches(std::wstring_view text) const {
    if (!impl_) return false;
    return boost::regex_match(text.begin(), text.end(), impl_->regex);
}

const std::wstring& CompiledPattern::expression() const noexcept {
    static const std::wstring none;
    return impl_ ? impl_->expression : none;
}

bool has_wildcard(std::wstring_view text) noexcept {
    return text.find_first_of(L"*?") != std::wstring_view::npos;
}

std::wstring wildcard_to_regex(std::wstring_view pattern) {
    // Applied in this order, each to every occurrence; "![" and "!]" carry escaped brackets past the escaping.
    static constexpr std::array<std::pair<std::wstring_view, std::wstring_view>, 16> steps{{
        {L"\\[", L"!["},
        {L"\\]", L"!]"},
        {L"\\", L"\\\\"},
        {L".", L"\\."},
        {L"+", L"\\+"},
        {L"^", L"\\^"},
        {L"$", L"\\$"},
        {L"|", L"\\|"},
        {L"{", L"\\{"},
        {L"}", L"\\}"},
        {L"(", L"\\("},
        {L")", L"\\)"},
        {L"![", L"\\["},
        {L"!]", L"\\]"},
        {L"*", L".*"},
        {L"?", L"."},
    }};
    std::wstring text(pattern);
    for (const auto& [from, to] : steps) {
        std::wstring out;
        out.reserve(text.size());
        std::size_t at = 0;
        for (std::size_t hit; (hit = text.find(from, at)) != std::wstring::npos; at = hit + from.size()) {
            out.append(text, at, hit - at);
            out += to;
        }
        out.append(text, at);
        text = std::move(out);
    }
    return L"^" + text + L"$";
}

bool regex_match_wide(std::wstring_view text, const CompiledPattern& expression) {
    return expression.matches(text);
}

}  // namespace kyv
