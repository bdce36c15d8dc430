#include "driver/transfer/common/filter_rules.h"

#include <array>
#include <fstream>
#include <iostream>
#include <utility>

#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::filter {

namespace {

constexpr std::wstring_view rule_owner = KyvdTransferFileFilter::class_name;

struct Keyword {
    std::wstring_view word;
    FilterKind kind;
};

// In the order a rule's keyword is looked for.
constexpr std::array<Keyword, 9> loadable_keywords{{
    {L"exclude", FilterKind::exclude},
    {L"include", FilterKind::include},
    {L"merge", FilterKind::merge},
    {L"dir-merge", FilterKind::dir_merge},
    {L"hide", FilterKind::hide},
    {L"show", FilterKind::show},
    {L"protect", FilterKind::protect},
    {L"risk", FilterKind::risk},
    {L"clear", FilterKind::clear},
}};

constexpr std::array<std::wstring_view, 11> canonical_keywords{
    L"exclude", L"include", L"merge", L"dir-merge",    L"hide",        L"show",
    L"protect", L"risk",    L"clear", L"exclude_from", L"include_from"};

std::optional<std::wstring_view> short_form_keyword(wchar_t c) {
    switch (c) {
        case L'!':
            return L"clear";
        case L'+':
            return L"include";
        case L'-':
            return L"exclude";
        case L'.':
            return L"merge";
        case L':':
            return L"dir-merge";
        case L'H':
            return L"hide";
        case L'P':
            return L"protect";
        case L'R':
            return L"risk";
        case L'S':
            return L"show";
        default:
            return std::nullopt;
    }
}

std::wstring_view keyword_of(FilterKind kind) {
    switch (kind) {
        case FilterKind::exclude:
            return L"exclude";
        case FilterKind::include:
            return L"include";
        case FilterKind::merge:
            return L"merge";
        case FilterKind::dir_merge:
            return L"dir-merge";
        case FilterKind::hide:
            return L"hide";
        case FilterKind::show:
            return L"show";
        case FilterKind::protect:
            return L"protect";
        case FilterKind::risk:
            return L"risk";
        case FilterKind::clear:
            return L"clear";
        case FilterKind::exclude_from:
            return L"exclude_from";
        case FilterKind::include_from:
            return L"include_from";
    }
    return L"";
}

[[noreturn]] void malformed(std::source_location where = std::source_location::current()) {
    throw ivra::IvraIllegalArgumentException(std::wstring(rule_owner), {}, where);
}

bool is_blank(wchar_t c) {
    return c == L' ';
}

// Appends one pattern element: regular-expression characters escaped, then the wildcards translated.
void append_piece(std::wstring& out, std::wstring_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const wchar_t c = piece[i];
        switch (c) {
            case L'\\':
                out += L"\\\\";
                break;
            case L'.':
            case L'+':
            case L'^':
            case L'$':
            case L'|':
            case L'{':
            case L'}':
            case L'(':
            case L')':
                out += L'\\';
                out += c;
                break;
            case L'*':
                if (i + 1 < piece.size() && piece[i + 1] == L'*') {
                    out += L".*";
                    ++i;
                } else {
                    out += L"[^/]*";
                }
                break;
            case L'?':
                out += L"[^/]";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

std::wstring pattern_to_regex(std::wstring_view pattern, bool& dir_only) {
    dir_only = !pattern.empty() && pattern.back() == L'/';
    const bool anchored = !pattern.empty() && pattern.front() == L'/';
    std::wstring body;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = pattern.find(L'/', start);
        append_piece(body, pattern.substr(start, slash == std::wstring_view::npos ? slash : slash - start));
        if (slash == std::wstring_view::npos) break;
        body += L'/';
        start = slash + 1;
    }
    return L"^" + std::wstring(anchored ? L"" : L".*/") + body + L"$";
}

std::wstring KyvdTransferFileFilter::parse_rule(std::wstring_view text, bool exclude_mode, bool include_mode) {
    if (exclude_mode && include_mode) malformed();
    if (exclude_mode || include_mode) {
        const wchar_t same_kind = exclude_mode ? L'+' : L'-';
        const bool as_rule =
            text == L"!" || (!text.empty() && text.front() == same_kind) || (text.size() > 1 && is_blank(text[1]));
        if (as_rule) return parse_rule(text);
        return parse_rule(std::wstring(exclude_mode ? L"exclude " : L"include ") + std::wstring(text));
    }
    if (!text.empty()) {
        if (auto keyword = short_form_keyword(text.front())) {
            std::wstring result(*keyword);
            if (text.size() > 1 && !is_blank(text[1]) && text[1] != L',') result += L',';
            result += text.substr(1);
            return result;
        }
    }
    for (std::wstring_view keyword : canonical_keywords) {
        if (text.starts_with(keyword)) return std::wstring(text);
    }
    malformed();
}

std::wstring KyvdTransferFileFilter::normalize_path_specifier(std::wstring_view path) {
    std::wstring result(path);
    if (result.size() > 1 && result.starts_with(L"./")) result.erase(0, 2);
    if (result == L".") result.clear();
    result.insert(0, 1, L'/');
    ivra::log_debug(rule_owner, L"normalize_path_specifier done %ls => %ls", std::wstring(path), result);
    return result;
}

KyvdTransferFileFilter::KyvdTransferFileFilter(std::wstring_view text) {
    ivra::log_debug(rule_owner, L"load %ls", std::wstring(text));
    const std::wstring canonical = parse_rule(text);
    ivra::log_debug(rule_owner, L"load normalized %ls", canonical);

    std::wstring_view rest;
    bool found = false;
    for (const Keyword& keyword : loadable_keywords) {
        if (std::wstring_view(canonical).starts_with(keyword.word)) {
            kind = keyword.kind;
            rest = std::wstring_view(canonical).substr(keyword.word.size());
            found = true;
            break;
        }
    }
    if (!found) malformed();
    if (kind == FilterKind::clear && !rest.empty()) malformed();

    std::size_t i = 0;
    if (!rest.empty() && !is_blank(rest.front())) {
        if (rest.front() != L',') malformed();
        for (i = 1; i < rest.size() && !is_blank(rest[i]); ++i) {
            if (rest[i] == L'!') {
                modifiers |= modifier::negate;
            } else if (rest[i] == L'H' && kind == FilterKind::exclude) {
                modifiers |= modifier::tool_files;
            } else {
                malformed();
            }
        }
    }
    while (i < rest.size() && is_blank(rest[i])) ++i;
    pattern = std::wstring(rest.substr(i));
    finish_load();
}

KyvdTransferFileFilter::KyvdTransferFileFilter(std::uint8_t kind_byte, std::uint32_t modifier_bits,
                                               std::wstring_view pattern_text)
    : modifiers(modifier_bits), pattern(pattern_text) {
    if (kind_byte == 0 || kind_byte > static_cast<std::uint8_t>(FilterKind::clear)) malformed();
    kind = static_cast<FilterKind>(kind_byte);
    if ((modifiers & modifier::tool_files) != 0 && kind != FilterKind::exclude) malformed();
    finish_load();
}

void KyvdTransferFileFilter::finish_load() {
    if ((modifiers & modifier::negate) != 0 && (modifiers & modifier::tool_files) != 0) malformed();
    if ((modifiers & modifier::tool_files) != 0 && !pattern.empty()) malformed();
    ivra::log_debug(rule_owner, L"load done (rule=%02X, modifiers=%08X, %ls).", static_cast<unsigned>(kind), modifiers,
                    pattern);

    if (!pattern.empty()) {
        const std::wstring expression = pattern_to_regex(pattern, dir_only);
        ivra::log_debug(rule_owner, L"setup_regex pattern created %ls => %ls, dir=%d", pattern, expression,
                        dir_only ? 1 : 0);
        regex = CompiledPattern::compile(expression);
    }
}

std::wstring KyvdTransferFileFilter::to_text() const {
    std::wstring text(keyword_of(kind));
    if ((modifiers & modifier::negate) != 0) text += L",!";
    text += L' ';
    text += pattern;
    return text;
}

bool KyvdTransferFileFilter::perform_filter(std::wstring_view path, bool is_dir, std::uint8_t op, bool& accepted,
                                            bool& rejected) const {
    return decide(path, is_dir ? EntryKind::directory : EntryKind::file, op, accepted, rejected);
}

bool KyvdTransferFileFilter::perform_filter_unknown_kind(std::wstring_view path, std::uint8_t op, bool& accepted,
                                                         bool& rejected) const {
    return decide(path, EntryKind::unknown, op, accepted, rejected);
}

bool KyvdTransferFileFilter::decide(std::wstring_view path, EntryKind entry, std::uint8_t op, bool& accepted,
                                    bool& rejected) const {
    if (invalid) return false;
    if (path.empty() || path == L"/") return false;
    switch (kind) {
        case FilterKind::merge:
        case FilterKind::dir_merge:
        case FilterKind::clear:
            return false;
        case FilterKind::exclude:
        case FilterKind::include:
        case FilterKind::hide:
        case FilterKind::show:
        case FilterKind::protect:
        case FilterKind::risk:
            break;
        default:
            throw ivra::IvraIllegalStateException(std::wstring(rule_owner), L"Internal error.");
    }
    if (!regex.valid()) return false;
    std::wstring subject(path);
    if (dir_only) {
        if (entry == EntryKind::file) return false;
        subject += L'/';
    }
    const bool matched = regex.matches(subject) != ((modifiers & modifier::negate) != 0);
    if (!matched) return false;

    bool keep = false;
    bool give = false;
    switch (static_cast<FilterOp>(op)) {
        case FilterOp::hide:
            keep = kind == FilterKind::hide;
            give = kind == FilterKind::show;
            break;
        case FilterOp::select:
            keep = kind == FilterKind::exclude;
            give = kind == FilterKind::include;
            break;
        case FilterOp::delete_protection:
            keep = kind == FilterKind::exclude || kind == FilterKind::protect;
            give = kind == FilterKind::include || kind == FilterKind::risk;
            break;
        default:
            ivra::log_debug(rule_owner, L"perform_filter skipped [unexpected_op].");
            return false;
    }
    // A directory-only rule cannot tell that an entry of unknown kind is a directory, so it only keeps it.
    if (entry == EntryKind::unknown && dir_only && give) return false;
    if (keep) rejected = true;
    if (give) accepted = true;
    return keep || give;
}

void KyvdTransferFileFilterList::add(const KyvdTransferFileFilter& rule) {
    rules_.push_back(rule);
    ivra::log_debug(class_name, L"add done %ls", rule.to_text());
}

void KyvdTransferFileFilterList::fix() {
    bool clearing = false;
    for (std::size_t i = rules_.size(); i-- > 0;) {
        if (clearing) {
            rules_[i].invalid = true;
        } else if (rules_[i].kind == FilterKind::clear) {
            ivra::log_debug(class_name, L"fix clear_rule found (%zu rules following will be cleared).", i);
            clearing = true;
        }
    }
    ivra::log_debug(class_name, L"fix done (filters=%zu).", rules_.size());
}

bool KyvdTransferFileFilterList::perform_filter(std::wstring_view path, bool is_dir, std::uint8_t op, bool& accepted,
                                                bool& rejected) const {
    if (static_cast<FilterOp>(op) == FilterOp::delete_protection) {
        // An entry inside a directory that the rules keep is kept with it.
        for (std::size_t slash = path.find(L'/', 1); slash != std::wstring_view::npos;
             slash = path.find(L'/', slash + 1)) {
            bool ancestor_accepted = false;
            bool ancestor_rejected = false;
            if (walk(path.substr(0, slash), true, false, op, ancestor_accepted, ancestor_rejected) &&
                ancestor_rejected) {
                rejected = true;
                return true;
            }
        }
        return walk(path, is_dir, !is_dir, op, accepted, rejected);
    }
    return walk(path, is_dir, false, op, accepted, rejected);
}

bool KyvdTransferFileFilterList::walk(std::wstring_view path, bool is_dir, bool unknown_kind, std::uint8_t op,
                                      bool& accepted, bool& rejected) const {
    for (const KyvdTransferFileFilter& rule : rules_) {
        bool acc = false;
        bool rej = false;
        const bool decided = unknown_kind ? rule.perform_filter_unknown_kind(path, op, acc, rej)
                                          : rule.perform_filter(path, is_dir, op, acc, rej);
        if (ivra::log_enabled(ivra::LogLevel::debug)) {
            ivra::log_debug(class_name,
                            L"perform_filter done result[%d, acc=%d, rej=%d], input[%ls, %d, %02X], "
                            L"filter[%ls, invalid=%d]",
                            decided ? 1 : 0, acc ? 1 : 0, rej ? 1 : 0, std::wstring(path), is_dir ? 1 : 0,
                            static_cast<unsigned>(op), rule.to_text(), rule.invalid ? 1 : 0);
        }
        if (decided) {
            accepted = acc;
            rejected = rej;
            ivra::log_debug(class_name, L"perform_filter matched result[acc=%d, rej=%d], input[%ls, %d, %02X].",
                            acc ? 1 : 0, rej ? 1 : 0, std::wstring(path), is_dir ? 1 : 0, static_cast<unsigned>(op));
            return true;
        }
    }
    ivra::log_debug(class_name, L"perform_filter not_matched input[%ls, %d, %02X].", std::wstring(path), is_dir ? 1 : 0,
                    static_cast<unsigned>(op));
    return false;
}

KyvdTransferFileFilterMergeFile::KyvdTransferFileFilterMergeFile(std::istream& in, std::uint8_t mode)
    : KyvFile(std::nullopt), in_(&in), mode_(mode) {}

KyvdTransferFileFilterMergeFile::KyvdTransferFileFilterMergeFile(std::wstring path, std::unique_ptr<std::istream> owned,
                                                                 std::uint8_t mode)
    : KyvFile(ivra::IvraFile(std::move(path))), owned_(std::move(owned)), in_(owned_.get()), mode_(mode) {}

KyvdTransferFileFilterMergeFile::~KyvdTransferFileFilterMergeFile() = default;

std::unique_ptr<KyvdTransferFileFilterMergeFile> KyvdTransferFileFilterMergeFile::open(const std::wstring& path,
                                                                                       std::uint8_t mode) {
    if (ivra::text::iequals_ascii(path, L"-")) return std::make_unique<KyvdTransferFileFilterMergeFile>(std::cin, mode);
    auto stream = std::make_unique<std::ifstream>(ivra::text::to_system(path), std::ios::binary);
    if (!stream->is_open()) {
        throw ivra::IvraFileNotFoundException(std::wstring(class_name), L"Opening a filter rule file was failed.");
    }
    return std::unique_ptr<KyvdTransferFileFilterMergeFile>(
        new KyvdTransferFileFilterMergeFile(path, std::move(stream), mode));
}

std::unique_ptr<KyvFile> KyvdTransferFileFilterMergeFile::clone() const {
    ivra::log_info_always(class_name, L"Internal error.");
    throw ivra::IvraRuntimeException(std::wstring(class_name), L"Internal error.");
}

std::optional<std::string> KyvdTransferFileFilterMergeFile::read_line() {
    std::string line;
    bool any = false;
    for (int c = in_->get(); c != std::char_traits<char>::eof(); c = in_->get()) {
        any = true;
        if (c == '\r' || c == '\n') return line;
        line += static_cast<char>(c);
    }
    if (!any) return std::nullopt;
    return line;
}

bool KyvdTransferFileFilterMergeFile::has_next() {
    while (!next_rule_) {
        std::optional<std::string> line = read_line();
        if (!line) return false;
        if (line->empty()) continue;
        const std::wstring text = ivra::string::from_host_bytes(*line);
        next_rule_ = KyvdTransferFileFilter::parse_rule(text, mode_ == exclude_list, mode_ == include_list);
    }
    return true;
}

std::wstring KyvdTransferFileFilterMergeFile::next() {
    if (!has_next()) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No rule is left.");
    return std::exchange(next_rule_, std::nullopt).value();
}

}  // namespace kyv::driver::transfer::filter
