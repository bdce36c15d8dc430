// Names given with the wildcards "*" (any run of characters) and "?" (any one character), matched as anchored
// regular expressions. Matching works on characters, not on bytes, so "?" is one character in any encoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kyv {

// A compiled regular expression (default syntax); copies share it.
class CompiledPattern {
  public:
    CompiledPattern() = default;
    // An expression that does not compile: IvraIllegalArgumentException with the compiler's text.
    static CompiledPattern compile(std::wstring_view expression);
    bool valid() const noexcept { return impl_ != nullptr; }
    // Whole-string match; a pattern that holds no expression matches nothing.
    bool matches(std::wstring_view text) const;
    const std::wstring& expression() const noexcept;

  private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

bool has_wildcard(std::wstring_view text) noexcept;
// "*.txt" as "^.*\.txt$": regular-expression characters are escaped, "\[" and "\]" give literal brackets, other
// brackets keep their meaning, "*" becomes ".*" and "?" becomes ".".
std::wstring wildcard_to_regex(std::wstring_view pattern);
// Whether the expression matches the whole text.
bool regex_match_wide(std::wstring_view text, const CompiledPattern& expression);

}  // namespace kyv
