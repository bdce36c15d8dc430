// The rename operation's client: its Request and rename body against fixed bytes, the answer to each
// confirmation, the question, the result lines and the rule that keeps the run's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "base/string_converter.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/op_negotiation.h"
#include "ops/rename/rename_operation.h"
#include "ops/wire_fixture.h"
#include "proto/msg/message.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_event.h"
#include "proto/session/session_properties.h"
#include "proto/struct/header.h"

namespace kyv::ops {
namespace {

using proto::msg::KyvpMessage;

// The converter is declared before the handler, which is given a pointer to it, and the peer is
// built on the finished handler. Members are destroyed in reverse order, so the peer goes first,
// then the handler, then the converter; keep this order when adding members.
struct Client {
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler;
    std::optional<proto::PeerSession> peer;
    // `word` holds the rename option bits. `server_version` stands for the protocol version the
    // other side announced and goes to both the handler's properties and the peer, so the two
    // agree.
    Client(std::vector<std::wstring> sources, std::wstring destination, std::uint32_t word = 0,
           std::uint8_t server_version = proto::protocol_version_current) {
        props.app_type = 5;
        props.peer_proto_ver = server_version;
        handler = std::make_unique<KyvdRemoteSessionOperationHandler>(props, std::move(sources), word);
        peer.emplace(*handler, props.peer_proto_ver);
        // As the client end point sets the handler up from the operation.
        handler->set_request_form(rename::operation().request_form, nullptr);
        handler->set_names_operation(rename::operation().request_names_operation);
        handler->set_operation_name(rename::operation().operation_name);
        handler->set_destination(std::move(destination));
        handler->set_string_converter(&converter);
    }
};

// Waits until `count` answers left the driver.
std::vector<WireAnswer> wait_answers(KyvdRemoteResponder& driver, std::size_t count) {
    std::vector<WireAnswer> answers;
    // Polls at most 1000 times with 2 ms between tries, about two seconds. On a timeout the list
    // comes back short instead of failing here, so callers check its size before they index it.
    for (int i = 0; i < 1000 && answers.size() < count; ++i) {
        // Everything that is ready is taken, so a poll can return more than `count`; an exact size
        // check in the caller therefore also catches a surplus answer that is already out.
        for (const auto& a : answers_of(driver)) answers.push_back(a);
        if (answers.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return answers;
}

TEST(RenameWire, TheRequestCarriesTheCodeTheDestinationAndTheCompleteSources) {
    Client c({L"a"}, L"b");
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    request.prepare();
    const ivra::Bytes bytes = request.encode();
    // Destination (5) "b", then Source (6) "a" flagged complete, then the operation indicator (20): code 5,
    // sequence 0, the last body.
    EXPECT_TRUE(contains(bytes, {0x06, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x62, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(contains(bytes, {0x14, 0x03, 0x00, 0x02, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                 0x61, 0,    0,    0,    0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00}));
    // The single source fitted into the request, so no operand is left to be sent after it.
    EXPECT_TRUE(c.handler->targets_complete());
}

TEST(RenameWire, SourcesThatDoNotFitFollowWithoutAVersionTest) {
    // 2000 names of 100 characters are 200000 bytes in UTF-8, far more than one body with a 16-bit
    // length can hold, so the list has to be split.
    std::vector<std::wstring> sources(2000, std::wstring(100, L's'));
    Client old(sources, L"d", 0, 0x09);  // 1.1
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    old.handler->fill_request(request);
    EXPECT_FALSE(old.handler->targets_complete());
    const auto* source = proto::find_body<proto::SourceBody>(request.get<proto::msg::KyvpRequestMessage>()->bodies);
    ASSERT_NE(source, nullptr);
    EXPECT_GT(source->paths.size(), 100u);
    EXPECT_EQ(source->flags & proto::SourceBody::flag_complete, 0);
    // Draining the operands counts what the request left over. Together with the paths in the body
    // this must give exactly 2000: a smaller sum means a lost source, a larger one a source sent
    // twice.
    std::size_t rest = 0;
    while (old.handler->next_operand()) ++rest;
    EXPECT_EQ(source->paths.size() + rest, 2000u);
}

TEST(RenameWire, ARequestThatCarriedNoSourceFailsTheOperation) {
    Client c({std::wstring(32765, L's')}, L"d");  // 65530 bytes in UTF-16: past what a Source body takes
    // Code page 1200 is UTF-16, where each of the 32765 characters takes two bytes. With the
    // fixture's UTF-8 converter the same name would need only half of that.
    KyvdStringConverter utf16{L"UTF-8", 1200};
    c.handler->set_string_converter(&utf16);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    const auto* source = proto::find_body<proto::SourceBody>(request.get<proto::msg::KyvpRequestMessage>()->bodies);
    // The Source body is still present when nothing fits; it is just empty, so its presence alone
    // doesn't show that a source was carried.
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->paths.empty());
    c.handler->request_sent();
    c.handler->response_received(KyvpMessage::create(proto::msg::KyvpResponseMessage{}));
    // The exchange itself is finished, yet the result is false: negotiation and outcome are
    // separate states.
    EXPECT_TRUE(c.handler->is_negotiated());
    EXPECT_FALSE(c.handler->get_result());

    // The counterpart with the same plain response but a source that fits. It succeeds, which ties
    // the failure above to the empty body and not to the response.
    Client fits({L"a"}, L"d");
    KyvpMessage second = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    fits.handler->fill_request(second);
    fits.handler->request_sent();
    fits.handler->response_received(KyvpMessage::create(proto::msg::KyvpResponseMessage{}));
    EXPECT_TRUE(fits.handler->get_result());
}

TEST(RenameWire, ADestinationPastSixteenBitsIsRefusedNotCut) {
    // 70000 one-byte characters exceed 65535. A length cut to 16 bits would become 70000 - 65536 =
    // 4464 and name a different destination, hence the exception.
    Client c({L"a"}, std::wstring(70000, L'd'));
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    EXPECT_THROW(c.handler->fill_request(request), ivra::IvraException);
}

TEST(RenameWire, AConfirmationItemHasItsFixedForm) {
    WireItem item{.file_number = 1,
                  .request_type = rename::kind_confirm,
                  .option = rename::flag_overwrite | rename::flag_source_not_dir,
                  .option2 = rename::flag2_target_exists,
                  .separator = 0x2F,
                  .path = {'a'},
                  .with_source = true};
    const Msg m = make_file_request(84, {item});
    m->prepare();
    EXPECT_TRUE(
        contains(m->encode(), {0x03, 0x00, 0x02, 0x01, 0x21, 0x00, 0x01, 0x2F, 0x00, 0x00, 0x01, 0x61, 0, 0, 0}));
    // Reading the message back checks that the second option byte survives both directions, not
    // just that it is written.
    const auto read = read_file_request(*m);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].option2, rename::flag2_target_exists);
}

TEST(RenameDecide, EachConfirmationIsAnsweredByTheOptionsAndTheUser) {
    const std::uint8_t overwrite = rename::flag_overwrite;
    const std::uint8_t exists = rename::flag2_target_exists;
    struct Case {
        std::uint32_t word;
        std::uint8_t option;
        std::uint8_t option2;
        bool user_says_yes;
        std::uint16_t answer;
        bool asked;
    };
    // The columns are option word, the two flag bytes of the confirmation, the user's reply, the
    // expected answer and whether the question was put. With `no_overwrite` an existing target
    // gives 0xA002 although the user would say yes, and nobody is asked; with `interactive` the
    // same target is asked about, and a no gives 0x2C03.
    const Case cases[] = {
        {0, overwrite, exists, false, 0, false},
        {rename::force, overwrite, exists, false, 0, false},
        {rename::no_overwrite, overwrite, exists, true, 0xA002, false},
        {rename::no_overwrite, 0, 0, true, 0, false},
        {rename::interactive, 0, 0, false, 0, false},
        {rename::interactive, overwrite, exists, false, 0x2C03, true},
        {rename::interactive, overwrite, exists, true, 0, true},
        // Nothing to name: no answer from the user's side, which counts as no.
        {rename::interactive, overwrite, 0, true, 0x2C03, false},
    };
    for (const Case& c : cases) {
        auto decider = rename::operation().make_destination_decider(c.word, L"dst");
        // The answer alone can't tell a user's no from a no given without a question, since both
        // are 0x2C03, so the call itself is recorded.
        bool asked = false;
        const OpItem item{.file_number = 1, .request_type = 1, .option = c.option, .option2 = c.option2, .path = L"a"};
        EXPECT_EQ(decider->decide(item,
                                  [&](const std::wstring&) {
                                      asked = true;
                                      return c.user_says_yes;
                                  }),
                  c.answer)
            << c.word << " " << int{c.option};
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(RenameDecide, TheQuestionNamesTheTargetSafely) {
    // The line break in the name must come out as `?`, or a file name could split the prompt over
    // two lines.
    OpItem item{.option = rename::flag_overwrite, .path = L"src/x\ny"};
    // Without the directory flag the destination is the target itself and the source's name
    // doesn't appear.
    EXPECT_EQ(rename::question(item, L"d/b"), L"Overwrite file : d/b ? [yes/no] ");
    item.option |= rename::flag_into_directory;
    EXPECT_EQ(rename::question(item, L"dst"), L"Overwrite file : dst/x?y ? [yes/no] ");
    // A destination that already ends in a separator doesn't get a second one.
    EXPECT_EQ(rename::question(item, L"dst/"), L"Overwrite file : dst/x?y ? [yes/no] ");
    // A source written with a trailing separator goes in under its last element.
    item.path = L"src/sub//";
    EXPECT_EQ(rename::question(item, L"dst"), L"Overwrite file : dst/sub ? [yes/no] ");
}

TEST(RenameRecord, ResultLinesExitStatusesAndTheKeptReason) {
    const auto& op = rename::operation();
    // The carriage return is shown as `?` in each line below, which keeps one record on one line.
    const OpItem item{.file_number = 1, .path = L"a\rb"};
    EXPECT_EQ(*op.result_line(item, ItemEnd::completed, 0, 1), L"OK 0000 FM 00000001 a?b");
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0x2C03, 1), L"OK 2C03 FM 00000001 a?b");
    EXPECT_EQ(*op.result_line(item, ItemEnd::rejected, 0xA002, 1), L"NG A002 FM 00000001 a?b");
    EXPECT_EQ(*op.result_line(item, ItemEnd::failed, 0xA001, 2), L"NG A001 FM 00000001 a?b");
    for (auto [reason, status] :
         {std::pair<std::uint16_t, int>{0x2C03, 0}, {0xA002, 1}, {0xA009, 1}, {0xA00A, 1}, {0xA00D, 1}}) {
        // 0x2C03, the user's no, counts as success with status 0, in line with its `OK` above; the
        // other reasons listed give 1.
        EXPECT_EQ(op.extra_exit_status(reason), status);
    }
    // An empty optional means that rename has no status of its own for this reason.
    EXPECT_FALSE(op.extra_exit_status(0xA001));
    struct Case {
        std::vector<std::uint16_t> reasons;
        std::uint16_t kept;
    };
    // The cases fix a ranking: 0 gives way to 0x2C03, that to 0xA002, and that to 0xA001. A lower
    // reason never replaces a higher one, as in 0xA002 then 0x2C03, and between 0xA001 and 0xA003
    // the first stays.
    for (const Case& k :
         {Case{{0, 0}, 0}, Case{{0, 0x2C03, 0}, 0x2C03}, Case{{0x2C03, 0xA002}, 0xA002},
          Case{{0xA002, 0xA002, 0xA001}, 0xA001}, Case{{0xA001, 0xA003}, 0xA001}, Case{{0xA002, 0x2C03}, 0xA002}}) {
        std::uint16_t kept = 0;
        for (std::uint16_t r : k.reasons) kept = rename::keep_reason(kept, r);
        EXPECT_EQ(kept, k.kept);
    }
}

TEST(RenameDriver, ARepeatedNumberIsOneRecordThatEndsOnce) {
    Client c({L"a"}, L"b", rename::no_overwrite);
    KyvdRemoteResponder driver(rename::operation(), *c.handler, c.converter);
    WireItem confirm{.file_number = 7,
                     .request_type = rename::kind_confirm,
                     .option = rename::flag_source_not_dir,
                     .separator = 0x2F,
                     .path = {'a'}};
    WireItem taken = confirm;
    taken.file_number = 8;
    taken.option2 = rename::flag2_target_exists;
    // Number 7 comes twice in one message, before the driver starts. Two answers must follow, for
    // 7 and 8; an answer to the repeat would push 8 out of second place.
    driver.file_request_received(*make_file_request(84, {confirm, confirm, taken}));
    driver.start();
    auto answers = wait_answers(driver, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_number, 7u);
    EXPECT_EQ(answers[0].reason, 0);
    EXPECT_EQ(answers[1].file_number, 8u);
    EXPECT_EQ(answers[1].reason, 0xA002);
    // The result of 7 is acknowledged once; a second one, and one for the refused 8, find no record.
    const WireItem result{.file_number = 7, .request_type = rename::kind_result, .option = rename::flag_renamed};
    WireItem refused = result;
    refused.file_number = 8;
    driver.file_request_received(*make_file_request(84, {result}));
    answers = wait_answers(driver, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].reason, 0);
    // Record 7 ended with its first result and record 8 with its refusal, so both items meet the
    // same 0x9005.
    driver.file_request_received(*make_file_request(84, {result, refused}));
    answers = wait_answers(driver, 2);
    driver.finish();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].reason, 0x9005);
    EXPECT_EQ(answers[1].reason, 0x9005);
    // The two 0x9005 answers leave the run's reason alone; it is still the one from refusing 8.
    EXPECT_EQ(driver.result(), 0xA002);
}

// The session's notice of a header block size is told back as the size in use once the next answer is queued.
TEST(RenameDriver, AHeaderBlockSizeNoticeIsToldBackAfterTheNextAnswer) {
    Client c({L"a"}, L"b");
    KyvdRemoteResponder driver(rename::operation(), *c.handler, c.converter);
    proto::evt::KyvpTxUnitSizeEvent notice;
    notice.direction = proto::evt::KyvpEvent::to_driver;
    notice.block_type = 1;
    notice.size = 4096;
    proto::KyvpDriverError error = nullptr;
    auto* table = driver.callback_table();
    ASSERT_EQ(table->notify_tx_unit_size(table->context, &notice, &error), 0);
    // The notice alone produces no event; the size is reported only after an answer has been
    // queued.
    EXPECT_EQ(driver.next_event(), nullptr);

    const WireItem confirm{.file_number = 1,
                           .request_type = rename::kind_confirm,
                           .option = rename::flag_source_not_dir,
                           .separator = 0x2F,
                           .path = {'a'}};
    driver.file_request_received(*make_file_request(84, {confirm}));
    driver.start();
    ASSERT_EQ(wait_answers(driver, 1).size(), 1u);
    std::unique_ptr<proto::evt::KyvpEvent> event;
    // The answer can be seen before the event is, so the event is polled for separately, with the
    // same limit of about two seconds.
    for (int i = 0; i < 1000 && !event; ++i) {
        event = driver.next_event();
        if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    driver.finish();
    // If the wait ran out, `event` is null and the cast gives null as well, so the next check
    // covers both a missing event and one of another type.
    const auto* used = dynamic_cast<const proto::evt::KyvpTxUnitSizeEvent*>(event.get());
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->size, 4096u);
    EXPECT_EQ(used->block_type, 1);
    // The session's event thread, having handled the event, lets the driver know and goes on to the next.
    ASSERT_NE(table->complete_event, nullptr);
    EXPECT_EQ(table->complete_event(table->context, event.get(), &error), 0);
    EXPECT_EQ(error, nullptr);
}

}  // namespace
}  // namespace kyv::ops
