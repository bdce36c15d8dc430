// The client's decisions of the link operation: the answer to each confirmation, the question, the reason kept for
// the run, kln's own exit statuses and what an older server is offered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/string_converter.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/op_negotiation.h"
#include "ops/link/link_operation.h"
#include "ops/link/server/link_server.h"
#include "proto/msg/message.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_event.h"
#include "proto/session/session_properties.h"
#include "proto/struct/operation_bodies.h"

namespace kyv::ops::link {
namespace {

// Builds the confirmation item that the decision, question and result line tests start from. The
// file number stays 1 and other fields keep their defaults. The last part of the path matters once
// flag_into_dir is set, because it then becomes part of the link name.
OpItem confirmation(std::uint8_t option, std::uint8_t option2, std::wstring path = L"/t/a") {
    return {.file_number = 1,
            .request_type = kind_confirmation,
            .option = option,
            .option2 = option2,
            .path = std::move(path)};
}

// Checks two things for each row: the answer, where 0 agrees to the link, and whether the user was
// asked. The second is needed because 0x2C03 comes both from a user who says no and from a case
// that is settled without a question.
TEST(LinkDecision, EachConfirmationByTheOptionsAndTheUser) {
    struct Case {
        std::uint32_t word;
        std::uint8_t option, option2;
        // The reply the user would give if asked. The row with exists but no replace sets it to
        // true and still expects 0x2C03, so a decider that asked there would fail on both counts.
        bool user_says_yes;
        std::uint16_t answer;
        bool asked;
    };
    const std::uint8_t exists = flag_link_exists, replace = flag_confirm_replace;
    for (const Case& c : std::vector<Case>{
             {physical, 0, 0, false, 0, false},                               // nothing in the way
             {physical, exists, replace, false, 0xA002, false},               // refused without -f or -i
             {force | physical, exists, replace, false, 0, false},            // -f replaces unasked
             {interactive | physical, exists, replace, true, 0, true},        // -i asks: yes
             {interactive | physical, exists, replace, false, 0x2C03, true},  // -i asks: no
             {interactive | physical, exists, 0, true, 0x2C03, false},        // exists, replaces nothing: no answer
             {interactive | physical, 0, 0, true, 0, false},                  // -i, nothing there: no question
         }) {
        // A new decider for each row, so no earlier answer can influence the next one.
        auto decider = operation().make_destination_decider(c.word, L"/links");
        bool asked = false;
        const std::uint16_t answer = decider->decide(confirmation(c.option, c.option2), [&](const std::wstring&) {
            asked = true;
            return c.user_says_yes;
        });
        // The option is widened to int because a uint8_t would be printed as a character.
        EXPECT_EQ(answer, c.answer) << c.word << " " << int{c.option};
        EXPECT_EQ(asked, c.asked) << c.word << " " << int{c.option};
    }
}

TEST(LinkDecision, TheQuestionNamesTheLinkPathShownSafely) {
    // Without flag_into_dir the destination is itself the link, so a.txt plays no part in the
    // text.
    EXPECT_EQ(question(confirmation(flag_link_exists, 0, L"/t/a.txt"), L"/links"),
              L"Replace file as link : /links ? [yes/no] ");
    // With flag_into_dir the last part of the item's path is joined to the destination: /links and
    // /t/a.txt give /links/a.txt. The /d/ case below shows that a destination already ending in a
    // slash does not get a second one.
    EXPECT_EQ(question(confirmation(flag_link_exists | flag_into_dir, 0, L"/t/a.txt"), L"/links"),
              L"Replace file as link : /links/a.txt ? [yes/no] ");
    // A name from the server cannot forge a line or drive the terminal.
    EXPECT_EQ(question(confirmation(flag_into_dir, 0, L"/t/x\nEXIT 0\x1b[2J"), L"/d/"),
              L"Replace file as link : /d/x?EXIT 0?[2J ? [yes/no] ");
}

// The reasons of a run are folded one at a time into a single kept reason, and a kept reason may
// then map to an exit status.
TEST(LinkRun, TheKeptReasonAndTheExitStatus) {
    struct Case {
        std::vector<std::uint16_t> reasons;
        std::uint16_t kept;
    };
    for (const Case& c : std::vector<Case>{
             {{0, 0}, 0},
             {{0x2C03, 0}, 0x2C03},
             {{0x2C03, 0xA002}, 0xA002},          // a failure beats a decline
             {{0xA002, 0xA009, 0xA00A}, 0xA009},  // "already exists" gives way once
             {{0xA009, 0xA002}, 0xA009},
             {{0xA002, 0xA002, 0x2C03}, 0xA002},
         }) {
        // The fold starts at 0, which gives way to the first nonzero reason. For 0xA002, 0xA009,
        // 0xA00A the kept value goes 0xA002, 0xA009, 0xA009: the later failure no longer replaces
        // it. In the reverse order, 0xA009 then 0xA002, the first one stays.
        std::uint16_t kept = 0;
        for (std::uint16_t r : c.reasons) kept = keep_reason(kept, r);
        EXPECT_EQ(kept, c.kept);
    }
    // An empty status means that link sets none of its own for that reason, which is different
    // from status 0. A decline, 0x2C03, does give 0, while reason 0 gives no status.
    const std::vector<std::pair<std::uint16_t, std::optional<std::uint8_t>>> statuses{
        {0x2C03, 0}, {0xA002, 1}, {0xA009, 1}, {0xA00A, 1}, {0xA00D, 1}, {0xA001, std::nullopt}, {0, std::nullopt}};
    for (const auto& [reason, status] : statuses) EXPECT_EQ(exit_status(reason), status) << reason;
}

TEST(LinkWire, TheRequestCarriesTheDestinationAndTheTargetsInASourceList) {
    struct Case {
        std::size_t targets;
        bool complete;
    };
    // Two targets fit in the request. Two thousand of 40 characters are 80,000 bytes of path
    // alone, too much for one source list, so the remainder has to stay with the handler.
    for (const Case& c : std::vector<Case>{{2, true}, {2000, false}}) {
        proto::KyvpSessionProperties props;
        props.app_type = 11;
        props.peer_proto_ver = proto::protocol_version_current;
        const KyvdStringConverter converter(L"UTF-8", 65001);
        std::vector<std::wstring> targets;
        for (std::size_t i = 0; i < c.targets; ++i)
            targets.push_back(std::wstring(40, static_cast<wchar_t>(L'a' + i % 26)));
        KyvdRemoteSessionOperationHandler handler(props, targets, physical);
        // Declared after the handler it is given, so it is destroyed first, while that handler
        // still exists.
        const proto::PeerSession peer(handler, props.peer_proto_ver);
        // The converter, the request form and the destination are set before fill_request, which
        // builds the bodies from them.
        handler.set_string_converter(&converter);
        handler.set_request_form(RequestForm::destination_and_sources, nullptr);
        handler.set_destination(L"/links");
        auto request = proto::msg::KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
        handler.fill_request(request);
        // A reference into the request. The two pointers found below point into the same list, so
        // the request must stay alive and unchanged while they are used.
        const auto& bodies = request.get<proto::msg::KyvpRequestMessage>()->bodies;
        const proto::DestinationBody* destination = nullptr;
        const proto::SourceBody* sources = nullptr;
        for (const proto::Body& b : bodies) {
            if (const auto* d = std::get_if<proto::DestinationBody>(&b)) destination = d;
            if (const auto* s = std::get_if<proto::SourceBody>(&b)) sources = s;
            // This form sends one destination for the whole run, so a list of destinations must
            // not appear beside it.
            EXPECT_FALSE(std::holds_alternative<proto::DestinationListBody>(b));
        }
        // Both pointers stay null if their body is missing, so the test stops here before they are
        // dereferenced.
        ASSERT_NE(destination, nullptr);
        ASSERT_NE(sources, nullptr);
        EXPECT_EQ(std::string(destination->path.begin(), destination->path.end()), "\\links");  // separator 92
        EXPECT_EQ(std::string(sources->paths.at(0).begin(), sources->paths.at(0).end()), std::string(40, 'a'));
        // The flag on the wire and the handler's own view must agree; otherwise the server would
        // take a partial list as the whole, or wait for more.
        EXPECT_EQ((sources->flags & proto::SourceBody::flag_complete) != 0, c.complete);
        EXPECT_EQ(handler.targets_complete(), c.complete);
        // Taking operands uses them up, so this comes last. What was sent plus what is left must
        // equal the number given: a target dropped at the boundary, or sent and also kept, would
        // change the sum.
        std::size_t pending = 0;
        while (handler.next_operand()) ++pending;
        EXPECT_EQ(sources->paths.size() + pending, c.targets);
    }
}

// Pins the byte layout of an item, then checks that its option bytes and separator can be read
// back.
TEST(LinkWire, AConfirmationItemHasItsFixedForm) {
    WireItem item{.file_number = 1,
                  .request_type = kind_confirmation,
                  .option = flag_link_exists | flag_into_dir,
                  .option2 = flag_confirm_replace,
                  .separator = 0x5C,
                  .path = {'a'},
                  .with_source = true};
    const Msg m = make_file_request(85, {item});
    m->prepare();
    // Kind 1, flags 0x21, a reserved byte, the second flag byte, the separator, a reserved byte, length 1, "a".
    const ivra::Bytes bytes = m->encode();
    // Eight fixed bytes and one path byte make nine; three zero bytes fill the item up to twelve,
    // a multiple of four.
    const std::vector<std::uint8_t> body{0x01, 0x21, 0x00, 0x01, 0x5C, 0x00, 0x00, 0x01, 0x61, 0, 0, 0};
    // Searches for the item anywhere in the encoded message, so the test does not depend on the
    // headers around it.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), body.begin(), body.end()), bytes.end());
    // Reads from the message object, not from the encoded bytes, so the layout is proved by the
    // search above alone.
    const auto read = read_file_request(*m);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].option, flag_link_exists | flag_into_dir);
    EXPECT_EQ(read[0].option2, flag_confirm_replace);
    EXPECT_EQ(read[0].separator, 0x5C);
}

// Sends a size notice, then three confirmations, and looks at how the answers are split into
// messages. Two answers would need 32 bytes, over the limit of 30.
TEST(LinkDriver, AHeaderBlockSizeNoticeBoundsTheAnswerMessagesFromTheNextAnswerOn) {
    proto::KyvpSessionProperties props;
    props.app_type = 11;
    props.peer_proto_ver = proto::protocol_version_current;
    const KyvdStringConverter converter(L"UTF-8", 65001);
    KyvdRemoteSessionOperationHandler handler(props, {L"/t/a"}, physical);
    const proto::PeerSession peer(handler, props.peer_proto_ver);
    handler.set_string_converter(&converter);
    handler.set_request_form(RequestForm::destination_and_sources, nullptr);
    handler.set_destination(L"/links");
    auto request = proto::msg::KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    handler.fill_request(request);
    KyvdRemoteResponder driver(operation(), handler, converter);

    // 30 bytes: one answer (16) fits, two do not.
    proto::evt::KyvpTxUnitSizeEvent notice;
    notice.direction = proto::evt::KyvpEvent::to_driver;
    notice.block_type = 1;
    notice.size = 30;
    proto::KyvpDriverError error = nullptr;
    // The notice goes in through a table of C-style functions, which takes its own context as the
    // first argument and returns 0 on success.
    auto* table = driver.callback_table();
    ASSERT_EQ(table->notify_tx_unit_size(table->context, &notice, &error), 0);
    EXPECT_EQ(driver.next_event(), nullptr);  // applied after an answer, not before

    std::vector<WireItem> items;
    for (std::uint32_t n = 1; n <= 3; ++n)
        items.push_back({.file_number = n, .request_type = kind_confirmation, .separator = 0x5C, .path = {'a'}});
    // The three entries are handed over before start(), so they are waiting together. If they
    // trickled in, messages of one answer could appear without a size limit.
    driver.file_request_received(*make_file_request(85, items));
    driver.start();
    // The messages as the responder left them: without the bound, its three answers would go in one.
    std::vector<std::size_t> messages;
    std::size_t answers = 0;
    // Polls until three answers have come. With 2 ms for each empty pass it gives up after roughly
    // four seconds, so a lost answer fails the test instead of hanging it.
    for (int i = 0; i < 2000 && answers < 3; ++i) {
        // Declared inside the loop, so a message from an earlier pass cannot be counted again.
        proto::Msg slots[9];
        driver.next_msgs(slots);
        if (!slots[3]) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        messages.push_back(read_file_response(*slots[3]).size());
        answers += messages.back();
    }
    // The split is compared, not just the total: a single message with three answers would also
    // add up to three.
    EXPECT_EQ(messages, (std::vector<std::size_t>{1, 1, 1}));
    // The session hears of the size in use.
    const auto event = driver.next_event();
    // The cast gives null both for a missing event and for one of another type, so the next check
    // covers both. The result points into event, which must outlive it.
    const auto* used = dynamic_cast<const proto::evt::KyvpTxUnitSizeEvent*>(event.get());
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->size, 30u);
    EXPECT_EQ(used->block_type, 1);
}

// Fills a wire item from the same server item twice, once as a confirmation and once as a
// notification, and compares what each carries.
TEST(LinkWire, TheServersNotificationCarriesNeitherOperandIndexNorPath) {
    server::ServerItem item;
    item.target_index = 2;
    item.path = L"/t/a";
    item.result_flags = flag_created;
    item.request_option = flag_link_exists | flag_into_dir;
    item.request_option2 = flag_confirm_replace;
    struct Case {
        bool notification;
        std::uint8_t option, option2;
        bool source;
    };
    // A confirmation copies both request option bytes. A notification combines the result flag
    // with flag_into_dir from the request, but drops flag_link_exists and clears the second byte.
    for (const Case& c : {Case{false, flag_link_exists | flag_into_dir, flag_confirm_replace, true},
                          Case{true, flag_created | flag_into_dir, 0, false}}) {
        WireItem wire{.file_number = 1, .target_index = item.target_index};
        server_operation().fill(item, c.notification, wire);
        EXPECT_EQ(wire.option, c.option) << c.notification;
        EXPECT_EQ(wire.option2, c.option2) << c.notification;
        const Msg m = make_file_request(85, {wire});
        // The source is checked in the built message, since that is where its absence leaves out
        // the index and the path.
        const auto* multiple = m->get<proto::msg::KyvpMultipleFileRequestMessage>();
        ASSERT_NE(multiple, nullptr);
        EXPECT_EQ(multiple->items.at(0).source.has_value(), c.source) << c.notification;
    }
}

TEST(LinkDriver, APeerThatRepeatsOrInventsNumbersGetsOneAnswerEach) {
    proto::KyvpSessionProperties props;
    props.app_type = 11;
    props.peer_proto_ver = proto::protocol_version_current;
    const KyvdStringConverter converter(L"UTF-8", 65001);
    // With force the confirmation is answered without a question, so no user is needed here.
    KyvdRemoteSessionOperationHandler handler(props, {L"/t/a"}, force | physical);
    const proto::PeerSession peer(handler, props.peer_proto_ver);
    handler.set_string_converter(&converter);
    handler.set_request_form(RequestForm::destination_and_sources, nullptr);
    handler.set_destination(L"/links");
    auto request = proto::msg::KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    handler.fill_request(request);
    KyvdRemoteResponder driver(operation(), handler, converter);
    // Collects answers as pairs of file number and reason until enough have come or the tries run
    // out. It may return more than wanted, because one message can hold several, or fewer after a
    // timeout. Unlike the size test it flushes on every pass, as the grouping does not matter
    // here.
    const auto answers = [&driver](std::size_t wanted, int tries = 2000) {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> all;
        for (int i = 0; i < tries && all.size() < wanted; ++i) {
            driver.flush_responses();
            proto::Msg slots[9];
            driver.next_msgs(slots);
            if (!slots[3]) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            for (const auto& a : read_file_response(*slots[3])) all.emplace_back(a.file_number, a.reason);
        }
        return all;
    };
    const WireItem confirm{.file_number = 5,
                           .request_type = kind_confirmation,
                           .option = flag_link_exists | flag_into_dir,
                           .option2 = flag_confirm_replace,
                           .path = {'a', '\n', 'b'}};
    const WireItem result{.file_number = 5, .request_type = kind_notification, .option = flag_created | flag_into_dir};
    // Same result, but under number 9, for which no confirmation was sent.
    WireItem invented = result;
    invented.file_number = 9;
    // A repeated confirmation, a result before the entry was accepted, and a number never asked about.
    driver.file_request_received(*make_file_request(85, {confirm, confirm, result, invented}));
    using Answers = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
    // Before start() only refusals come out: one for number 5, though two of its items are out of
    // place, and one for number 9. The valid confirmation waits for the responder. A surplus
    // refusal would turn up in a later call and break its comparison.
    EXPECT_EQ(answers(2), (Answers{{5, 0x9005}, {9, 0x9005}}));
    driver.start();
    EXPECT_EQ(answers(1), (Answers{{5, 0}}));  // one answer for the one entry
    // Number 5 is accepted by now, so the first result is acknowledged with 0 and its repeat
    // refused with 0x9005.
    driver.file_request_received(*make_file_request(85, {result, result}));
    // The order of the two answers is left open.
    EXPECT_THAT(answers(2), ::testing::UnorderedElementsAre(std::pair{5u, 0}, std::pair{5u, 0x9005}));  // once
    // A hundred empty passes make at least 200 ms of silence, enough to notice a late extra
    // answer.
    EXPECT_TRUE(answers(1, 100).empty());
}

// The newline in the name becomes a question mark, so the text after it stays on the same line and
// cannot pass for an exit line.
TEST(LinkRun, ResultLinesAreOneShapeAndShowANameSafely) {
    const auto& line = operation().result_line;
    OpItem item = confirmation(0, 0, L"/t/a\nEXIT 0 REASON 0000");
    item.target_index = 1;
    EXPECT_EQ(line(item, ItemEnd::completed, 0, 2), L"OK 0000 FL 00000001 /t/a?EXIT 0 REASON 0000");
    // The way an item ended does not settle OK or NG by itself: a rejected item is OK with the
    // decline 0x2C03 and NG with 0xA002.
    EXPECT_EQ(line(item, ItemEnd::rejected, 0x2C03, 2), L"OK 2C03 FL 00000001 /t/a?EXIT 0 REASON 0000");
    EXPECT_EQ(line(item, ItemEnd::rejected, 0xA002, 1), L"NG A002 FL 00000001 /t/a?EXIT 0 REASON 0000");
    EXPECT_EQ(line(item, ItemEnd::failed, 0xA007, 1), L"NG A007 FL 00000001 /t/a?EXIT 0 REASON 0000");
}

TEST(LinkNegotiation, RelativeTargetsWithAServerThatCannotKeepThem) {
    // The major number sits above the lowest three bits and the minor number in them: 2.1 is 17
    // and 3.1 is 25.
    const std::uint8_t v2_1 = 2 << 3 | 1, v3_1 = 3 << 3 | 1;
    const auto adjust = operation().after_welcome;
    // Tells whether the adjustment lists the feature that the server may do without.
    const auto marks_22 = [](const WelcomeAdjustment& a) {
        return std::find(a.features.begin(), a.features.end(), Feature::symlink_keep_target_relative) !=
               a.features.end();
    };
    // Accepted: the word gains the expansion, and the server need not keep targets relative.
    WelcomeAdjustment a = adjust(symbolic | accept_expand_relative, {L"a"}, v2_1);
    // Compares with the full mask, so every bit of expand_relative must be set, not just one of
    // them.
    EXPECT_EQ(a.option_word & expand_relative, expand_relative);
    EXPECT_TRUE(marks_22(a));
    // Not accepted: the relative target is needed as it is.
    a = adjust(symbolic, {L"a"}, v2_1);
    EXPECT_EQ(a.option_word & expand_relative, 0u);
    // The feature stays required, because a server that cannot keep the target relative would not
    // give the link that was asked for.
    EXPECT_FALSE(marks_22(a));
    // Absolute targets, or a server that keeps them: nothing changes in the word.
    EXPECT_EQ(adjust(symbolic | accept_expand_relative, {L"/a"}, v2_1).option_word & expand_relative, 0u);
    // A server of 3.1 keeps relative targets itself, so even with the user's consent the word is
    // left alone.
    EXPECT_EQ(adjust(symbolic | accept_expand_relative, {L"a"}, v3_1).option_word & expand_relative, 0u);
    // An absolute target has nothing relative to keep, so the older server may lack the feature
    // even without that consent.
    EXPECT_TRUE(marks_22(adjust(symbolic, {L"/a"}, v2_1)));
}

}  // namespace
}  // namespace kyv::ops::link
