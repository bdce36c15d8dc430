// The change-attribute operation's wire forms against fixed bytes, the owner operand's rules, the client driver
// facing the server's results, and the rule that keeps the run's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "base/string_converter.h"
#include "ops/chattr/change_request.h"
#include "ops/chattr/chattr_operation.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/op_negotiation.h"
#include "ops/wire_fixture.h"
#include "proto/msg/message.h"
#include "proto/msg/message_reader.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"
#include "proto/struct/header.h"
#include "runtime/exception.h"

namespace kyv::ops {
namespace {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;
using Bytes = std::vector<std::uint8_t>;

// Joins the pieces end to end, so an expected body can be written as its literal fields with
// zeros(n) for the long empty stretches between them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Parentheses choose the constructor that takes a count; braces would select the one that takes a
// list of bytes.
Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// Holds what is needed to build a Request in memory, without a connection. The callback set in the
// constructor captures this, so a Client has to stay where it was built, and it holds op by
// reference, so the operation must outlive it. The peer is declared after the handler it is built
// on and is therefore destroyed before it.
struct Client {
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler;
    std::optional<proto::PeerSession> peer;
    std::map<std::wstring, std::wstring> values;
    Client(const ClientOperation& op, std::vector<std::wstring> operands, std::map<std::wstring, std::wstring> v)
        : values(std::move(v)) {
        props.app_type = 10;
        props.peer_proto_ver = proto::protocol_version_current;
        handler = std::make_unique<KyvdRemoteSessionOperationHandler>(props, std::move(operands), 0);
        peer.emplace(*handler, props.peer_proto_ver);
        handler->set_request_form(RequestForm::list, [&op, this](KyvpRequestMessage& r, const KyvdStringConverter& c) {
            op.request_bodies(r, values, c);
        });
        handler->set_string_converter(&converter);
    }
    // Fills an empty Request through the handler, which calls back for the bodies with this
    // client's values and converter. prepare() comes last so that it works on the finished bodies.
    KyvpMessage request() {
        KyvpMessage m = KyvpMessage::create(KyvpRequestMessage{}, true);
        handler->fill_request(m);
        m.prepare();
        return m;
    }
};

TEST(ChangeAttributeWire, EachModeModifierTravelsInABodyOfItsOwn) {
    Client c(chattr::kchmod(), {L"f"}, {{chattr::mode_value, L"u+x,g-w"}});
    const ivra::Bytes wire = c.request().encode();
    // For u+x the body carries 0x09C0, octal 4700, which is the user's rwx bits with set-user-ID,
    // then 0x49, octal 0111, the execute bit of each class, then operator 2.
    EXPECT_TRUE(contains(wire, cat({{0x17, 0x02, 0x00, 0x07, 0x0A, 0x00, 0x00, 0x00, 0x11},
                                    zeros(27),
                                    {0x00, 0x00, 0x00, 0x00, 0x09, 0xC0, 0x00, 0x00, 0x00, 0x49, 0x02},
                                    zeros(9)})));
    // For g-w the same places hold 0x0438, octal 2070, then 0x92, octal 0222, the write bits, and
    // operator 4. The two bodies are equally long.
    EXPECT_TRUE(contains(wire, cat({{0x00, 0x02, 0x00, 0x07, 0x0A, 0x00, 0x00, 0x00, 0x11},
                                    zeros(27),
                                    {0x00, 0x00, 0x00, 0x00, 0x04, 0x38, 0x00, 0x00, 0x00, 0x92, 0x04},
                                    zeros(9)})));

    // The receiving end reads the same change back: both modifiers in order.
    const KyvpMessage received = proto::msg::read_message(wire);
    const auto change = chattr::ChangeRequest::read(*received.get<KyvpRequestMessage>(), c.converter);
    ASSERT_TRUE(change);
    ASSERT_EQ(change->modifiers.size(), 2u);
    // The modifiers work one after the other: 0664 with u+x becomes 0764, and g-w then makes it
    // 0744.
    EXPECT_EQ(change->modifiers.apply(0664, false, 0), 0744u);
    EXPECT_FALSE(change->owner.has_owner());
}

TEST(ChangeAttributeWire, OwnerAndGroupByIdAndByName) {
    // Both parts are numbers, so the flag byte is 0xA0 and the ids stand in the fixed part as
    // 32-bit big-endian values: 1000 is 0x3E8 and 100 is 0x64. The names below set 0x50 instead,
    // which shares no bit with 0xA0.
    Client ids(chattr::kchown(), {L"f"}, {{chattr::owner_value, L"1000:100"}});
    EXPECT_TRUE(contains(ids.request().encode(), cat({{0x00, 0x04, 0x00, 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0xA0},
                                                      zeros(18),
                                                      {0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x64},
                                                      zeros(4)})));

    Client names(chattr::kchown(), {L"f"}, {{chattr::owner_value, L"alice:staff"}});
    const ivra::Bytes wire = names.request().encode();
    // Flags 0x50, the lengths 5 and 5, then the names after the fixed part.
    EXPECT_TRUE(contains(wire, {0x0A, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x05, 0x00, 0x05}));
    // The decoded message is a temporary that is gone after this statement, so the change may not
    // point into it.
    const auto change =
        chattr::ChangeRequest::read(*proto::msg::read_message(wire).get<KyvpRequestMessage>(), names.converter);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->owner.uid_string, L"alice");
    EXPECT_EQ(change->owner.gid_string, L"staff");
    EXPECT_FALSE(change->has_mode());
}

TEST(ChangeAttributeWire, AnEmptyModeSendsNoChange) {
    // Reading such a Request gives an empty result, not a change with no modifiers, so a caller
    // must test the result before using it.
    Client c(chattr::kchmod(), {L"f"}, {{chattr::mode_value, L""}});
    const KyvpMessage m = c.request();
    EXPECT_FALSE(chattr::ChangeRequest::read(*m.get<KyvpRequestMessage>(), c.converter));
}

TEST(ChangeAttributeWire, AReceivedOperatorOutsideOneTwoFourIsRefused) {
    proto::ChangeAttributesExtraOptions o;
    // The first operator, 2, is valid and the second, 3, is not: one bad entry refuses the whole
    // body. Operators are single values, so 3 does not pass as 1 and 2 together.
    o.set_modifier(proto::ModeModifierWire{.first = 0, .second = 0x9C0, .fourth = 0x49, .raw = {2, 3}});
    KyvpRequestMessage request;
    request.bodies.emplace_back(proto::OperationExtraOptionsBody{.options = o});
    const KyvdStringConverter converter(L"UTF-8", 65001);
    EXPECT_THROW(chattr::ChangeRequest::read(request, converter), ivra::IvraIllegalArgumentException);
    o.modifier.raw = {1, 2, 4, 0, 3};  // after the first 0 nothing counts
    // The list is replaced, not added to; the refused body would otherwise still be in the request
    // and make it throw again.
    request.bodies = {proto::OperationExtraOptionsBody{.options = o}};
    EXPECT_NO_THROW(chattr::ChangeRequest::read(request, converter));
}

TEST(ChangeAttributeOwner, OperandRules) {
    // The expected result for each side of the operand is a number, a name or neither, but not
    // both.
    struct Case {
        const wchar_t* text;
        std::optional<std::uint32_t> uid;
        std::optional<std::wstring> owner;
        std::optional<std::uint32_t> gid;
        std::optional<std::wstring> group;
    };
    // A piece counts as an id when all of it is a decimal number that fits in 32 bits; otherwise
    // it is a name. After the owner, an empty piece is passed over, so a::b gives the group b, and
    // a third piece, as in a:b:c, is dropped.
    for (const Case& k : {
             Case{L"1000", 1000, {}, {}, {}},
             Case{L"alice:staff", {}, L"alice", {}, L"staff"},
             Case{L"1000:50", 1000, {}, 50, {}},
             Case{L"alice:", {}, L"alice", {}, {}},
             Case{L"a::b", {}, L"a", {}, L"b"},
             Case{L"a:b:c", {}, L"a", {}, L"b"},
             Case{L"123abc", {}, L"123abc", {}, {}},  // a name, not uid 123
             Case{L"2fast:7", {}, L"2fast", 7, {}},   // a name, not uid 2
             Case{L"4294967295", 4294967295u, {}, {}, {}},
             Case{L"4294967296", {}, L"4294967296", {}, {}},  // beyond 32 bits: a name, never cut
             Case{L"+5", {}, L"+5", {}, {}},
         }) {
        const chattr::OwnerGroup og = chattr::parse_owner_group(k.text);
        // Comparing whole optionals also catches a field that was set when it should have stayed
        // empty.
        EXPECT_EQ(og.uid_number, k.uid) << k.text;
        EXPECT_EQ(og.uid_string, k.owner) << k.text;
        EXPECT_EQ(og.gid_number, k.gid) << k.text;
        EXPECT_EQ(og.gid_string, k.group) << k.text;
    }
    // No owner: nothing, colons only, or the group alone.
    for (const wchar_t* refused : {L"", L":", L"::", L":staff"})
        EXPECT_THROW(chattr::parse_owner_group(refused), ivra::IvraIllegalArgumentException) << refused;
}

TEST(ChangeAttributeDriver, ResultsAreAcknowledgedUnlessTheyCarryAReason) {
    Client c(chattr::kchown(), {L"f"}, {{chattr::owner_value, L"1"}});
    KyvdRemoteResponder driver(chattr::kchown(), *c.handler, c.converter);
    WireItem changed{.file_number = 1, .request_type = chattr::kind_result, .option = chattr::flag_changed};
    // A result with neither the changed flag nor a reason means an unchanged file. It is still
    // acknowledged, unlike the next one, which carries a reason of its own.
    WireItem unchanged{.file_number = 2, .request_type = chattr::kind_result, .option = 0};
    WireItem skipped{.file_number = 3, .request_type = chattr::kind_result, .reason = 0xAFFE};
    // A repeated number is one record, answered once.
    driver.file_request_received(*make_file_request(86, {changed, changed, unchanged, skipped}));
    driver.start();
    std::vector<WireAnswer> answers;
    // The driver works on its own after start(), so the answers are polled for, at most 500 rounds
    // of 4 ms, about two seconds. Each round's answers are added to the earlier ones.
    for (int i = 0; i < 500 && answers.size() < 2; ++i) {
        for (const auto& a : answers_of(driver)) answers.push_back(a);
        if (answers.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    driver.finish();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_number, 1u);
    EXPECT_EQ(answers[1].file_number, 2u);
    EXPECT_EQ(driver.result(), 0xAFFE);  // the error outweighs the unchanged file
    EXPECT_THROW(driver.file_request_received(*make_file_request(86, {WireItem{.file_number = 4, .request_type = 2}})),
                 KyvdException);
}

TEST(ChangeAttributeRecord, ResultLinesAndTheKeptReason) {
    const auto& op = chattr::kchmod();
    // The path ends in a line feed, which the record must show as a question mark; written as it
    // is, it would split the target's entry over two lines.
    OpItem item{.file_number = 1, .request_type = 1, .path = L"d/f\n"};
    item.option = chattr::flag_changed;
    EXPECT_EQ(op.notified_reason(item), 0);
    EXPECT_EQ(*op.result_line(item, ItemEnd::completed, 0, 1), L"OK 0000 CA 00000001 d/f?");
    // Without the changed flag the notified reason is 0x2C01, and the line says NG although
    // nothing went wrong on the way.
    item.option = 0;
    EXPECT_EQ(op.notified_reason(item), 0x2C01);
    EXPECT_EQ(*op.result_line(item, ItemEnd::failed, 0x2C01, 1), L"NG 2C01 CA 00000001 d/f?");
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0x8005, 1), L"NG 8005 CA 00000001 d/f?");
    // The reason decides between OK and NG, not the way the item ended: a rejected item with
    // reason 0x0001 is still OK.
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0x0001, 1), L"OK 0001 CA 00000001 d/f?");

    struct Case {
        std::vector<std::uint16_t> reasons;
        std::uint16_t kept;
    };
    for (const Case& k : {Case{{0, 0}, 0}, Case{{0, 0x2C01, 0}, 0x2C01}, Case{{0x2C01, 0x0001}, 0x2C01},
                          Case{{0x2C01, 0xA00F, 0x2C01}, 0xA00F}, Case{{0xA003, 0xA00F}, 0xA00F}}) {
        // Folds the reasons in order of arrival, starting from 0. For 2C01, A00F, 2C01 the kept
        // value goes 2C01, A00F, A00F: an error replaces the unchanged reason and is not replaced
        // by it. Among errors the later one wins, so A003 then A00F keeps A00F, and neither 0 nor
        // 0001 clears 2C01.
        std::uint16_t kept = 0;
        for (std::uint16_t r : k.reasons) kept = chattr::keep_reason(kept, r);
        EXPECT_EQ(kept, k.kept);
    }
}

}  // namespace
}  // namespace kyv::ops
