#include "driver/transfer/responder/requested_names.h"

#include "runtime/exception.h"

namespace kyv::driver::transfer::responder {

namespace {
std::vector<std::wstring> split(std::wstring_view path) {
    std::vector<std::wstring> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find(L'/', start), path.size());
        out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
}  // namespace

KyvdtrRequestedNames::KyvdtrRequestedNames(const std::vector<std::wstring>& sources, Rules rules) : rules_(rules) {
    for (const std::wstring& text : sources) {
        Source source;
        std::wstring_view path = text;
        // With relative paths a "/./" marks where the kept part begins.
        if (const auto marker = path.find(L"/./"); rules.relative && marker != std::wstring_view::npos) {
            path.remove_prefix(marker + 3);
        }
        source.contents = path.empty() || path == L"." || path.ends_with(L'/') || path.ends_with(L"/.");
        source.slash = path.ends_with(L'/');
        for (std::wstring& element : split(path)) {
            if (element.empty() || element == L".") continue;
            if (element == L"..") {
                if (source.elements.empty()) source.open = true;
                if (!source.elements.empty()) source.elements.pop_back();
                continue;
            }
            source.elements.push_back(std::move(element));
        }
        if (source.elements.empty()) source.contents = true;
        if (!source.contents && (rules.regex || has_wildcard(source.elements.back()))) {
            try {
                source.pattern = CompiledPattern::compile(rules.regex ? source.elements.back()
                                                                      : wildcard_to_regex(source.elements.back()));
            } catch (const ivra::IvraIllegalArgumentException&) {
                // The peer could not have matched anything with it either: it stands for itself alone.
            }
        }
        sources_.push_back(std::move(source));
    }
}

bool KyvdtrRequestedNames::admits(std::uint32_t index, const session::KyvdPeerPath& name, bool is_dir,
                                  bool own_name_first) const {
    if (index >= sources_.size()) return false;
    const Source& source = sources_[index];
    // The destination itself is a folder: no source gives a file in its place.
    if (name.is_root() && !is_dir) return false;
    if (source.open) return true;
    const std::vector<std::wstring> elements = name.is_root() ? std::vector<std::wstring>{} : name.elements();
    // A folder's contents named under another folder's name: the peer walked a folder that was not asked for.
    if (own_name_first && source.slash && !source.elements.empty() && !rules_.relative && !rules_.listed &&
        (elements.empty() || elements.front() != source.elements.back())) {
        return false;
    }
    if (rules_.relative) return admits_by_path(source, elements, is_dir);
    return admits_by_name(source, elements, is_dir) || (rules_.listed && admits_by_path(source, elements, is_dir));
}

bool KyvdtrRequestedNames::admits_any(const session::KyvdPeerPath& name, bool is_dir) const {
    for (std::uint32_t i = 0; i < sources_.size(); ++i) {
        if (admits(i, name, is_dir)) return true;
    }
    return false;
}

bool KyvdtrRequestedNames::matches_below(const Source& source, const std::vector<std::wstring>& name, std::size_t first,
                                         bool is_dir) const {
    if (first >= name.size()) return false;
    for (std::size_t i = first; i < name.size(); ++i) {
        const bool folder = i + 1 < name.size() || is_dir;
        if (folder && rules_.any_dirs) continue;
        if (!source.pattern->matches(name[i])) return false;
    }
    return true;
}

bool KyvdtrRequestedNames::admits_by_name(const Source& source, const std::vector<std::wstring>& name,
                                          bool is_dir) const {
    if (source.contents) return true;
    const std::wstring& own = source.elements.back();
    if (!name.empty() && name.front() == own) return true;
    if (source.pattern) return matches_below(source, name, 0, is_dir);
    return !rules_.own_name;
}

bool KyvdtrRequestedNames::admits_by_path(const Source& source, const std::vector<std::wstring>& name,
                                          bool is_dir) const {
    const std::vector<std::wstring>& path = source.elements;
    // The elements that every name repeats: all of the source's, or those before its pattern.
    const std::size_t fixed = source.pattern ? path.size() - 1 : path.size();
    if (name.size() < fixed || (name.size() == fixed && source.pattern)) {
        // A folder on the way to the source.
        if (!is_dir) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] != path[i]) return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < fixed; ++i) {
        if (name[i] != path[i]) return false;
    }
    if (!source.pattern) return true;
    return name[fixed] == path.back() || matches_below(source, name, fixed, is_dir);
}

}  // namespace kyv::driver::transfer::responder
