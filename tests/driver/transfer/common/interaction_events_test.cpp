/*
 * Tests how events are put to a handler and how its answer comes back as a typed response. handle
 * checks the class of the event, lets the handler respond and then checks the class of the
 * response. The overwrite handler gets its answer by asking on the console, which a scripted
 * subclass replaces here. The events themselves keep file kinds as bit masks and times as copies.
 */
#include "driver/transfer/common/interaction_events.h"

#include <gtest/gtest.h>

#include "capture_console.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer::interaction {
namespace {

// Replaces only the reading of the answer, so building the question and judging the reply remain
// the work of the real handler.
class ScriptedHandler : public KyvdtOverwriteConfirmationEventDefaultHandler {
  public:
    std::optional<std::wstring> answer;
    std::wstring asked;

  protected:
    std::optional<std::wstring> ask(const std::wstring& question) override {
        asked = question;
        return answer;
    }
};

TEST(InteractionEvents, ConsoleAnswers) {
    struct Case {
        std::optional<std::wstring> answer;
        bool yes;
    } cases[] = {
        {L"yes", true}, {L"Yes", true}, {L"yeah", true},  {L"y\r\n", true},      {L"", false},
        {L"n", false},  {L"ok", false}, {L" yes", false}, {std::nullopt, false},
    };
    CaptureConsole console;
    ScriptedHandler handler;
    KyvdtOverwriteConfirmationEvent event;
    // The line break in the name must appear as "?" in the question, which keeps the prompt on one
    // line.
    event.set_path(L"dir/a\nb.txt");
    // The first character decides, in either case: "yeah" is a yes, but " yes" is not because it
    // starts with a space. No answer at all counts as no.
    for (const Case& c : cases) {
        handler.answer = c.answer;
        auto response = handler.handle(event);
        ASSERT_TRUE(response);
        auto* typed = dynamic_cast<KyvdtOverwriteConfirmationEventResponse*>(response.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->get_yes(), c.yes);
        EXPECT_FALSE(typed->get_to_all());
    }
    EXPECT_EQ(handler.asked, L"Overwrite a file of dir/a?b.txt ? : [yes/no] ");
    // One hold and one release for each of the nine cases, including the one without an answer.
    EXPECT_EQ(console.holds, 9);
    EXPECT_EQ(console.releases, 9);
}

struct NullHandler : KyvdTransferFileFilterEventHandler {
    std::unique_ptr<KyvdTransferFileFilterEventResponse> respond(KyvdTransferFileFilterEvent&) override {
        return nullptr;
    }
};

// Differs from its base in type alone, so it would pass a dynamic_cast and is refused only by an
// exact comparison of classes.
class DerivedResponse : public KyvdTransferFileFilterEventResponse {
  public:
    DerivedResponse() : KyvdTransferFileFilterEventResponse(true) {}
};

struct WrongResponseHandler : KyvdTransferFileFilterEventHandler {
    std::unique_ptr<KyvdTransferFileFilterEventResponse> respond(KyvdTransferFileFilterEvent&) override {
        return std::make_unique<DerivedResponse>();
    }
};

TEST(InteractionEvents, HandlersCheckClassesExactly) {
    NullHandler null_handler;
    KyvdTransferFileFilterEvent filter_event;
    // A null response is allowed and handed through; only a response of another class is an error.
    EXPECT_EQ(null_handler.handle(filter_event), nullptr);
    KyvdtOverwriteConfirmationEvent overwrite_event;
    EXPECT_THROW(null_handler.handle(overwrite_event), ivra::IvraIllegalArgumentException);
    WrongResponseHandler wrong;
    EXPECT_THROW(wrong.handle(filter_event), ivra::IvraInteractionException);
}

TEST(InteractionEvents, KindsAndTimes) {
    KyvdTransferFileFilterEvent event;
    EXPECT_THROW(event.set_src_kind(true, true, false, false), ivra::IvraIllegalArgumentException);
    // The last flag qualifies a kind and is refused without one, yet all four false is accepted
    // and leaves the stored kind unchanged.
    EXPECT_THROW(event.set_src_kind(false, false, false, true), ivra::IvraIllegalArgumentException);
    event.set_src_kind(false, true, false, true);
    // The second flag contributes 0x02000000 and the last one the lowest bit.
    EXPECT_EQ(event.get_src_kind(), 0x02000001u);
    event.set_src_kind(false, false, false, false);
    EXPECT_EQ(event.get_src_kind(), 0x02000001u);
    event.set_dst_kind(false, false, true, false);
    EXPECT_EQ(event.get_dst_kind(), 0x04000000u);
    EXPECT_THROW(event.set_src_time(nullptr), ivra::IvraNullPointerException);
    const CalendarTime t{1, 2, 3, 4, 5, 126, 6, 7, 0};
    event.set_dst_time(&t);
    EXPECT_EQ(event.get_dst_time(), t);
    KyvdtOverwriteConfirmationEvent overwrite;
    EXPECT_THROW(overwrite.set_dst_time(nullptr), ivra::IvraNullPointerException);
}

}  // namespace
}  // namespace kyv::driver::transfer::interaction
