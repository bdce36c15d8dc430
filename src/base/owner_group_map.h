// Rules that rewrite the owner or the group of transferred files: from, colon, to (1000-1999:nobody, ad*:staff,
// *:0), given as comma-separated lists, one for owners and one for groups. The first rule of a list that applies
// to a file wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_data.h"
#include "base/wildcard.h"

namespace ivra {
class IvraFileAttributes;
}

namespace kyv {

class KyvuUnixOwnerGroupMap : public KyvInterProcessSharedData {
  public:
    static constexpr std::uint16_t owner_rule = 0x8000;
    static constexpr std::uint16_t group_rule = 0x4000;

    std::uint16_t rule_flags = 0;
    // Empty, "*", a decimal id, a decimal range (digits-digits), a name, or a name with "*" and "?".
    std::wstring from;
    // A decimal id or a name.
    std::wstring to;
    // Compiled from `from` when it holds wildcards; clones share it.
    CompiledPattern from_regex;

    virtual std::unique_ptr<KyvuUnixOwnerGroupMap> clone() const = 0;
    // Applies the rule to the owner (or group) half of the attributes; true when it applied. `empty_matches_all`
    // lets an empty from-pattern match every file.
    virtual bool map(ivra::IvraFileAttributes& attributes, bool empty_matches_all) const = 0;

    // "from:to", split at the first colon; no colon: IvraIllegalArgumentException.
    void parse_rule(std::wstring_view rule);
    void set_from(std::wstring text);
    // A decimal id that does not fit in 32 bits: IvraIllegalArgumentException.
    void set_to(std::wstring text);
    bool has_flags(std::uint16_t flags) const noexcept { return (rule_flags & flags) == flags; }
    bool is_wildcard_pattern() const noexcept;
    void setup_regex_from();
    // No valid expression: IvraIllegalStateException.
    const CompiledPattern& get_regex() const;
    bool is_range() const;
    // The two bounds of a range: digits, "-", digits and nothing more.
    std::optional<std::pair<std::wstring, std::wstring>> parse_range() const;
    static bool is_decimal_number(std::wstring_view text) noexcept;
    // "flags=%08X, from=%ls, to=%ls"
    std::wstring to_string() const;

  protected:
    explicit KyvuUnixOwnerGroupMap(std::uint16_t flags) : rule_flags(flags) {}
    // The one matching rule for both halves; `group` selects the group id and name.
    bool map_half(ivra::IvraFileAttributes& attributes, bool empty_matches_all, bool group) const;
};

class KyvuUnixOwnerMap : public NotSharedData<KyvuUnixOwnerMap, KyvuUnixOwnerGroupMap> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUnixOwnerMap";
    KyvuUnixOwnerMap() : NotSharedData(owner_rule) {}
    static std::unique_ptr<KyvuUnixOwnerMap> create() { return std::make_unique<KyvuUnixOwnerMap>(); }
    std::unique_ptr<KyvuUnixOwnerGroupMap> clone() const override { return std::make_unique<KyvuUnixOwnerMap>(*this); }
    bool map(ivra::IvraFileAttributes& attributes, bool empty_matches_all) const override {
        return map_half(attributes, empty_matches_all, false);
    }
};

class KyvuUnixGroupMap : public NotSharedData<KyvuUnixGroupMap, KyvuUnixOwnerGroupMap> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUnixGroupMap";
    KyvuUnixGroupMap() : NotSharedData(group_rule) {}
    static std::unique_ptr<KyvuUnixGroupMap> create() { return std::make_unique<KyvuUnixGroupMap>(); }
    std::unique_ptr<KyvuUnixOwnerGroupMap> clone() const override { return std::make_unique<KyvuUnixGroupMap>(*this); }
    bool map(ivra::IvraFileAttributes& attributes, bool empty_matches_all) const override {
        return map_half(attributes, empty_matches_all, true);
    }
};

// An ordered list of rules of one kind, walked with rewind, has_next and next. Copies clone every rule.
class KyvuUnixOwnerGroupMapList {
  public:
    virtual ~KyvuUnixOwnerGroupMapList() = default;
    KyvuUnixOwnerGroupMapList(const KyvuUnixOwnerGroupMapList& other);
    KyvuUnixOwnerGroupMapList& operator=(const KyvuUnixOwnerGroupMapList& other);

    bool owner_list() const noexcept { return owner_list_; }
    // Append a clone; the wrong kind of list: IvraIllegalArgumentException.
    void add_owner_map(const KyvuUnixOwnerGroupMap& rule);
    void add_group_map(const KyvuUnixOwnerGroupMap& rule);
    void rewind() {
        cursor_ = 0;
        started_ = true;
    }
    bool has_next() const { return started_ && cursor_ < rules_.size(); }
    // Not started or at the end: IvraIllegalStateException.
    const KyvuUnixOwnerGroupMap& next();
    std::size_t size() const noexcept { return rules_.size(); }
    // The first rule that applies rewrites the attributes; true when one did.
    bool apply(ivra::IvraFileAttributes& attributes, bool empty_matches_all) const;

  protected:
    explicit KyvuUnixOwnerGroupMapList(bool owner_list) : owner_list_(owner_list) {}
    void fill_from(std::wstring_view spec);

  private:
    bool owner_list_;
    std::vector<std::unique_ptr<KyvuUnixOwnerGroupMap>> rules_;
    bool started_ = false;
    std::size_t cursor_ = 0;
};

class KyvuUnixOwnerMapList : public KyvuUnixOwnerGroupMapList {
  public:
    KyvuUnixOwnerMapList() : KyvuUnixOwnerGroupMapList(true) {}
    static KyvuUnixOwnerMapList create_from(std::wstring_view spec) {
        KyvuUnixOwnerMapList list;
        list.fill_from(spec);
        return list;
    }
};

class KyvuUnixGroupMapList : public KyvuUnixOwnerGroupMapList {
  public:
    KyvuUnixGroupMapList() : KyvuUnixOwnerGroupMapList(false) {}
    static KyvuUnixGroupMapList create_from(std::wstring_view spec) {
        KyvuUnixGroupMapList list;
        list.fill_from(spec);
        return list;
    }
};

// Reads a rule list item by item. An empty item ends the list there (a:b,,c:d gives a:b alone); a trailing comma
// is harmless.
class KyvuUnixOwnerGroupMapsParser {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUnixOwnerGroupMapsParser";

    KyvuUnixOwnerGroupMapsParser(std::wstring spec, bool owner_rules)
        : spec_(std::move(spec)), owner_rules_(owner_rules) {}
    virtual ~KyvuUnixOwnerGroupMapsParser() = default;

    void begin();
    // The rule parsed ahead (null at the end), then parses the following one. Before begin: "Internal error." and
    // IvraIllegalStateException.
    std::unique_ptr<KyvuUnixOwnerGroupMap> next();
    static void validate(std::wstring_view spec, bool owner_rules);

  private:
    std::unique_ptr<KyvuUnixOwnerGroupMap> parse_item();

    std::wstring spec_;
    bool owner_rules_;
    bool begun_ = false;
    std::wstring work_;
    std::size_t rest_ = 0;
    std::unique_ptr<KyvuUnixOwnerGroupMap> pending_;
};

// "owner:group", "owner", "owner:" or ":group".
class KyvuUnixOwnerGroupSpecifier {
  public:
    virtual ~KyvuUnixOwnerGroupSpecifier() = default;
    std::wstring owner;
    std::wstring group;

    static KyvuUnixOwnerGroupSpecifier create_from(std::wstring_view text) {
        KyvuUnixOwnerGroupSpecifier specifier;
        specifier.parse(text);
        return specifier;
    }
    // The text before the first colon is the owner, the text after it the group; without a colon the group keeps
    // its value. A second colon: IvraIllegalArgumentException.
    void parse(std::wstring_view text);
};

}  // namespace kyv
