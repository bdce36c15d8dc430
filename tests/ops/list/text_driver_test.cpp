// The client's text driver facing a scripted server: the Request's options body, blocks with and without their
// line-end marks, the exit code, the end mark, and the output the printer makes of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/reason.h"
#include "base/string_converter.h"
#include "ops/framework/op_negotiation.h"
#include "ops/framework/text_driver.h"
#include "ops/list/list_operation.h"
#include "proto/msg/message.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"
#include "proto/struct/data_chunk.h"
#include "proto/struct/operation_bodies.h"
#include "proto/struct/session_bodies.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"

namespace kyv::ops {
namespace {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;

struct Client {
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler;
    std::optional<proto::PeerSession> peer;
    Client(std::vector<std::wstring> operands, std::uint32_t word) {
        props.app_type = 3;
        props.peer_proto_ver = proto::protocol_version_current;
        handler = std::make_unique<KyvdRemoteSessionOperationHandler>(props, std::move(operands), word);
        peer.emplace(*handler, props.peer_proto_ver);
        handler->set_string_converter(&converter);
        handler->set_request_form(RequestForm::list, nullptr);
    }
};

struct Block {
    std::string text;
    std::uint8_t flags = 0;     // 0x40: the line-end flag
    std::uint8_t line_end = 0;  // 0x80: the line-end mark byte
};

KyvpMessage blocks(const std::vector<Block>& texts) {
    proto::msg::KyvpMultipleTextBlockMessage m;
    for (const Block& t : texts) {
        proto::TextBlock block{.flags = t.flags, .line_end = t.line_end};
        block.text.assign(t.text.begin(), t.text.end());
        m.commit_item({.text = {block}});
    }
    return KyvpMessage::create(std::move(m));
}

KyvpMessage fin_with(std::uint16_t code) {
    KyvpRequestMessage r;
    r.bodies.emplace_back(proto::FinBody{.value8 = 0x80, .value16 = code});
    return KyvpMessage::create(std::move(r));
}

KyvpMessage module_finished(std::uint8_t module) {
    auto m = KyvpMessage::create(KyvpRequestMessage{});
    m.get<KyvpRequestMessage>()->set_module_control_flag();
    m.get<KyvpRequestMessage>()->set_module_control_code(module);
    return m;
}

// Runs the scripted messages through a started driver; what it printed, once its receiver has finished.
std::string printed(std::uint32_t word, const std::vector<KyvpMessage>& script) {
    Client c({L"x"}, word);
    testing::internal::CaptureStdout();
    {
        KyvdTextResponder driver(list::operation(), *c.handler, c.converter);
        driver.start();
        for (const KyvpMessage& m : script) {
            if (m.get<KyvpRequestMessage>() != nullptr)
                driver.request_received(m);
            else
                driver.text_received(m);
        }
        // The receiver closes the adapter once it has printed everything.
        while (!driver.is_send_finished() || driver.is_running()) {
            proto::Msg slots[9];
            driver.next_msgs(slots);
            if (driver.is_send_finished()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        driver.finish();
    }
    return testing::internal::GetCapturedStdout();
}

TEST(TextDriver, TheOptionsTextGoesInABody80) {
    Client c({L"x"}, 0);
    c.handler->set_request_form(RequestForm::list, [](KyvpRequestMessage& r, const KyvdStringConverter& conv) {
        list::operation().request_bodies(r, {{L"cmd-options", L"-l"}}, conv);
    });
    KyvpMessage request = KyvpMessage::create(KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    request.prepare();
    const ivra::Bytes bytes = request.encode();
    const std::vector<std::uint8_t> text{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, '-', 'l'};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end());
    const auto* body = request.get<KyvpRequestMessage>();
    EXPECT_TRUE(std::any_of(body->bodies.begin(), body->bodies.end(),
                            [](const proto::Body& b) { return std::holds_alternative<proto::TextBlockBody>(b); }));
}

TEST(TextDriver, BlocksAreJoinedUntilOneEndsALineAndTheExitCodeFollows) {
    EXPECT_EQ(printed(0, {blocks({{"a", 0x40, 0}, {"b", 0x40, 0x80}}), fin_with(2), module_finished(1)}),
              "kyv-ls starts :\nab\n\nExitCode : 2\n");
    // A query prints every text on its line, and without an exit code nothing follows.
    EXPECT_EQ(printed(list::query, {blocks({{"DIR"}}), module_finished(1)}), "kyv-ls starts :\nDIR\n");
    // No text and no exit code: nothing at all; an exit code alone comes without the banner.
    EXPECT_EQ(printed(0, {module_finished(1)}), "");
    EXPECT_EQ(printed(0, {fin_with(0), module_finished(1)}), "\nExitCode : 0\n");
}

// The module number of a module-finished notice, 0 for another message.
std::uint8_t finished_module(const proto::Msg& m) {
    for (const proto::Body& b : m->get<KyvpRequestMessage>()->bodies)
        if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&b)) return control->code;
    return 0;
}

TEST(TextDriver, TheClientEndsItsRequestsOnlyOnceTheReceiverAndTheSupplierHaveFinished) {
    // The second operand does not fit beside the first: the supplier sends it in a trailing Request.
    Client c({std::wstring(40000, L'a'), std::wstring(40000, L'b')}, 0);
    KyvpMessage request = KyvpMessage::create(KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    ASSERT_FALSE(c.handler->targets_complete());
    KyvdTextResponder driver(list::operation(), *c.handler, c.converter);
    driver.start();
    std::vector<proto::Msg> sent;
    const auto send_until = [&](auto done) {
        while (!done()) {
            proto::Msg slots[9];
            driver.next_msgs(slots);
            if (slots[0])
                sent.push_back(std::move(slots[0]));
            else
                driver.wait_for_msgs(1000);
        }
    };
    send_until([&] { return !sent.empty() && finished_module(sent.back()) == 2; });
    ASSERT_EQ(sent.size(), 2u);
    const auto& list = proto::msg::body_of<proto::DestinationListBody>(sent[0]->get<KyvpRequestMessage>()->bodies);
    EXPECT_EQ(list.paths.size(), 1u);
    EXPECT_NE(list.flags & proto::DestinationListBody::flag_complete, 0);
    // The receiver has not finished: the client still has its own notice to send.
    EXPECT_FALSE(driver.is_send_finished());
    driver.request_received(module_finished(1));
    send_until([&] { return finished_module(sent.back()) == 1; });
    send_until([&] { return driver.is_send_finished(); });
    driver.finish();
}

TEST(TextDriver, AnOperandThatNoRequestCanHoldFailsTheOperation) {
    // 32763 characters fit the command line's limit and a protocol string, but in UTF-16 they take 65526 bytes,
    // more than the list of a Request holds.
    Client c({L"a", std::wstring(32763, L'b')}, 0);
    const KyvdStringConverter utf16(L"UTF-8", 1200);
    c.handler->set_string_converter(&utf16);
    KyvpMessage request = KyvpMessage::create(KyvpRequestMessage{}, true);
    c.handler->fill_request(request);
    ASSERT_FALSE(c.handler->targets_complete());
    KyvdTextResponder driver(list::operation(), *c.handler, utf16);
    driver.start();
    while (driver.is_running()) driver.wait_for_msgs(1000);
    driver.finish();
    EXPECT_EQ(driver.result(), code(Reason::internal_failure));
}

TEST(TextDriver, EmptyTextsCountAgainstTheHeldLimitAndAnAbortEndsTheWait) {
    Client c({L"x"}, 0);
    // Not started: nothing drains the texts.
    KyvdTextResponder driver(list::operation(), *c.handler, c.converter);
    const KyvpMessage empties = blocks(std::vector<Block>(KyvdTextResponder::max_held_chars + 1));
    auto pushing = std::async(std::launch::async, [&] { driver.text_received(empties); });
    EXPECT_EQ(pushing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    driver.request_abort(code(Reason::application_aborted));
    pushing.get();
    EXPECT_EQ(driver.result(), code(Reason::application_aborted));
}

// The driver's events and output as a program's listeners see them, in one order.
struct Heard : KyvdrrEventListener, TextPrinter {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    void on_begin(const KyvdrrEvent& e) override { add("begin " + std::to_string(e.status)); }
    void on_completed(const KyvdrrEvent& e) override { add("completed " + std::to_string(e.status)); }
    void on_failed(const KyvdrrEvent& e) override { add("failed " + std::to_string(e.status)); }
    void begin() override { add("output"); }
    void text(const std::wstring& text, bool ends_line) override {
        add(std::string(text.begin(), text.end()) + (ends_line ? "|" : ""));
    }
    void end(std::optional<std::uint16_t> code) override { add(code ? "exit " + std::to_string(*code) : "end"); }
};

// Runs the script on a driver that reports to `heard`; what the console got.
std::string run_heard(Heard& heard, const std::vector<KyvpMessage>& script, std::optional<std::uint16_t> signal) {
    Client c({L"x"}, 0);
    testing::internal::CaptureStdout();
    {
        KyvdTextResponder driver(list::operation(), *c.handler, c.converter, &heard, &heard);
        // Not started yet: everything comes while every text is still held.
        for (const KyvpMessage& m : script) {
            if (m.get<KyvpRequestMessage>() != nullptr)
                driver.request_received(m);
            else
                driver.text_received(m);
        }
        if (signal) {
            driver.signal_received(*signal);
            driver.on_transport_failure();
        }
        driver.start();
        while (driver.is_running() && !driver.is_send_finished()) {
            proto::Msg slots[9];
            driver.next_msgs(slots);
            driver.wait_for_msgs(1000);
        }
        driver.finish();
        heard.add("result " + std::to_string(driver.result()));
    }
    return testing::internal::GetCapturedStdout();
}

TEST(TextDriver, AProgramsListenersHearTheRunBeginTheTextsAndTheEnd) {
    Heard heard;
    EXPECT_EQ(run_heard(heard, {blocks({{"a", 0x40, 0}, {"b", 0x40, 0x80}}), fin_with(2), module_finished(1)}, {}),
              "");  // the listener takes the output: nothing on the console
    EXPECT_EQ(heard.calls,
              (std::vector<std::string>{"begin 0", "output", "a", "b|", "exit 2", "completed 0", "result 0"}));
}

TEST(TextDriver, TextsStillHeldWhenTheServerFailsAreNotPrintedAndTheServersReasonStands) {
    Heard heard;
    EXPECT_EQ(run_heard(heard, {blocks({{"refused a", 0x40, 0x80}, {"refused b", 0x40, 0x80}})}, 0xA003), "");
    EXPECT_EQ(heard.calls, (std::vector<std::string>{"begin 0", "failed 40963", "result 40963"}));
    // The same with the operation's own printer and event listener: nothing on standard output either.
    Client c({L"x"}, 0);
    testing::internal::CaptureStdout();
    std::uint16_t result = 0;
    {
        KyvdTextResponder driver(list::operation(), *c.handler, c.converter);
        driver.text_received(blocks({{"refused a", 0x40, 0x80}}));
        driver.signal_received(0xA003);
        driver.start();
        while (driver.is_running()) driver.wait_for_msgs(1000);
        driver.finish();
        result = driver.result();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0xA003);
}

// A security error while a text is handed on (here the program's listener raises it) fails the operation with
// 0xA003, logged once at INFO; nothing more is handed on.
TEST(TextDriver, ASecurityErrorInTheReceiverFailsTheRunWithAccessDenied) {
    struct Refusing final : Heard {
        void text(const std::wstring& text, bool ends_line) override {
            if (text == L"b") throw ivra::IvraSecurityException(L"test", L"not here");
            Heard::text(text, ends_line);
        }
    } heard;
    kyv_test::LogCapture log(ivra::LogLevel::info);
    run_heard(heard,
              {blocks({{"a", 0x40, 0x80}, {"b", 0x40, 0x80}, {"c", 0x40, 0x80}}), fin_with(0), module_finished(1)}, {});
    EXPECT_EQ(heard.calls, (std::vector<std::string>{"begin 0", "output", "a|", "failed 40963", "result 40963"}));
    EXPECT_TRUE(log.contains(L"You have a security error during receiving a result of listing files or directories ("))
        << (log.lines().empty() ? L"" : log.lines().back());
}

TEST(TextDriver, ASecondExitCodeIsAProtocolError) {
    Client c({L"x"}, 0);
    KyvdTextResponder driver(list::operation(), *c.handler, c.converter);
    driver.request_received(fin_with(1));
    EXPECT_THROW(driver.request_received(fin_with(2)), KyvpException);
}

}  // namespace
}  // namespace kyv::ops
