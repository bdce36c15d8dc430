#include "base/mode_modifier.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

using M = KyvuUnixModeModifier;

struct Expected {
    std::uint16_t type_flags;
    std::uint16_t who;
    std::vector<std::uint8_t> ops;
    std::uint16_t perms;
};

std::vector<Expected> parse(const wchar_t* spec) {
    std::vector<Expected> out;
    for (const M& m : KyvuUnixModeModifiersParser::parse(spec)) {
        std::vector<std::uint8_t> ops;
        for (std::uint8_t op : m.ops) {
            if (op == 0) break;
            ops.push_back(op);
        }
        out.push_back({m.type_flags, m.who, ops, m.perms});
    }
    return out;
}

void expect(const wchar_t* spec, const std::vector<Expected>& want) {
    auto got = parse(spec);
    ASSERT_EQ(got.size(), want.size()) << spec;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type_flags, want[i].type_flags) << spec << " #" << i;
        EXPECT_EQ(got[i].who, want[i].who) << spec << " #" << i;
        EXPECT_EQ(got[i].ops, want[i].ops) << spec << " #" << i;
        EXPECT_EQ(got[i].perms, want[i].perms) << spec << " #" << i;
    }
}

TEST(ModeModifiers, ParsesClausesIntoModifiers) {
    expect(L"644", {{0, 0xFFF, {1}, 0644}});
    expect(L"go-w", {{0, 0x63F, {4}, 0x092}});
    expect(L"+x", {{0, 0, {2}, 0x049}});
    expect(L"u=g", {{0x20, 0x9C0, {1}, 0}});
    expect(L"Da+X", {{0x4080, 0xFFF, {2}, 0}});
    expect(L"+755", {{0, 0xFFF, {2}, 0755}});
    expect(L"o=u", {{0x40, 0x207, {1}, 0}});
    expect(L"ur", {{0, 0x9C0, {}, 0x124}});
    expect(L"u+x,", {{0, 0x9C0, {2}, 0x049}});
    expect(L"Fu+r-w", {{0x8000, 0x9C0, {2}, 0x124}, {0x8000, 0x9C0, {4}, 0x092}});
    expect(L"u+rwx,g=rs,o-t", {{0, 0x9C0, {2}, 0x1FF}, {0, 0x438, {1}, 0xD24}, {0, 0x207, {4}, 0x200}});
    expect(L"u++++++++x", {{0, 0x9C0, {2, 2, 2, 2, 2, 2, 2, 2}, 0x049}});
    expect(L"", {});
}

TEST(ModeModifiers, RefusesBadSpecifications) {
    struct Case {
        const wchar_t* spec;
        enum { argument, state, std_error } kind;
    } cases[] = {
        {L"u+755", Case::argument}, {L"+u", Case::argument},       {L"FF+x", Case::argument},
        {L"a+q", Case::argument},   {L"u+a", Case::argument},      {L"64x", Case::argument},
        {L"ug7", Case::argument},   {L",u+x", Case::state},        {L"u+x,,g-w", Case::state},
        {L"F", Case::state},        {L"u+++++++++x", Case::state}, {L"17777", Case::std_error},
    };
    for (const Case& c : cases) {
        switch (c.kind) {
            case Case::argument:
                EXPECT_THROW(KyvuUnixModeModifiersParser::validate(c.spec), ivra::IvraIllegalArgumentException)
                    << c.spec;
                break;
            case Case::state:
                EXPECT_THROW(KyvuUnixModeModifiersParser::validate(c.spec), ivra::IvraIllegalStateException) << c.spec;
                break;
            case Case::std_error:
                EXPECT_THROW(KyvuUnixModeModifiersParser::validate(c.spec), ivra::IvraStdException) << c.spec;
                break;
        }
    }
    KyvuUnixModeModifiersParser parser(L"u+x");
    EXPECT_THROW(parser.next(), ivra::IvraIllegalStateException);
}

TEST(ModeModifiers, ApplyToModes) {
    struct Case {
        const wchar_t* spec;
        std::uint32_t mode;
        bool directory;
        std::uint32_t umask;
        std::uint32_t result;
    } cases[] = {
        {L"a+X", 0644, false, 022, 0644},
        {L"a+X", 0744, false, 022, 0755},
        {L"a+X", 0644, true, 022, 0644},  // "X" looks at the execute bits only
        {L"+x", 0644, false, 022, 0755},  // no who: the umask decides
        {L"+w", 0644, false, 022, 0644},
        {L"go-w", 0666, false, 0, 0644},
        {L"u=g", 0640, false, 0, 0440},
        {L"o=u", 0750, false, 0, 0757},
        {L"600", 0100777, false, 0, 0100600},  // the type bits stay
        {L"Du+w", 0444, false, 0, 0444},
        {L"Du+w", 040444, true, 0, 040644},
        {L"Fu+w", 040444, true, 0, 040444},
        {L"u+r-w", 0200, false, 0, 0400},
        {L"ur", 0, false, 0, 0},
        {L"u+s,g+s,+t", 0755, false, 0, 07755},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KyvuUnixModeModifiersParser::parse(c.spec).apply(c.mode, c.directory, c.umask), c.result)
            << c.spec << " on " << std::oct << c.mode;
    }
}

TEST(ModeModifiers, OperatorsAndListIteration) {
    M m;
    for (int i = 0; i < 8; ++i) m.add_op(L'+');
    EXPECT_THROW(m.add_op(L'-'), ivra::IvraIllegalStateException);
    EXPECT_THROW(M().add_op(L'x'), ivra::IvraIllegalArgumentException);
    std::array<std::uint8_t, 8> codes{4, 1, 0, 9, 0, 0, 0, 0};
    m.set_ops(codes);
    EXPECT_EQ(m.ops, (std::array<std::uint8_t, 8>{4, 1, 0, 0, 0, 0, 0, 0}));
    codes[1] = 3;
    EXPECT_THROW(m.set_ops(codes), ivra::IvraIllegalArgumentException);

    KyvuUnixModeModifierList list = KyvuUnixModeModifiersParser::parse(L"u+x,g-w");
    EXPECT_THROW(list.next(), ivra::IvraIllegalStateException);
    KyvuUnixModeModifierList copy;
    copy.assign(list);
    copy.rewind();
    ASSERT_TRUE(copy.has_next());
    EXPECT_EQ(copy.next().who, M::who_user);
    EXPECT_EQ(copy.next().who, M::who_group);
    EXPECT_FALSE(copy.has_next());
    EXPECT_THROW(copy.next(), ivra::IvraIllegalStateException);
}

}  // namespace
}  // namespace kyv
