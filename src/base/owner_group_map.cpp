#include "base/owner_group_map.h"

#include <limits>

#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/file_attributes.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

namespace {

// A decimal text as a number; values beyond 64 bits saturate, so they never equal a 32-bit id.
std::uint64_t decimal_value(std::wstring_view digits) {
    std::uint64_t value = 0;
    for (wchar_t c : digits) {
        auto digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

void KyvuUnixOwnerGroupMap::parse_rule(std::wstring_view rule) {
    std::size_t colon = rule.find(L':');
    if (colon == std::wstring_view::npos)
        throw ivra::IvraIllegalArgumentException(L"_kyv::util::KyvuUnixOwnerGroupMap");
    set_from(std::wstring(rule.substr(0, colon)));
    set_to(std::wstring(rule.substr(colon + 1)));
}

void KyvuUnixOwnerGroupMap::set_from(std::wstring text) {
    from = std::move(text);
    from_regex = {};
    if (is_wildcard_pattern()) setup_regex_from();
}

void KyvuUnixOwnerGroupMap::set_to(std::wstring text) {
    // An id that wrapped into 32 bits would name another user, root among them.
    if (is_decimal_number(text) && decimal_value(text) > std::numeric_limits<std::uint32_t>::max()) {
        throw ivra::IvraIllegalArgumentException(L"_kyv::util::KyvuUnixOwnerGroupMap",
                                                 L"The id to map to is out of range: " + text + L".");
    }
    to = std::move(text);
}

bool KyvuUnixOwnerGroupMap::is_wildcard_pattern() const noexcept {
    return from != L"*" && has_wildcard(from);
}

void KyvuUnixOwnerGroupMap::setup_regex_from() {
    if (from_regex.valid()) return;
    std::wstring expression = wildcard_to_regex(from);
    ivra::log_debug(L"_kyv::util::KyvuUnixOwnerGroupMap", L"setup_regex_from %ls", expression);
    from_regex = CompiledPattern::compile(expression);
}

const CompiledPattern& KyvuUnixOwnerGroupMap::get_regex() const {
    if (!from_regex.valid()) throw ivra::IvraIllegalStateException(L"_kyv::util::KyvuUnixOwnerGroupMap");
    return from_regex;
}

std::optional<std::pair<std::wstring, std::wstring>> KyvuUnixOwnerGroupMap::parse_range() const {
    std::size_t dash = from.find(L'-');
    if (dash == std::wstring::npos) return std::nullopt;
    std::wstring low = from.substr(0, dash);
    std::wstring high = from.substr(dash + 1);
    if (!is_decimal_number(low) || !is_decimal_number(high)) return std::nullopt;
    return std::pair{low, high};
}

bool KyvuUnixOwnerGroupMap::is_range() const {
    return parse_range().has_value();
}

bool KyvuUnixOwnerGroupMap::is_decimal_number(std::wstring_view text) noexcept {
    if (text.empty()) return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

std::wstring KyvuUnixOwnerGroupMap::to_string() const {
    return ivra::format_printf(L"flags=%08X, from=%ls, to=%ls", unsigned{rule_flags}, from, to);
}

bool KyvuUnixOwnerGroupMap::map_half(ivra::IvraFileAttributes& attributes, bool empty_matches_all, bool group) const {
    if (!attributes.loaded() || to.empty()) return false;
    const ivra::AttributeFields& fields = attributes.fields();
    const std::optional<std::uint32_t>& id = group ? fields.gid : fields.uid;
    const std::optional<std::string>& name = group ? fields.group_name : fields.owner_name;
    if (!id) return false;

    // Ids are 32 bits wide and compared unsigned.
    bool applies = false;
    if (auto range = parse_range()) {
        applies = decimal_value(range->first) <= *id && *id <= decimal_value(range->second);
    } else if (from == L"*" || (from.empty() && empty_matches_all)) {
        applies = true;
    } else if (from.empty()) {
        applies = *id != 0 && (!name || name->empty());
    } else if (is_decimal_number(from)) {
        applies = decimal_value(from) == *id;
    } else if (name) {
        std::wstring wide = ivra::string::from_host_bytes(*name);
        applies = is_wildcard_pattern() ? regex_match_wide(wide, get_regex()) : ivra::text::iequals_ascii(from, wide);
    }
    if (!applies) return false;

    if (!is_decimal_number(to)) {
        if (group) {
            attributes.replace_by_group_name(to);
        } else {
            attributes.replace_by_owner_name(to);
        }
        return true;
    }
    // A new id drops the name, which would otherwise win over it when the attributes are applied.
    auto new_id = static_cast<std::uint32_t>(decimal_value(to));
    ivra::AttributeFields without_name = fields;
    (group ? without_name.group_name : without_name.owner_name).reset();
    attributes.set_posix(std::move(without_name));
    if (group) {
        attributes.replace_by_gid(new_id);
    } else {
        attributes.replace_by_uid(new_id);
    }
    return true;
}

KyvuUnixOwnerGroupMapList::KyvuUnixOwnerGroupMapList(const KyvuUnixOwnerGroupMapList& other)
    : owner_list_(other.owner_list_) {
    for (const auto& rule : other.rules_) rules_.push_back(rule->clone());
}

KyvuUnixOwnerGroupMapList& KyvuUnixOwnerGroupMapList::operator=(const KyvuUnixOwnerGroupMapList& other) {
    if (this != &other) {
        KyvuUnixOwnerGroupMapList copy(other);
        owner_list_ = copy.owner_list_;
        rules_ = std::move(copy.rules_);
        started_ = false;
        cursor_ = 0;
    }
    return *this;
}

void KyvuUnixOwnerGroupMapList::add_owner_map(const KyvuUnixOwnerGroupMap& rule) {
    if (!owner_list_) throw ivra::IvraIllegalArgumentException(L"_kyv::util::KyvuUnixOwnerGroupMapList");
    rules_.push_back(rule.clone());
}

void KyvuUnixOwnerGroupMapList::add_group_map(const KyvuUnixOwnerGroupMap& rule) {
    if (owner_list_) throw ivra::IvraIllegalArgumentException(L"_kyv::util::KyvuUnixOwnerGroupMapList");
    rules_.push_back(rule.clone());
}

const KyvuUnixOwnerGroupMap& KyvuUnixOwnerGroupMapList::next() {
    if (!started_ || cursor_ >= rules_.size()) {
        throw ivra::IvraIllegalStateException(L"_kyv::util::KyvuUnixOwnerGroupMapList");
    }
    return *rules_[cursor_++];
}

bool KyvuUnixOwnerGroupMapList::apply(ivra::IvraFileAttributes& attributes, bool empty_matches_all) const {
    for (const auto& rule : rules_) {
        if (rule->map(attributes, empty_matches_all)) return true;
    }
    return false;
}

void KyvuUnixOwnerGroupMapList::fill_from(std::wstring_view spec) {
    KyvuUnixOwnerGroupMapsParser parser(std::wstring(spec), owner_list_);
    parser.begin();
    while (auto rule = parser.next()) rules_.push_back(std::move(rule));
}

void KyvuUnixOwnerGroupMapsParser::begin() {
    work_ = spec_;
    rest_ = 0;
    begun_ = true;
    pending_ = parse_item();
}

std::unique_ptr<KyvuUnixOwnerGroupMap> KyvuUnixOwnerGroupMapsParser::next() {
    if (!begun_) {
        ivra::log_info_always(class_name, L"Internal error.");
        throw ivra::IvraIllegalStateException(std::wstring(class_name));
    }
    std::unique_ptr<KyvuUnixOwnerGroupMap> result = std::move(pending_);
    if (result) pending_ = parse_item();
    return result;
}

void KyvuUnixOwnerGroupMapsParser::validate(std::wstring_view spec, bool owner_rules) {
    KyvuUnixOwnerGroupMapsParser parser(std::wstring(spec), owner_rules);
    parser.begin();
    while (parser.next()) {
    }
}

std::unique_ptr<KyvuUnixOwnerGroupMap> KyvuUnixOwnerGroupMapsParser::parse_item() {
    if (rest_ >= work_.size()) return nullptr;
    std::size_t comma = work_.find(L',', rest_);
    std::size_t end = comma == std::wstring::npos ? work_.size() : comma;
    std::wstring item = work_.substr(rest_, end - rest_);
    rest_ = comma == std::wstring::npos ? work_.size() : comma + 1;
    if (item.empty()) {
        rest_ = work_.size();
        return nullptr;
    }
    std::unique_ptr<KyvuUnixOwnerGroupMap> rule;
    if (owner_rules_) {
        rule = KyvuUnixOwnerMap::create();
    } else {
        rule = KyvuUnixGroupMap::create();
    }
    rule->parse_rule(item);
    return rule;
}

void KyvuUnixOwnerGroupSpecifier::parse(std::wstring_view text) {
    std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos) {
        owner = std::wstring(text);
        return;
    }
    if (text.find(L':', colon + 1) != std::wstring_view::npos) {
        throw ivra::IvraIllegalArgumentException(L"_kyv::util::KyvuUnixOwnerGroupSpecifier");
    }
    owner = std::wstring(text.substr(0, colon));
    group = std::wstring(text.substr(colon + 1));
}

}  // namespace kyv
