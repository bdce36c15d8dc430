/*
 * Checks the rules, written from:to, that rewrite the owner or the group of a file's attributes. A
 * rule is parsed from text and then mapped over attributes in place, returning whether it applied.
 * Lists hold several rules separated by commas and try them in order, while a specifier splits
 * user:group text. Attributes come from one helper, so a test sees both the half a rule rewrites
 * and the half it must leave alone.
 */
#include "base/owner_group_map.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "runtime/file_attributes.h"

namespace kyv {
namespace {

// The group half is fixed at 100 and "users" so that a test can tell whether a rule touched it.
ivra::IvraFileAttributes owner(std::optional<std::uint32_t> uid, std::optional<std::string> name = std::nullopt) {
    ivra::AttributeFields fields;
    fields.uid = uid;
    fields.owner_name = std::move(name);
    fields.gid = 100;
    fields.group_name = "users";
    return ivra::IvraFileAttributes(fields);
}

// new_uid and new_name are what the attributes must hold after the call; where applies is false
// they repeat the input.
struct Case {
    const wchar_t* rule;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> name;
    bool applies;
    std::optional<std::uint32_t> new_uid;
    std::optional<std::string> new_name;
};

TEST(OwnerMap, MatchesAndRewritesOwners) {
    // 4294967338 is 2^32 + 42, so its row would match id 42 if ids were cut to 32 bits. A plain
    // name ignores case (admin takes ADMIN), a wildcard pattern does not (ad?min refuses ADXMIN).
    // A new name leaves the id as it was.
    const Case cases[] = {
        {L"1000-1999:500", 1500, std::nullopt, true, 500, std::nullopt},
        {L"1000-1999:500", 2000, std::nullopt, false, 2000, std::nullopt},
        {L"1000-65534:7", 40000, "u", true, 7, std::nullopt},  // ids are unsigned and 32 bits wide
        {L"70000-4294967295:7", 4000000000u, std::nullopt, true, 7, std::nullopt},
        {L"1000-:500", 1000, "1000-", true, 500, std::nullopt},  // no range: compared as a name
        {L"*:nobody", 0, "root", true, 0, "nobody"},
        {L"*:nobody", 5, std::nullopt, true, 5, "nobody"},
        {L"ad?min:root", 1, "adXmin", true, 1, "root"},
        {L"ad?min:root", 1, "ADXMIN", false, 1, "ADXMIN"},
        {L"admin:root", 1, "ADMIN", true, 1, "root"},
        {L"admin:root", 1, std::nullopt, false, 1, std::nullopt},
        {L"admin:", 1, "admin", false, 1, "admin"},
        {L"42:0", 42, "alice", true, 0, std::nullopt},  // a new id drops the name
        {L"42:0", 43, "alice", false, 43, "alice"},
        {L"4294967338:0", 42, std::nullopt, false, 42, std::nullopt},
        {L":9", 5, std::nullopt, true, 9, std::nullopt},  // empty from: an unnamed non-root owner
        {L":9", 5, "", true, 9, std::nullopt},
        {L":9", 0, std::nullopt, false, 0, std::nullopt},
        {L":9", 5, "bob", false, 5, "bob"},
        {L"*:nobody", std::nullopt, "bob", false, std::nullopt, "bob"},  // no id: no rule applies
    };
    for (const Case& c : cases) {
        KyvuUnixOwnerMap rule;
        rule.parse_rule(c.rule);
        ivra::IvraFileAttributes attributes = owner(c.uid, c.name);
        EXPECT_EQ(rule.map(attributes, false), c.applies) << testing::PrintToString(std::wstring(c.rule));
        EXPECT_EQ(attributes.fields().uid, c.new_uid) << testing::PrintToString(std::wstring(c.rule));
        EXPECT_EQ(attributes.fields().owner_name, c.new_name) << testing::PrintToString(std::wstring(c.rule));
        EXPECT_EQ(attributes.fields().gid, 100u);
    }
    KyvuUnixOwnerMap empty;
    empty.parse_rule(L":9");
    // The table refuses this same rule and owner; with true as the second argument an empty from
    // takes a named owner as well.
    ivra::IvraFileAttributes named = owner(5, "bob");
    EXPECT_TRUE(empty.map(named, true));
}

TEST(GroupMap, RewritesTheGroupHalf) {
    // wheel does not match users but us* does, so the name becomes staff. 100:200 would match too,
    // and the gid still being 100 shows that it was not applied.
    KyvuUnixGroupMapList list = KyvuUnixGroupMapList::create_from(L"wheel:0,us*:staff,100:200");
    ASSERT_EQ(list.size(), 3u);
    ivra::IvraFileAttributes attributes = owner(1, "alice");
    EXPECT_TRUE(list.apply(attributes, false));  // the first rule that applies wins
    EXPECT_EQ(attributes.fields().group_name, "staff");
    EXPECT_EQ(attributes.fields().gid, 100u);
    EXPECT_EQ(attributes.fields().owner_name, "alice");
}

TEST(OwnerMap, ParsingListsAndSpecifiers) {
    EXPECT_THROW(KyvuUnixOwnerMap().parse_rule(L"admin"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvuUnixOwnerMap().parse_rule(L"a:4294967296"), ivra::IvraIllegalArgumentException);
    KyvuUnixOwnerMap colon;
    // The first colon splits the rule; a later one belongs to the new name.
    colon.parse_rule(L"a:b:c");
    EXPECT_EQ(colon.to, L"b:c");
    EXPECT_EQ(colon.to_string(), L"flags=00008000, from=a, to=b:c");
    EXPECT_FALSE(colon.is_wildcard_pattern());
    // A rule without wildcards has no regex to hand out.
    EXPECT_THROW(colon.get_regex(), ivra::IvraIllegalStateException);

    // An empty element ends the list instead of being skipped: a:b,,c:d keeps one rule and ,a:b
    // none. A trailing comma does no harm.
    EXPECT_EQ(KyvuUnixOwnerMapList::create_from(L"a:b,,c:d").size(), 1u);
    EXPECT_EQ(KyvuUnixOwnerMapList::create_from(L",a:b").size(), 0u);
    EXPECT_EQ(KyvuUnixOwnerMapList::create_from(L"a:b,c:d,").size(), 2u);
    EXPECT_THROW(KyvuUnixOwnerGroupMapsParser::validate(L"a:b,c", true), ivra::IvraIllegalArgumentException);
    KyvuUnixOwnerGroupMapsParser unbegun(L"a:b", true);
    EXPECT_THROW(unbegun.next(), ivra::IvraIllegalStateException);

    KyvuUnixOwnerMapList owners = KyvuUnixOwnerMapList::create_from(L"x*:1");
    KyvuUnixOwnerMapList copy = owners;
    copy.rewind();
    ASSERT_TRUE(copy.has_next());
    EXPECT_TRUE(copy.next().has_flags(KyvuUnixOwnerGroupMap::owner_rule));
    EXPECT_THROW(copy.next(), ivra::IvraIllegalStateException);
    // An owner list refuses a group rule, yet takes an owner rule that was never parsed.
    EXPECT_THROW(copy.add_group_map(KyvuUnixGroupMap()), ivra::IvraIllegalArgumentException);
    copy.add_owner_map(KyvuUnixOwnerMap());
    EXPECT_EQ(copy.size(), 2u);

    struct Spec {
        const wchar_t* text;
        const wchar_t* owner;
        const wchar_t* group;
    } specs[] = {{L"user:group", L"user", L"group"},
                 {L"user:", L"user", L""},
                 {L":staff", L"", L"staff"},
                 {L"user", L"user", L"kept"}};
    for (const Spec& s : specs) {
        KyvuUnixOwnerGroupSpecifier specifier;
        // Preset to tell "user", which leaves the group alone, from "user:", which empties it.
        specifier.group = L"kept";
        specifier.parse(s.text);
        EXPECT_EQ(specifier.owner, s.owner);
        EXPECT_EQ(specifier.group, s.group);
    }
    EXPECT_THROW(KyvuUnixOwnerGroupSpecifier::create_from(L"user:group:x"), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv
