// The make-directory operation's wire forms against fixed bytes, the client driver facing its results, and the
// rule that keeps the run's reason.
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
#include "ops/mkdir/mkdir_operation.h"
#include "ops/wire_fixture.h"
#include "proto/msg/message.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"
#include "proto/struct/header.h"

namespace kyv::ops {
namespace {

using proto::msg::KyvpMessage;

// A client handler with what it needs to fill Requests without a connection. The order of the
// fields matters: they are destroyed from the last to the first, so the session goes before the
// handler it was built on, and the handler before the converter whose address it holds.
struct Client {
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter;
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler;
    std::optional<proto::PeerSession> peer;
    // The defaults give a server of the current version and UTF-8 (65001). The tests pass an older
    // version to forbid trailing lists, or code page 1200 to make each character take two bytes.
    explicit Client(std::vector<std::wstring> operands, std::uint8_t server_version = proto::protocol_version_current,
                    std::uint16_t code_page = 65001)
        : converter(L"UTF-8", code_page) {
        props.app_type = 6;
        props.peer_proto_ver = server_version;
        handler = std::make_unique<KyvdRemoteSessionOperationHandler>(props, std::move(operands), 0);
        // The session is given the server's version at once, so fill_request can take operands
        // straight away. Without a session it throws, and with a session of unknown version it
        // takes none.
        peer.emplace(*handler, props.peer_proto_ver);
        handler->set_request_form(RequestForm::list, nullptr);
        handler->set_string_converter(&converter);
    }
};

TEST(MakeDirectoryWire, OneOrTwoDirectoriesTravelInACompleteList) {
    Client two({L"a", L"b"});
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    two.handler->fill_request(request);
    request.prepare();
    EXPECT_TRUE(contains(request.encode(), {0x06, 0x00, 0x03, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x61,
                                            0x00, 0x00, 0x00, 0x01, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // One directory still goes in a list.
    Client one({L"a"});
    KyvpMessage single = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    one.handler->fill_request(single);
    const auto* body = single.get<proto::msg::KyvpRequestMessage>();
    // A Request may hold bodies of several types, and get_if yields null for those that are not a
    // destination list. The flag is tested with a mask, so other flags in the same word do not
    // matter.
    ASSERT_TRUE(std::any_of(body->bodies.begin(), body->bodies.end(), [](const proto::Body& b) {
        const auto* list = std::get_if<proto::DestinationListBody>(&b);
        return list != nullptr && list->paths.size() == 1 &&
               (list->flags & proto::DestinationListBody::flag_complete) != 0;
    }));
}

TEST(MakeDirectoryWire, BeforeTheSessionAllowsOperationContentTheRequestTakesNoDirectory) {
    // Client is not used here, because it settles the version in its constructor. This test walks
    // through the stages one by one: no session, a session without a version, then a version.
    proto::KyvpSessionProperties props;
    props.app_type = 6;
    props.peer_proto_ver = proto::protocol_version_current;
    const KyvdStringConverter converter(L"UTF-8", 65001);
    KyvdRemoteSessionOperationHandler handler(props, {L"a", L"b"}, 0);
    handler.set_request_form(RequestForm::list, nullptr);
    handler.set_string_converter(&converter);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    // Only the session that takes the operation knows how far it is.
    EXPECT_THROW(handler.fill_request(request), ivra::IvraIllegalStateException);

    const proto::PeerSession peer(handler, std::nullopt);
    handler.fill_request(request);
    EXPECT_TRUE(request.get<proto::msg::KyvpRequestMessage>()->bodies.empty());
    // False here does not mean that the operands are used up, only that none can be taken yet: the
    // later Request still carries both.
    EXPECT_FALSE(handler.has_next_operand());

    // Nothing was used up: once the negotiation has fixed the server's version, a Request takes both.
    peer.handler->set_negotiating_proto_ver(proto::protocol_version_current);
    KyvpMessage later = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    handler.fill_request(later);
    later.prepare();
    EXPECT_TRUE(contains(later.encode(), {0x06, 0x00, 0x03, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x61,
                                          0x00, 0x00, 0x00, 0x01, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(MakeDirectoryWire, OverflowGoesToTrailingRequestsOnlyWithANewerServer) {
    // 2000 names of 100 characters make 200,000 bytes in UTF-8, more than the first Request takes.
    // What is left over shows as targets_complete() being false.
    std::vector<std::wstring> operands(2000, std::wstring(100, L'd'));
    Client current(operands);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    current.handler->fill_request(request);
    EXPECT_FALSE(current.handler->targets_complete());

    Client old(operands, 0x09);  // 1.1
    KyvpMessage refused = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    // The code inside the exception is what counts: 0xBFF8 is the reason with which the whole
    // program ends in the same situation, with exit status 79.
    try {
        old.handler->fill_request(refused);
        FAIL();
    } catch (const KyvpException& e) {
        EXPECT_EQ(code(e.get_code()), 0xBFF8);
    }
}

TEST(MakeDirectoryWire, AResultItemHasItsFixedForm) {
    WireItem existed{.file_number = 1, .request_type = mkdir::kind_directory_result, .option = mkdir::flag_existed};
    existed.separator = 0x2F;
    existed.with_source = true;
    existed.path = {'a', '/', 'b'};
    const Msg m = make_file_request(82, {existed});
    m->prepare();
    EXPECT_TRUE(contains(
        m->encode(), {0x4E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x52, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x03, 0x61, 0x2F, 0x62, 0x00}));
    // Reading the same message back gives a path of three bytes: the zero that follows it in the
    // encoding is not part of it.
    const auto read = read_file_request(*m);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].option, mkdir::flag_existed);
    EXPECT_EQ(read[0].path, existed.path);
}

TEST(MakeDirectoryDriver, ResultsAreAcknowledgedUnlessTheyCarryAReason) {
    Client c({L"a/b"});
    KyvdRemoteResponder driver(mkdir::operation(), *c.handler, c.converter);
    WireItem existed{.file_number = 1, .request_type = 1, .option = mkdir::flag_existed, .separator = 0x2F};
    existed.path = {'a', '/', 'b'};
    WireItem not_made{.file_number = 2, .request_type = 1, .option = 0};
    WireItem refused{.file_number = 3, .request_type = 1, .option = 0, .reason = 0xA003};
    // The same number twice is one record, answered once.
    driver.file_request_received(*make_file_request(82, {existed, existed, not_made, refused}));
    // The items were handed over before the start, so the driver has to keep them until it runs.
    driver.start();
    std::vector<WireAnswer> answers;
    // Answers appear only as the driver works, so they are polled for, at most 500 times 4 ms, or
    // about two seconds. Number 2 is answered with 0 although its directory was not made; number
    // 3, which brought its own reason, gets no answer.
    for (int i = 0; i < 500 && answers.size() < 2; ++i) {
        for (const auto& a : answers_of(driver)) answers.push_back(a);
        if (answers.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    driver.finish();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].file_number, 1u);
    EXPECT_EQ(answers[0].reason, 0);
    EXPECT_EQ(answers[1].file_number, 2u);
    EXPECT_EQ(answers[1].reason, 0);
}

TEST(MakeDirectoryDriver, AnOperandThatNoRequestCanCarryFailsTheOperation) {
    // 32,765 characters pass the command line's byte limit, and in UTF-16 fit a protocol string but no list.
    Client c({L"a", std::wstring(32765, L'd')}, proto::protocol_version_current, 1200);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    // Filling the first Request does not throw. The long name, 65,530 bytes in UTF-16, is still
    // waiting, and fails the operation only once the driver runs.
    ASSERT_FALSE(c.handler->targets_complete());
    KyvdRemoteResponder driver(mkdir::operation(), *c.handler, c.converter);
    driver.start();
    for (int i = 0; i < 2000 && driver.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(driver.is_running());
    EXPECT_EQ(driver.result(), 0xBFFB);
    driver.finish();
}

TEST(MakeDirectoryDriver, AnItemOfAnotherKindIsRefused) {
    Client c({L"a"});
    KyvdRemoteResponder driver(mkdir::operation(), *c.handler, c.converter);
    // The kind is checked on receipt, so the exception reaches the caller even though the driver
    // was never started.
    EXPECT_THROW(driver.file_request_received(*make_file_request(82, {WireItem{.file_number = 1, .request_type = 2}})),
                 KyvdException);
}

TEST(MakeDirectoryRecord, ResultLines) {
    const auto& op = mkdir::operation();
    // The line break in the path must come out as "?", or one result would spread over two lines
    // of the record.
    OpItem item{.file_number = 2, .request_type = 1, .path = L"x\ny"};
    struct Case {
        std::uint8_t flags;
        ItemEnd end;
        std::uint16_t reason;
        const wchar_t* line;
    };
    // The last two rows differ only in their reason, yet one reads NG and the other OK: a rejected
    // item's word follows from its reason, not from the way it ended.
    for (const Case& k : {Case{mkdir::flag_created, ItemEnd::completed, 0, L"OK 0000 DC 00000002 x?y"},
                          Case{mkdir::flag_existed, ItemEnd::completed, 0xA002, L"OK A002 DC 00000002 x?y"},
                          Case{0, ItemEnd::failed, 0x2C05, L"NG 2C05 DC 00000002 x?y"},
                          Case{0, ItemEnd::rejected, 0xA003, L"NG A003 DC 00000002 x?y"},
                          Case{0, ItemEnd::rejected, 0x2C01, L"OK 2C01 DC 00000002 x?y"}}) {
        item.option = k.flags;
        // notified_reason works from the flags: created gives 0, existed A002, neither 2C05. A
        // rejected item also has no flags but carries another reason, so the comparison would not
        // hold for it.
        if (k.end != ItemEnd::rejected) {
            EXPECT_EQ(op.notified_reason(item), k.reason);
        }
        EXPECT_EQ(*op.result_line(item, k.end, k.reason, 1), k.line);
    }
    // A directory that existed completes; one that was not made fails.
    EXPECT_TRUE(op.completes_with(0xA002));
    EXPECT_FALSE(op.completes_with(0x2C05));
    // Completing an item does not make the run succeed: A002 completes, yet gives exit status 1
    // just as 2C05 does. For A003 the operation has no status of its own to offer.
    EXPECT_EQ(op.extra_exit_status(0x2C05), 1);
    EXPECT_EQ(op.extra_exit_status(0xA002), 1);
    EXPECT_FALSE(op.extra_exit_status(0xA003));
}

TEST(MakeDirectoryRecord, TheRunKeepsItsReasonByTheOperationsRule) {
    struct Case {
        std::vector<std::uint16_t> reasons;
        std::uint16_t kept;
    };
    // The first reason other than 0 stays, with two exceptions: A002 gives way to 2C05, and 2C01
    // gives way to A003. So A002 followed by A003 remains A002.
    for (const Case& k :
         {Case{{0, 0}, 0}, Case{{0, 0xA002, 0}, 0xA002}, Case{{0xA002, 0x2C05}, 0x2C05}, Case{{0x2C05, 0xA002}, 0x2C05},
          Case{{0xA002, 0xA003}, 0xA002}, Case{{0x2C01, 0xA003}, 0xA003}, Case{{0x2C05, 0xA003}, 0x2C05},
          Case{{0xA003, 0x2C05}, 0xA003}}) {
        std::uint16_t kept = 0;
        // Each result is folded into the reason kept so far, starting from 0. For 0, A002, 0 the
        // kept value goes 0, A002, A002: a later success does not clear it.
        for (std::uint16_t r : k.reasons) kept = mkdir::keep_reason(kept, r);
        EXPECT_EQ(kept, k.kept);
    }
}

}  // namespace
}  // namespace kyv::ops
