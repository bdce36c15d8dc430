/*
 * Checks the typed event handler and the system singleton. Answerer accepts one event class and is
 * driven through handle(), which passes the event to respond() and checks the classes on both
 * sides; the reply field picks what respond() gives back. The second test changes real environment
 * variables and watches what get_env still reports.
 */
#include "runtime/interaction.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "runtime/system.h"

namespace ivra {
namespace {

class RemoveConfirmation : public IvraConfirmationEvent {};
class Derived : public RemoveConfirmation {};
class OddResponse : public IvraConfirmationEventResponse {};

struct Answerer : IvraTypedEventHandler<RemoveConfirmation, IvraConfirmationEventResponse> {
    enum class Reply { yes, none, odd } reply = Reply::yes;
    std::unique_ptr<IvraConfirmationEventResponse> respond(RemoveConfirmation& event) override {
        EXPECT_EQ(event.get_text(), L"Remove?");
        if (reply == Reply::none) return nullptr;
        // This compiles because OddResponse derives from the response class, so the mismatch can
        // show up only at run time, inside handle().
        if (reply == Reply::odd) return std::make_unique<OddResponse>();
        return std::make_unique<IvraConfirmationEventResponse>(true, true);
    }
};

TEST(Interaction, TypedHandlerChecksEventAndResponseClasses) {
    Answerer handler;
    RemoveConfirmation event;
    event.set_text(L"Remove?");
    auto response = handler.handle(event);
    auto* answer = dynamic_cast<IvraConfirmationEventResponse*>(response.get());
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->is_yes() && answer->is_for_all());

    handler.reply = Answerer::Reply::none;
    EXPECT_EQ(handler.handle(event), nullptr) << "no answer passes through";
    handler.reply = Answerer::Reply::odd;
    EXPECT_THROW(handler.handle(event), IvraInteractionException);
    // Derived would bind to respond()'s parameter through inheritance, so the refusal comes from a
    // comparison of exact classes, not from a plain cast.
    Derived other;
    other.set_text(L"Remove?");
    EXPECT_THROW(handler.handle(other), IvraIllegalArgumentException) << "the class must be exact";
    IvraInputEventResponse input(L"typed");
    EXPECT_EQ(static_cast<IvraInteractiveEventResponse&>(input).get_input(), L"typed");
}

TEST(System, EnvironmentIsReadOnceAndKept) {
    ::setenv("KYV_TEST_VALUE", "first", 1);
    ::setenv("KYV_TEST_EMPTY", "", 1);
    auto& system = IvraSystem::get_instance();
    EXPECT_EQ(system.get_env(L"KYV_TEST_VALUE"), L"first");
    ::setenv("KYV_TEST_VALUE", "second", 1);
    // The process environment now says "second", so a variable has to be set before its first
    // get_env call to be seen.
    EXPECT_EQ(system.get_env(L"KYV_TEST_VALUE"), L"first") << "kept from the first read";
    EXPECT_EQ(system.get_env(L"KYV_TEST_EMPTY"), std::nullopt) << "an empty variable is none";
    EXPECT_EQ(&IvraSystem::get_instance(), &system);
    EXPECT_FALSE(system.get_current_directory().empty());
}

}  // namespace
}  // namespace ivra
