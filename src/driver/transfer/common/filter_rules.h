// Include/exclude filter rules: the grammar of a rule text, its canonical form, the translation of its wildcard
// pattern into a regular expression, the ordered list with "clear" and first-match decisions, and rule files.
//
// A canonical rule is KEYWORD[,MODIFIERS] PATTERN, MODIFIERS being "!" (negate) and, on an exclude rule without a
// pattern, "H" (the tool's own files). Paths are matched in the form normalize_path_specifier gives: "/" and then
// the path's elements relative to the transfer root, "/" between them; a directory is matched with a trailing "/"
// by the directory-only rules (a pattern ending in "/"). In a pattern, "*" matches within one element, "**" across
// elements, "?" one character that is no separator, "[...]" a class; a pattern beginning with "/" is anchored at
// the root, any other matches at any depth. Matching is on characters and with case.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/shared_data.h"
#include "base/wildcard.h"

namespace kyv::driver::transfer::filter {

enum class FilterKind : std::uint8_t {
    exclude = 1,
    include = 2,
    merge = 3,
    dir_merge = 4,
    hide = 5,
    show = 6,
    protect = 7,
    risk = 8,
    clear = 9,
    exclude_from = 129,
    include_from = 130,
};

namespace modifier {
inline constexpr std::uint32_t negate = 0x1;
inline constexpr std::uint32_t tool_files = 0x2;
}  // namespace modifier

// Who asks: the sending side hiding what it finds, the receiving side selecting what it is asked for, and the
// synchronisation asking whether a destination-only entry may be deleted.
enum class FilterOp : std::uint8_t { hide = 1, select = 4, delete_protection = 7 };

// One rule. Copies share the compiled expression.
class KyvdTransferFileFilter : public NotSharedData<KyvdTransferFileFilter> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::filter::KyvdTransferFileFilter";

    // The canonical form of a rule text. Exclude mode (the "exclude" option, "exclude-from" lines) and include
    // mode ("include", "include-from") make a bare pattern a rule of their kind. Both modes, or a text that is no
    // rule: IvraIllegalArgumentException.
    static std::wstring parse_rule(std::wstring_view text, bool exclude_mode = false, bool include_mode = false);
    // "/" and the path without one leading "./" ("." and "" give "/").
    static std::wstring normalize_path_specifier(std::wstring_view path);

    // Loads a rule text (canonicalised first); a malformed one: IvraIllegalArgumentException, a pattern that forms
    // no valid expression: the same, with the compiler's text.
    explicit KyvdTransferFileFilter(std::wstring_view text);
    // A rule as the option exchange carries it: its kind byte, modifier bits and pattern. A kind of 0 or above 9,
    // or an "H" that no rule text could carry: IvraIllegalArgumentException.
    KyvdTransferFileFilter(std::uint8_t kind_byte, std::uint32_t modifier_bits, std::wstring_view pattern_text);

    // Whether this rule decides for a normalised path; when it does, it has set `accepted` or `rejected`.
    bool perform_filter(std::wstring_view path, bool is_dir, std::uint8_t op, bool& accepted, bool& rejected) const;
    // The same for an entry whose kind is unknown: a directory-only rule may keep it (reject it) but not give it up.
    bool perform_filter_unknown_kind(std::wstring_view path, std::uint8_t op, bool& accepted, bool& rejected) const;

    // KEYWORD, ",!" when negated, a blank and the pattern.
    std::wstring to_text() const;
    const std::wstring& expression() const { return regex.expression(); }

    FilterKind kind = FilterKind::exclude;
    std::uint32_t modifiers = 0;
    std::wstring pattern;
    bool invalid = false;
    CompiledPattern regex;  // holds no expression when the pattern is empty
    bool dir_only = false;

  private:
    enum class EntryKind { file, directory, unknown };
    // Checks the modifiers against the kind and the pattern, logs the rule and compiles its pattern.
    void finish_load();
    bool decide(std::wstring_view path, EntryKind entry, std::uint8_t op, bool& accepted, bool& rejected) const;
};

// The pattern's regular expression; sets `dir_only` when the pattern ends with "/".
std::wstring pattern_to_regex(std::wstring_view pattern, bool& dir_only);

// Rules in the order they were added.
class KyvdTransferFileFilterList {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::filter::KyvdTransferFileFilterList";

    virtual ~KyvdTransferFileFilterList() = default;

    void add(const KyvdTransferFileFilter& rule);
    // Marks every rule before the last "clear" rule invalid; called once after the last add.
    void fix();
    // First-match decision over the rules; true when a rule decided (and set one of the flags). Deletion
    // protection also keeps an entry that lies inside a directory which the rules keep, and lets a directory-only
    // rule keep the entry itself, whose kind the question does not tell.
    bool perform_filter(std::wstring_view path, bool is_dir, std::uint8_t op, bool& accepted, bool& rejected) const;

    std::size_t size() const noexcept { return rules_.size(); }
    bool empty() const noexcept { return rules_.empty(); }
    const KyvdTransferFileFilter& operator[](std::size_t i) const { return rules_[i]; }
    auto begin() const noexcept { return rules_.begin(); }
    auto end() const noexcept { return rules_.end(); }
    void clear() noexcept { rules_.clear(); }

  private:
    bool walk(std::wstring_view path, bool is_dir, bool unknown_kind, std::uint8_t op, bool& accepted,
              bool& rejected) const;
    std::vector<KyvdTransferFileFilter> rules_;
};

// A rule file ("exclude-from", "include-from"): one rule a line, lines ended by CR, LF or both, empty lines
// skipped, no comments. Mode 3 reads each line in exclude mode, mode 4 in include mode, any other without mode.
class KyvdTransferFileFilterMergeFile : public KyvFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::filter::KyvdTransferFileFilterMergeFile";
    static constexpr std::uint8_t exclude_list = 3;
    static constexpr std::uint8_t include_list = 4;

    // "-" (any case) reads standard input; a file that cannot be opened: IvraFileNotFoundException.
    static std::unique_ptr<KyvdTransferFileFilterMergeFile> open(const std::wstring& path, std::uint8_t mode);
    // Reads rules from a stream the caller keeps alive (for tests and standard input).
    KyvdTransferFileFilterMergeFile(std::istream& in, std::uint8_t mode);
    ~KyvdTransferFileFilterMergeFile() override;

    // Cannot be cloned: logs "Internal error." and raises IvraRuntimeException.
    std::unique_ptr<KyvFile> clone() const override;

    bool has_next();
    // The next canonical rule; none left: IvraIllegalStateException.
    std::wstring next();

  private:
    KyvdTransferFileFilterMergeFile(std::wstring path, std::unique_ptr<std::istream> owned, std::uint8_t mode);
    std::optional<std::string> read_line();

    std::unique_ptr<std::istream> owned_;
    std::istream* in_;
    std::uint8_t mode_;
    std::optional<std::wstring> next_rule_;
};

}  // namespace kyv::driver::transfer::filter
